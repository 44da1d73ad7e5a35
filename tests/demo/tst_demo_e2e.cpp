// The window against the real libQM900 and qm900-sim in another process, and
// the QMDemo program itself starting with the library bound. Skips with a
// message when the emulator (or its HID reader) is not there.
#include "demo_test_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The library finds the emulator's port link and HID socket under $HOME.
QTemporaryDir* home = nullptr;

}  // namespace

class TestDemoE2e : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QProcess> sim;
  std::unique_ptr<TestForm> form;
  QString simHelp;
  QByteArray simTrace;

  // The emulator's HID reader answered the RF-module tunnel command 0xF7
  // with status 0xFE, unknown command: it has no RF module to tunnel to.
  bool SimLacksTunnel() {
    while (sim->waitForReadyRead(200)) simTrace += sim->readAll();
    simTrace += sim->readAll();
    static const QRegularExpression refusal(
        QStringLiteral("HID -> 00 [0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2} F7 FE "));
    return refusal.match(QString::fromLatin1(simTrace)).hasMatch();
  }

  template <typename T = QWidget>
  T* W(const char* name) {
    return form->Find<T>(name);
  }
  void Click(const char* name) { W<QAbstractButton>(name)->click(); }
  QString LastTip() {
    const QStringList lines = W<QPlainTextEdit>("memoTips")->toPlainText().split('\n');
    return lines.last();
  }
  int Rows(const char* list) { return W<QTableView>(list)->model()->rowCount(); }
  QString Cell(const char* list, int row, int column) {
    return W<QTableView>(list)->model()->index(row, column).data().toString();
  }

  // Starts qm900-sim with a serial reader on COM1 and a HID reader; gives
  // the reason when it cannot.
  QString StartSim(const QStringList& extra = {}) {
    if (!QFileInfo::exists(QMDEMO_SIM)) return QStringLiteral("no emulator at " QMDEMO_SIM);
    if (!simHelp.contains(QLatin1String("--hid")))
      return QStringLiteral("the emulator has no USB HID reader (--hid)");
    sim = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home->path());
    sim->setProcessEnvironment(env);
    sim->setProcessChannelMode(QProcess::MergedChannels);
    simTrace.clear();
    QStringList args =
        QStringList{"--com", "1", "--hid", "--tags", "3", "--tags-6b", "2", "--seed", "7", "--trace"} + extra;
    // Line-buffered, so the trace can be read while the emulator runs.
    const QString stdbuf = QStandardPaths::findExecutable("stdbuf");
    if (stdbuf.isEmpty()) {
      sim->start(QMDEMO_SIM, args);
    } else {
      args.prepend(QMDEMO_SIM);
      args.prepend("-oL");
      sim->start(stdbuf, args);
    }
    if (!sim->waitForStarted(5000)) return QStringLiteral("the emulator did not start");
    const QString link = home->filePath(".qm900/com1");
    const QString socket = home->filePath(".qm900/hid/0471_124a_reader.sock");
    QElapsedTimer waited;
    waited.start();
    while (!(QFileInfo::exists(link) && QFileInfo::exists(socket)) && waited.elapsed() < 5000) {
      if (sim->state() != QProcess::Running) return QStringLiteral("the emulator exited: ") + sim->readAll();
      QTest::qWait(20);
    }
    if (!QFileInfo::exists(link) || !QFileInfo::exists(socket))
      return QStringLiteral("the emulator made no COM1 link or HID socket: ") + sim->readAll();
    return {};
  }

  void OpenModel(bool hid) {
    Click(hid ? "rbHID" : "rbOther");
    Click("btnOpen");
    QCOMPARE(W<QLabel>("lbTips")->text(),
             hid ? QStringLiteral("USB打开成功") : QStringLiteral("串口打开成功"));
  }

  // Runs an inventory until every tag of the field is listed, then stops it.
  bool Inventory(const char* button, const char* list, int tags) {
    W<QSpinBox>("edtTimer")->setValue(20);
    W<QSpinBox>("edt6BInterval")->setValue(20);
    Click(button);
    const bool listed = QTest::qWaitFor([&] { return Rows(list) >= tags; }, 20000);
    Click(button);
    return listed;
  }

  void initTestCase() {
    home = new QTemporaryDir;
    QVERIFY(home->isValid());
    // Set before the library is first used.
    qputenv("HOME", home->path().toLocal8Bit());
    QDir().mkpath(QMDEMO_ARTIFACTS);
    if (QFileInfo::exists(QMDEMO_SIM)) {
      QProcess help;
      help.start(QMDEMO_SIM, {"--help"});
      help.waitForFinished(5000);
      simHelp = help.readAllStandardOutput() + help.readAllStandardError();
    }
  }
  void cleanupTestCase() {
    delete home;
    home = nullptr;
  }
  void init() {
    form = std::make_unique<TestForm>();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
      QTest::ignoreMessage(QtWarningMsg, "This plugin does not support propagateSizeHints()");
    form->show();
  }
  void cleanup() {
    if (form && !W("btnOpen")->isEnabled()) Click("btnClose");
    form.reset();
    if (sim) {
      sim->terminate();
      if (!sim->waitForFinished(5000)) sim->kill();
      sim->waitForFinished(2000);
      sim.reset();
    }
  }

  // The program starts and stays up: libQM900 was found and bound, and Qt's
  // own options are left to Qt.
  void programStarts_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("Qt's options") << QStringList{"-platform", "offscreen", "-style", "Fusion"};
  }
  void programStarts() {
    QFETCH(QStringList, arguments);
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home->path());
    demo.setProcessEnvironment(env);
    demo.start(QMDEMO_BIN, arguments);
    QVERIFY(demo.waitForStarted(5000));
    QVERIFY2(!demo.waitForFinished(1500), demo.readAllStandardError().constData());
    demo.terminate();
    QVERIFY(demo.waitForFinished(5000));
  }

  // --help and --version answer without a display (so without a window);
  // anything Qt does not take either is refused with the usage.
  void commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString usage = QStringLiteral("Usage: QMDemo [options]\n");
    const QString version = QStringLiteral("QMDemo " QMDEMO_VERSION "\n");
    QTest::newRow("--help") << QStringList{"--help"} << false << 0 << usage << "";
    QTest::newRow("-h after Qt's option")
        << QStringList{"-platform", "offscreen", "-h"} << false << 0 << usage << "";
    QTest::newRow("--version") << QStringList{"--version"} << false << 0 << version << "";
    QTest::newRow("-v") << QStringList{"-v"} << false << 0 << version << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 2 << ""
                                    << "QMDemo: unknown option '--bogus'\n";
    QTest::newRow("argument beside Qt's option")
        << QStringList{"-platform", "offscreen", "COM1"} << true << 2 << ""
        << "QMDemo: unexpected argument 'COM1'\n";
  }
  void commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home->path());
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
    if (display) env.insert("QT_QPA_PLATFORM", "offscreen");
    demo.setProcessEnvironment(env);
    demo.start(QMDEMO_BIN, arguments);
    QVERIFY(demo.waitForFinished(10000));
    const QString stdOut = QString::fromLocal8Bit(demo.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(demo.readAllStandardError());
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QCOMPARE(demo.exitCode(), exitCode);
    if (out.isEmpty()) {
      QCOMPARE(stdOut, QString());
    } else {
      QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
      if (out.startsWith("Usage"))
        QVERIFY(stdOut.contains("--version"));
      else
        QCOMPARE(stdOut, out);
    }
    if (exitCode == 0) {
      QCOMPARE(stdErr, QString());
    } else {
      // After whatever Qt itself says on start-up, the reason, then the usage.
      const qsizetype reason = stdErr.indexOf(err);
      QVERIFY2(reason >= 0, qPrintable(stdErr));
      QVERIFY2(stdErr.indexOf("Usage: QMDemo [options]", reason) > reason, qPrintable(stdErr));
    }
  }

  void gen2InventoryAndMemory_data() {
    QTest::addColumn<bool>("hid");
    QTest::newRow("usb hid") << true;
    QTest::newRow("serial") << false;
  }
  void gen2InventoryAndMemory() {
    QFETCH(bool, hid);
    const QString why = StartSim();
    if (!why.isEmpty()) QSKIP(qPrintable(why));
    OpenModel(hid);

    const bool listed = Inventory("btnG2", "lstEPC", 3);
    if (!listed && hid && SimLacksTunnel())
      QSKIP(
          "qm900-sim's HID reader refuses the RF-module tunnel (0xF7) as an unknown "
          "command; Gen2 on the USB model needs it");
    QVERIFY2(listed, qPrintable(QStringLiteral("failed polls: %1").arg(W<QSpinBox>("edtFail")->value())));
    QCOMPARE(Rows("lstEPC"), 3);
    QCOMPARE(W<QLabel>("lbG2Number")->text(), QStringLiteral("3"));
    bool seenTwice = false;
    for (int row = 0; row < 3; ++row) {
      QCOMPARE(Cell("lstEPC", row, 0), QStringLiteral("0"));
      QVERIFY(!Cell("lstEPC", row, 1).isEmpty());
      seenTwice |= Cell("lstEPC", row, 2).toInt() >= 2;
    }
    if (!seenTwice) {
      // One more round so that counts rise.
      Click("btnG2");
      QTRY_VERIFY_WITH_TIMEOUT(Cell("lstEPC", 0, 2).toInt() >= 2, 20000);
      Click("btnG2");
    }
    QVERIFY(form->grab().save(
        QStringLiteral(QMDEMO_ARTIFACTS "/qmdemo-e2e-%1-gen2.png").arg(hid ? "usb" : "serial")));

    W<QTableView>("lstEPC")->selectRow(1);
    W<QLineEdit>("edtG2Write")->setText(hid ? "A1B2C3D4" : "0102030405060708");
    W<QSpinBox>("edtG2Start")->setValue(2);
    Click("btnG2Write");
    QCOMPARE(LastTip(), QStringLiteral("写内容成功"));
    W<QSpinBox>("edtG2Nums")->setValue(hid ? 4 : 8);
    Click("btnG2Read");
    QCOMPARE(LastTip(), QStringLiteral("读内容成功：") + (hid ? "A1B2C3D4" : "0102030405060708"));
    QVERIFY2(form->messages.isEmpty(), qPrintable(form->MessageTexts().join('|')));
  }

  void sixBMemory() {
    const QString why = StartSim();
    if (!why.isEmpty()) QSKIP(qPrintable(why));
    OpenModel(false);
    QVERIFY(Inventory("btn6B", "lst6B", 2));
    QCOMPARE(Rows("lst6B"), 2);
    QCOMPARE(Cell("lst6B", 0, 1).size(), 16);

    W<QTableView>("lst6B")->selectRow(0);
    Click("Button13");
    QCOMPARE(LastTip(), QStringLiteral("写卡成功:"));
    W<QSpinBox>("edtread6BStart")->setValue(8);
    W<QSpinBox>("edtread6BEnd")->setValue(17);
    Click("Button12");
    QCOMPARE(LastTip(), QStringLiteral("读卡成功:00112233445566778899"));
    // Bytes 0-7 hold the UID.
    W<QSpinBox>("edtread6BStart")->setValue(0);
    W<QSpinBox>("edtread6BEnd")->setValue(7);
    Click("Button12");
    QCOMPARE(LastTip(), QStringLiteral("读卡成功:") + Cell("lst6B", 0, 1));
    QVERIFY2(form->messages.isEmpty(), qPrintable(form->MessageTexts().join('|')));
  }

  void readerParameters_data() {
    QTest::addColumn<bool>("hid");
    QTest::addColumn<QString>("power");
    QTest::newRow("usb hid") << true << "1500";
    QTest::newRow("serial") << false << "25";
  }
  void readerParameters() {
    QFETCH(bool, hid);
    QFETCH(QString, power);
    const QString why = StartSim();
    if (!why.isEmpty()) QSKIP(qPrintable(why));
    OpenModel(hid);

    Click("Button3");
    QVERIFY2(W<QLineEdit>("edtVersion")->text().contains('.'),
             qPrintable(W<QLineEdit>("edtVersion")->text()));

    W<QLineEdit>("edtReaderID")->setText("7");
    Click("Button8");
    if (!hid) W<QSpinBox>("edtCommID")->setValue(7);
    W<QLineEdit>("edtReaderID")->clear();
    Click("Button4");
    QCOMPARE(W<QLineEdit>("edtReaderID")->text(), QStringLiteral("7"));

    QStringList expected = {"成功"};
    if (hid) {
      W<QLineEdit>("edtThreshold")->setText("120");
      Click("btnSetThreshold");
      W<QLineEdit>("edtThreshold")->clear();
      Click("btnGetThreshold");
      QCOMPARE(W<QLineEdit>("edtThreshold")->text(), QStringLiteral("120"));
      expected << "成功";
    } else {
      // The threshold is served by the USB model only.
      Click("btnGetThreshold");
      QCOMPARE(W<QLineEdit>("edtThreshold")->text(), QStringLiteral("Fail"));
    }
    QCOMPARE(form->MessageTexts(), expected);

    // Last, as the USB model asks its RF module for the power.
    W<QLineEdit>("edtPower")->setText(power);
    Click("Button9");
    W<QLineEdit>("edtPower")->clear();
    Click("Button5");
    if (hid && W<QLineEdit>("edtPower")->text() == "Fail" && SimLacksTunnel())
      QSKIP(
          "qm900-sim's HID reader refuses the RF-module tunnel (0xF7) as an unknown "
          "command; the power query on the USB model needs it");
    QCOMPARE(W<QLineEdit>("edtPower")->text(), power);
    QCOMPARE(form->MessageTexts(), expected << "成功");
  }
};

QTEST_MAIN(TestDemoE2e)
#include "tst_demo_e2e.moc"
