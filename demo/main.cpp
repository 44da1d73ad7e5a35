// QMDemo - the operator's window over the QM900 library.
#include "untMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("QMDemo"));
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
