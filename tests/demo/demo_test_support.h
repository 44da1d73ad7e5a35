// Shared by the demo's QTest programs: a TForm1 whose message boxes are
// recorded instead of shown, and lookup of controls by object name.
#ifndef DEMO_TEST_SUPPORT_H
#define DEMO_TEST_SUPPORT_H

#include "untMain.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QtGlobal>

struct ShownMessage {
  QMessageBox::Icon icon;
  QString caption;
  QString text;
};

class TestForm : public TForm1 {
 public:
  QList<ShownMessage> messages;

  template <typename T = QObject>
  T* Find(const char* name) {
    T* found = findChild<T*>(QString::fromLatin1(name));
    if (!found) qFatal("no control named %s", name);
    return found;
  }

  QStringList MessageTexts() const {
    QStringList texts;
    for (const ShownMessage& m : messages) texts << m.text;
    return texts;
  }

 protected:
  void ShowMessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text) override {
    messages.append({icon, caption, text});
  }
};

#endif  // DEMO_TEST_SUPPORT_H
