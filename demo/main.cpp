// QMDemo - the operator's window over the QM900 library.
#include "commandline.h"
#include "untMain.h"

#include <QApplication>

int main(int argc, char* argv[]) {
  if (const std::optional<int> answered = AnswerInfoOptions(argc, argv)) return *answered;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QMDemo"));
  if (const std::optional<int> refused = RefuseLeftoverArguments(QApplication::arguments())) return *refused;
  TForm1 Form1;
  Form1.show();
  return QApplication::exec();
}
