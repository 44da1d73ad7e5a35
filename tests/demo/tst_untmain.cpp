// QMDemo window logic against the recording test double of the library:
// controls are found by object name, message boxes are recorded.
#include "demo_test_support.h"
#include "fake_qm900.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QHeaderView>
#include <QTableView>

#include <climits>
#include <memory>

using Args = QList<qint64>;

namespace {

QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }

// A Gen2 record list: a length byte before each EPC.
QByteArray Records(const QList<QByteArray>& epcs) {
  QByteArray out;
  for (const QByteArray& epc : epcs) out += char(epc.size()) + epc;
  return out;
}

const char kEpc24[] = "E2003412B802011512345678";

}  // namespace

class TestUntMain : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestForm> form;

  template <typename T = QWidget>
  T* W(const char* name) {
    return form->Find<T>(name);
  }
  void Click(const char* name) { W<QAbstractButton>(name)->click(); }
  QString Text(const char* name) { return W<QLineEdit>(name)->text(); }
  QString Memo() { return W<QPlainTextEdit>("memoTips")->toPlainText(); }
  QTimer* Timer(const char* name) { return form->Find<QTimer>(name); }
  int CallCount() { return static_cast<int>(fake::Calls().size()); }

  void OpenHid() {
    fake::Script("QM_USBHIDInitial", {1});
    Click("btnOpen");
    QVERIFY(!W("btnOpen")->isEnabled());
  }
  void OpenSerial(int baudIndex = 1) {
    Click("rbOther");
    W<QComboBox>("cbBaud")->setCurrentIndex(baudIndex);
    fake::Script("QM_ComInitial", {1});
    Click("btnOpen");
    QVERIFY(!W("btnOpen")->isEnabled());
  }
  void SelectRow(const char* list, int row) { W<QTableView>(list)->selectRow(row); }
  int RowCount(const char* list) { return W<QTableView>(list)->model()->rowCount(); }
  QStringList Row(const char* list, int row) {
    const QAbstractItemModel* model = W<QTableView>(list)->model();
    QStringList texts;
    for (int column = 0; column < model->columnCount(); ++column)
      texts << model->index(row, column).data().toString();
    return texts;
  }
  QList<qint64> PolledReaders(const QString& function) {
    QList<qint64> ids;
    for (const fake::Call& c : fake::CallsOf(function)) ids << c.args.first();
    return ids;
  }

  void init() {
    fake::Reset();
    form = std::make_unique<TestForm>();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
      QTest::ignoreMessage(QtWarningMsg, "This plugin does not support propagateSizeHints()");
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }
  void cleanup() { form.reset(); }

  // ---- window and connection panel ----------------------------------------

  void startState_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");
    const auto row = [](const char* object, const char* property, const QVariant& expected) {
      QTest::addRow("%s.%s", object, property) << object << property << expected;
    };
    row("TForm1", "windowTitle", "UHF RFID读写器QM900演示程序");
    row("rbHID", "checked", true);
    row("rbHID", "text", "USB免驱,型号QM-900-H");
    row("rbOther", "checked", false);
    row("rbOther", "text", "其他型号QM-900-U,QM-900-3,QM-900-8");
    row("cbPort", "enabled", false);
    row("cbPort", "count", 255);
    row("cbPort", "currentText", "COM1");
    row("cbBaud", "enabled", false);
    row("cbBaud", "currentText", "19200");
    row("cbBaudNew", "count", 5);
    row("cbBaudNew", "currentIndex", -1);
    row("btnOpen", "text", "开端口");
    row("btnOpen", "enabled", true);
    row("btnClose", "text", "关端口");
    row("lbTips", "text", "");
    row("edtCommID", "value", 0);
    row("edtCommID", "enabled", false);
    row("pcMain", "currentIndex", 1);
    row("memoTips", "plainText", "");
    row("memoTips", "readOnly", false);
    row("Timer1", "active", false);
    row("Timer1", "interval", 100);
    row("Timer6B", "active", false);
    row("Timer6B", "interval", 100);
    row("lbG2Number", "text", "0000");
    row("lb6BNumber", "text", "0000");
    row("btnG2", "text", "寻卡");
    row("btn6B", "text", "寻卡");
    row("Button6", "text", "清屏");
    row("Button7", "text", "清屏");
    row("edtG2Begin", "value", 0);
    row("edtG2End", "value", 0);
    row("edtTimer", "value", 100);
    row("edt6BBegin", "value", 0);
    row("edt6BEnd", "value", 0);
    row("edt6BInterval", "value", 100);
    row("edtFail", "value", 0);
    row("edtFail", "visible", false);
    row("GroupBox3", "title", "读写");
    row("cbG2Block", "currentText", "USER区");
    row("edtG2Start", "value", 0);
    row("edtG2Nums", "value", 10);
    row("edtG2Pwd", "value", 0);
    row("edtG2Write", "text", "11223344");
    row("btnG2Read", "text", "读内容");
    row("btnG2Write", "text", "写内容");
    row("Button12", "text", "读内容");
    row("Button13", "text", "写内容");
    row("edtread6BStart", "value", 0);
    row("edtread6BEnd", "value", 30);
    row("edtWriteStart", "value", 8);
    row("edt6BData", "text", "00112233445566778899");
    row("edtNewEPC", "text", "11223344");
    row("Button14", "text", "写EPC");
    row("edtVersion", "text", "");
    row("edtReaderID", "text", "");
    row("edtPower", "text", "");
    row("edtThreshold", "text", "");
    row("Button3", "text", "获取版本");
    row("Button4", "text", "获取ID");
    row("Button8", "text", "设置ID");
    row("Button5", "text", "获取功率");
    row("Button9", "text", "设置功率");
    row("Button11", "text", "设置波特率");
    row("btnGetThreshold", "text", "获取阈值");
    row("btnSetThreshold", "text", "设置阈值");
  }
  void startState() {
    QFETCH(QString, object);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);
    QObject* target = object == "TForm1" ? form.get() : form->Find<QObject>(object.toLatin1().constData());
    const QVariant actual = target->property(property.toLatin1().constData());
    QVERIFY2(actual.isValid(), "no such property");
    QCOMPARE(actual.toString(), expected.toString());
  }

  void startLists() {
    auto* tabs = W<QTabWidget>("pcMain");
    const QStringList captions = {"18000-6B卡片", "6C, Gen2卡片", "读写器参数", "写EPC"};
    const QStringList pages = {"TabSheet1", "TabSheet2", "TabSheet4", "TabSheet3"};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(tabs->tabText(i), captions[i]);
      QCOMPARE(tabs->widget(i)->objectName(), pages[i]);
      QCOMPARE(tabs->isTabVisible(i), i != 0);
    }
    auto* port = W<QComboBox>("cbPort");
    for (int i = 0; i < 255; ++i) QCOMPARE(port->itemText(i), QStringLiteral("COM%1").arg(i + 1));
    const QStringList rates = {"9600", "19200", "38400", "57600", "115200"};
    for (const char* name : {"cbBaud", "cbBaudNew"}) {
      auto* box = W<QComboBox>(name);
      QCOMPARE(box->count(), rates.size());
      for (int i = 0; i < rates.size(); ++i) QCOMPARE(box->itemText(i), rates[i]);
    }
    const QStringList blocks = {"保留区", "EPC区", "TID区", "USER区"};
    for (int i = 0; i < blocks.size(); ++i) QCOMPARE(W<QComboBox>("cbG2Block")->itemText(i), blocks[i]);
    for (const char* name : {"lstEPC", "lst6B"}) {
      auto* list = W<QTableView>(name);
      const QAbstractItemModel* model = list->model();
      QCOMPARE(model->columnCount(), 3);
      QCOMPARE(model->rowCount(), 0);
      QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("读写器ID"));
      QCOMPARE(model->headerData(1, Qt::Horizontal).toString(),
               QString(qstrcmp(name, "lstEPC") == 0 ? "EPC" : "UID"));
      QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("次数"));
      QCOMPARE(list->columnWidth(0), 100);
      QCOMPARE(list->columnWidth(1), 300);
      QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
      QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    }
    // Spin fields have no bounds.
    for (QSpinBox* spin : form->findChildren<QSpinBox*>()) {
      QCOMPARE(spin->minimum(), INT_MIN);
      QCOMPARE(spin->maximum(), INT_MAX);
    }
    QCOMPARE(form->FUseHID, false);
    QCOMPARE(form->FCommID, 0);
    QCOMPARE(form->FInventoryID, 0);
    QCOMPARE(CallCount(), 0);
  }

  void radioButtons() {
    auto* tabs = W<QTabWidget>("pcMain");
    const int tab6B = tabs->indexOf(W("TabSheet1"));
    Click("rbOther");
    QCOMPARE(W<QSpinBox>("edtCommID")->value(), 255);
    QVERIFY(W("edtCommID")->isEnabled());
    QVERIFY(W("cbPort")->isEnabled());
    QVERIFY(W("cbBaud")->isEnabled());
    QVERIFY(tabs->isTabVisible(tab6B));
    QVERIFY(tabs->isTabVisible(tabs->indexOf(W("TabSheet4"))));

    Click("rbHID");
    QCOMPARE(W<QSpinBox>("edtCommID")->value(), 0);
    QVERIFY(!W("edtCommID")->isEnabled());
    QVERIFY(!W("cbPort")->isEnabled());
    QVERIFY(!W("cbBaud")->isEnabled());
    QVERIFY(!tabs->isTabVisible(tab6B));

    // With the port open the radio buttons touch only their controls.
    OpenHid();
    const int calls = CallCount();
    Click("rbOther");
    QCOMPARE(CallCount(), calls);
    QVERIFY(!W("btnOpen")->isEnabled());
    QCOMPARE(W<QSpinBox>("edtCommID")->value(), 255);
  }

  // A click on the model already checked moves no check mark, so the reader
  // ID the operator typed, or the 1 a USB open set, stays.
  void clickOnCheckedModelChangesNothing_data() {
    QTest::addColumn<bool>("hid");
    QTest::addColumn<bool>("openUsb");
    QTest::addColumn<int>("commId");
    QTest::newRow("other models, ID typed") << false << false << 7;
    QTest::newRow("usb, after the open") << true << true << 1;
  }
  void clickOnCheckedModelChangesNothing() {
    QFETCH(bool, hid);
    QFETCH(bool, openUsb);
    QFETCH(int, commId);
    const char* model = hid ? "rbHID" : "rbOther";
    Click(model);
    if (openUsb)
      OpenHid();
    else
      W<QSpinBox>("edtCommID")->setValue(commId);
    auto* tabs = W<QTabWidget>("pcMain");
    const int tab6B = tabs->indexOf(W("TabSheet1"));

    QTest::mouseClick(W(model), Qt::LeftButton);
    Click(model);
    QVERIFY(W<QRadioButton>(model)->isChecked());
    QCOMPARE(W<QSpinBox>("edtCommID")->value(), commId);
    QCOMPARE(W("edtCommID")->isEnabled(), !hid);
    QCOMPARE(W("cbPort")->isEnabled(), !hid);
    QCOMPARE(tabs->isTabVisible(tab6B), !hid);
  }

  void openAndClose_data() {
    QTest::addColumn<bool>("hid");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("call");
    QTest::addColumn<Args>("args");
    QTest::addColumn<QString>("tips");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<int>("commId");
    QTest::addColumn<QString>("baudNew");
    QTest::addColumn<QString>("closeCall");
    QTest::newRow("usb opens") << true << 0 << 1 << 1 << "QM_USBHIDInitial" << Args{} << "USB打开成功" << true
                               << 1 << ""
                               << "QM_USBHIDFree";
    QTest::newRow("usb fails") << true << 0 << 1 << -1 << "QM_USBHIDInitial" << Args{} << "USB打开失败"
                               << false << 0 << ""
                               << "QM_USBHIDFree";
    QTest::newRow("COM12 115200") << false << 11 << 4 << 1 << "QM_ComInitial" << Args{12, 115200}
                                  << "串口打开成功" << true << 255 << "115200"
                                  << "QM_ComFree";
    QTest::newRow("COM1 38400") << false << 0 << 2 << 1 << "QM_ComInitial" << Args{1, 38400} << "串口打开成功"
                                << true << 255 << "38400"
                                << "QM_ComFree";
    QTest::newRow("serial fails") << false << 254 << 0 << 0 << "QM_ComInitial" << Args{255, 9600}
                                  << "串口打开失败" << false << 255 << ""
                                  << "QM_ComFree";
  }
  void openAndClose() {
    QFETCH(bool, hid);
    QFETCH(int, port);
    QFETCH(int, baud);
    QFETCH(int, result);
    QFETCH(QString, call);
    QFETCH(Args, args);
    QFETCH(QString, tips);
    QFETCH(bool, opened);
    QFETCH(int, commId);
    QFETCH(QString, baudNew);
    QFETCH(QString, closeCall);

    Click(hid ? "rbHID" : "rbOther");
    W<QComboBox>("cbPort")->setCurrentIndex(port);
    W<QComboBox>("cbBaud")->setCurrentIndex(baud);
    fake::Script(call, {result});
    Click("btnOpen");
    QCOMPARE(fake::Calls().size(), 1);
    QCOMPARE(fake::Calls()[0].name, call);
    QCOMPARE(fake::Calls()[0].args, args);
    QCOMPARE(W<QLabel>("lbTips")->text(), tips);
    QCOMPARE(W("btnOpen")->isEnabled(), !opened);
    QCOMPARE(W<QSpinBox>("edtCommID")->value(), commId);
    QCOMPARE(W<QComboBox>("cbBaudNew")->currentText(), baudNew);
    QCOMPARE(form->FUseHID, hid);

    Click("btnClose");
    QCOMPARE(fake::Calls().size(), 2);
    QCOMPARE(fake::Calls()[1].name, closeCall);
    QVERIFY(W("btnOpen")->isEnabled());
    QCOMPARE(W<QLabel>("lbTips")->text(), tips);
    QVERIFY(form->messages.isEmpty());
  }

  void closeWithoutOpen() {
    Click("btnClose");
    QCOMPARE(fake::Calls().size(), 1);
    QCOMPARE(fake::Calls()[0].name, QStringLiteral("QM_ComFree"));
    QVERIFY(W("btnOpen")->isEnabled());
    QVERIFY(form->messages.isEmpty());
  }

  void closeFollowsTheOpenedModel() {
    OpenHid();
    Click("rbOther");
    Click("btnClose");
    QCOMPARE(fake::Calls().last().name, QStringLiteral("QM_USBHIDFree"));
  }

  void bytesToHex() {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
    QCOMPARE(TForm1::BytesToHex(bytes, 2), QStringLiteral("0AFF"));
    QCOMPARE(TForm1::BytesToHex(bytes, 3), QStringLiteral("0AFF00"));
    QCOMPARE(TForm1::BytesToHex(bytes, 0), QString());
    QCOMPARE(TForm1::BytesToHex(bytes, -1), QString());
  }

  void hexToBytes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("odd last digit ignored") << "1a2" << 4 << false << Hex("1a");
    QTest::newRow("empty") << "" << 4 << false << QByteArray();
    QTest::newRow("mixed case") << "AbcD" << 4 << false << Hex("abcd");
    QTest::newRow("not hex") << "1G" << 4 << true << QByteArray();
    QTest::newRow("bad second pair") << "001x" << 4 << true << QByteArray();
    QTest::newRow("blank inside") << "11 22" << 4 << true << QByteArray();
    QTest::newRow("sign is not a digit") << "+1" << 4 << true << QByteArray();
    QTest::newRow("fills capacity") << "00112233" << 4 << false << Hex("00112233");
    QTest::newRow("odd digit past capacity") << "001122334" << 4 << false << Hex("00112233");
    QTest::newRow("one byte too long") << "0011223344" << 4 << true << QByteArray();
  }
  void hexToBytes() {
    QFETCH(QString, text);
    QFETCH(int, capacity);
    QFETCH(bool, refused);
    QFETCH(QByteArray, bytes);
    // The destination sits inside a larger array so writes past it show.
    QByteArray memory(capacity + 8, char(0xCC));
    auto* buffer = reinterpret_cast<unsigned char*>(memory.data());
    bool threw = false;
    int n = -1;
    try {
      n = TForm1::HexToBytes(text, buffer, capacity);
    } catch (const EConvertError& e) {
      threw = true;
      // The report names the bad text, or the capacity it exceeds.
      QVERIFY2(e.Message.contains(text.size() / 2 > capacity ? QString::number(capacity) : text),
               qPrintable(e.Message));
    }
    QCOMPARE(threw, refused);
    if (refused) {
      QCOMPARE(memory, QByteArray(capacity + 8, char(0xCC)));
      return;
    }
    QCOMPARE(n, bytes.size());
    QCOMPARE(memory.left(n), bytes);
    QCOMPARE(memory.mid(n), QByteArray(capacity + 8 - n, char(0xCC)));
  }

  // ---- inventory pages ------------------------------------------------------

  void guardRefusesWhileClosed_data() {
    QTest::addColumn<QString>("button");
    for (const char* b :
         {"btnG2", "btn6B", "btnG2Read", "btnG2Write", "Button12", "Button13", "Button3", "Button4",
          "Button5", "Button8", "Button9", "Button11", "btnGetThreshold", "btnSetThreshold"})
      QTest::newRow(b) << b;
  }
  void guardRefusesWhileClosed() {
    QFETCH(QString, button);
    form->MergeG2Tag(0, kEpc24);
    SelectRow("lstEPC", 0);
    form->Merge6BTag(0, "E0040000AABBCCDD");
    SelectRow("lst6B", 0);
    W<QLineEdit>("edtReaderID")->setText("5");
    W<QLineEdit>("edtPower")->setText("1500");
    W<QLineEdit>("edtThreshold")->setText("5");
    Click(button.toLatin1().constData());
    QCOMPARE(form->messages.size(), 1);
    QCOMPARE(form->messages[0].caption, QStringLiteral("提示"));
    QCOMPARE(form->messages[0].text, QStringLiteral("请先打开端口!"));
    QCOMPARE(CallCount(), 0);
    QVERIFY(!Timer("Timer1")->isActive());
    QVERIFY(!Timer("Timer6B")->isActive());
    QCOMPARE(Memo(), QString());
  }

  void startStop() {
    OpenHid();
    W<QSpinBox>("edtG2Begin")->setValue(4);
    W<QSpinBox>("edtG2End")->setValue(9);
    W<QSpinBox>("edtTimer")->setValue(250);
    Click("btnG2");
    QVERIFY(Timer("Timer1")->isActive());
    QCOMPARE(Timer("Timer1")->interval(), 250);
    QCOMPARE(W<QPushButton>("btnG2")->text(), QStringLiteral("停止"));
    QCOMPARE(form->FInventoryID, 4);

    // Stopping takes the begin value and interval again.
    form->Timer1Timer();
    QCOMPARE(form->FInventoryID, 5);
    W<QSpinBox>("edtG2Begin")->setValue(7);
    W<QSpinBox>("edtTimer")->setValue(300);
    Click("btnG2");
    QVERIFY(!Timer("Timer1")->isActive());
    QCOMPARE(Timer("Timer1")->interval(), 300);
    QCOMPARE(W<QPushButton>("btnG2")->text(), QStringLiteral("寻卡"));
    QCOMPARE(form->FInventoryID, 7);
  }

  void startingOneStopsTheOther() {
    OpenSerial();
    W<QSpinBox>("edtG2Begin")->setValue(2);
    W<QSpinBox>("edt6BBegin")->setValue(6);
    W<QSpinBox>("edt6BInterval")->setValue(40);
    Click("btn6B");
    QVERIFY(Timer("Timer6B")->isActive());
    QCOMPARE(Timer("Timer6B")->interval(), 40);
    QCOMPARE(W<QPushButton>("btn6B")->text(), QStringLiteral("停止"));
    QCOMPARE(form->FInventoryID, 6);

    Click("btnG2");
    QVERIFY(!Timer("Timer6B")->isActive());
    QCOMPARE(W<QPushButton>("btn6B")->text(), QStringLiteral("寻卡"));
    QVERIFY(Timer("Timer1")->isActive());
    QCOMPARE(W<QPushButton>("btnG2")->text(), QStringLiteral("停止"));
    QCOMPARE(form->FInventoryID, 2);

    Click("btn6B");
    QVERIFY(!Timer("Timer1")->isActive());
    QCOMPARE(W<QPushButton>("btnG2")->text(), QStringLiteral("寻卡"));
    QVERIFY(Timer("Timer6B")->isActive());
    QCOMPARE(form->FInventoryID, 6);
  }

  void closeLeavesInventoryRunning() {
    OpenHid();
    Click("btnG2");
    Click("btnClose");
    QVERIFY(Timer("Timer1")->isActive());
    // The guard now refuses the stop as well.
    Click("btnG2");
    QVERIFY(Timer("Timer1")->isActive());
    QCOMPARE(form->MessageTexts(), QStringList{"请先打开端口!"});
  }

  void nonPositiveIntervalStillRuns() {
    OpenHid();
    W<QSpinBox>("edtTimer")->setValue(0);
    Click("btnG2");
    QVERIFY(Timer("Timer1")->isActive());
    QTRY_VERIFY(fake::CallsOf("QM_G2_Inventory").size() >= 2);
    Click("btnG2");
    W<QSpinBox>("edt6BInterval")->setValue(-5);
    Click("btn6B");
    QVERIFY(Timer("Timer6B")->isActive());
  }

  void timerTicksPoll() {
    OpenHid();
    W<QSpinBox>("edtTimer")->setValue(5);
    Click("btnG2");
    QTRY_VERIFY(fake::CallsOf("QM_G2_Inventory").size() >= 3);
    Click("btnG2");
    const int polls = static_cast<int>(fake::CallsOf("QM_G2_Inventory").size());
    QTest::qWait(30);
    QCOMPARE(fake::CallsOf("QM_G2_Inventory").size(), polls);
  }

  void readerIdWalk_data() {
    QTest::addColumn<bool>("gen2");
    QTest::addColumn<int>("begin");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("result");
    QTest::addColumn<Args>("polled");
    for (bool gen2 : {true, false}) {
      const char* page = gen2 ? "gen2" : "6b";
      QTest::addRow("%s 0..0", page) << gen2 << 0 << 0 << 1 << Args{0, 0, 0, 0, 0, 0};
      QTest::addRow("%s 3..5", page) << gen2 << 3 << 5 << 1 << Args{3, 4, 5, 3, 4, 5};
      QTest::addRow("%s 5..3", page) << gen2 << 5 << 3 << 1 << Args{5, 5, 5, 5, 5, 5};
      QTest::addRow("%s failing ticks advance", page) << gen2 << 3 << 5 << -1 << Args{3, 4, 5, 3, 4, 5};
      QTest::addRow("%s at INT_MAX", page)
          << gen2 << INT_MAX - 1 << INT_MAX << 1
          << Args{INT_MAX - 1, INT_MAX, INT_MAX - 1, INT_MAX, INT_MAX - 1, INT_MAX};
    }
  }
  void readerIdWalk() {
    QFETCH(bool, gen2);
    QFETCH(int, begin);
    QFETCH(int, end);
    QFETCH(int, result);
    QFETCH(Args, polled);
    OpenSerial();
    const QString function = gen2 ? "QM_G2_Inventory" : "QM_6B_MultiInventory";
    fake::SetDefault(function, {result});
    W<QSpinBox>(gen2 ? "edtG2Begin" : "edt6BBegin")->setValue(begin);
    W<QSpinBox>(gen2 ? "edtG2End" : "edt6BEnd")->setValue(end);
    Click(gen2 ? "btnG2" : "btn6B");
    for (int i = 0; i < polled.size(); ++i) gen2 ? form->Timer1Timer() : form->Timer6BTimer();
    QCOMPARE(PolledReaders(function), polled);
    QCOMPARE(W<QSpinBox>("edtFail")->value(), gen2 && result <= 0 ? polled.size() : 0);
  }

  void rangeIsReadAtEveryTick() {
    OpenHid();
    W<QSpinBox>("edtG2End")->setValue(5);
    Click("btnG2");
    form->Timer1Timer();
    form->Timer1Timer();
    W<QSpinBox>("edtG2End")->setValue(0);
    form->Timer1Timer();
    W<QSpinBox>("edtG2Begin")->setValue(9);
    form->Timer1Timer();
    form->Timer1Timer();
    QCOMPARE(PolledReaders("QM_G2_Inventory"), (Args{0, 1, 2, 0, 9}));
  }

  void gen2Tick_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<int>("failures");

    const QByteArray two = Records({Hex("AABBCCDD"), Hex("0102")});
    QTest::newRow("two records") << 1 << 2 << two << QStringList{"AABBCCDD", "0102"} << 0;
    QTest::newRow("status 4 succeeds") << 4 << 1 << two << QStringList{"AABBCCDD"} << 0;
    QTest::newRow("negative count") << 1 << -3 << two << QStringList{} << 0;
    QTest::newRow("call fails") << 0 << 2 << two << QStringList{} << 1;
    QTest::newRow("reader refuses") << -5 << 2 << two << QStringList{} << 1;

    // Four records of 254 bytes fill 1020 bytes of the buffer; the fifth
    // announces more bytes than remain and ends the walk.
    QByteArray full;
    QStringList fourTags;
    for (int i = 0; i < 4; ++i) {
      const QByteArray epc(254, char(i + 1));
      full += char(254) + epc;
      fourTags << TForm1::BytesToHex(reinterpret_cast<const unsigned char*>(epc.data()), 254);
    }
    QCOMPARE(full.size() + 4, TForm1::kLibraryOutBuffer);
    full += char(10) + QByteArray(3, char(0xEE));
    QTest::newRow("record past the buffer") << 1 << 6 << full << fourTags << 0;
  }
  void gen2Tick() {
    QFETCH(int, result);
    QFETCH(int, count);
    QFETCH(QByteArray, records);
    QFETCH(QStringList, tags);
    QFETCH(int, failures);
    OpenHid();
    W<QSpinBox>("edtG2Begin")->setValue(3);
    W<QSpinBox>("edtG2End")->setValue(3);
    Click("btnG2");
    fake::Script("QM_G2_Inventory", {result, count, int32_t(records.size()), records});
    form->Timer1Timer();

    const QList<fake::Call> polls = fake::CallsOf("QM_G2_Inventory");
    QCOMPARE(polls.size(), 1);
    QCOMPARE(polls[0].args, (Args{3, 1, 0, 0}));
    QCOMPARE(RowCount("lstEPC"), tags.size());
    for (int i = 0; i < tags.size(); ++i) QCOMPARE(Row("lstEPC", i), (QStringList{"3", tags[i], "1"}));
    const QList<fake::Call> leds = fake::CallsOf("QM_Led");
    QCOMPARE(leds.size(), tags.size());
    for (const fake::Call& led : leds) QCOMPARE(led.args, (Args{3, 2, 1, 0, 1, 1}));
    QCOMPARE(W<QSpinBox>("edtFail")->value(), failures);
    QCOMPARE(W<QLabel>("lbG2Number")->text(),
             tags.isEmpty() ? QStringLiteral("0000") : QString::number(tags.size()));
  }

  void sixBTick_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("uids");
    QTest::addColumn<int>("rows");
    const QByteArray two = Hex("E004000011223344E0040000AABBCCDD");
    QTest::newRow("two UIDs") << 1 << 2 << two << 2;
    QTest::newRow("call fails") << -1 << 2 << two << 0;
    QTest::newRow("reader reports nothing") << 0 << 2 << two << 0;
    QByteArray full;
    for (int i = 0; i < TForm1::kLibraryOutBuffer / 8; ++i)
      full += QByteArray::fromHex(QByteArray::number(0xE00400000000 + i, 16).rightJustified(16, '0'));
    QTest::newRow("count beyond the buffer") << 1 << 1000 << full << TForm1::kLibraryOutBuffer / 8;
  }
  void sixBTick() {
    QFETCH(int, result);
    QFETCH(int, count);
    QFETCH(QByteArray, uids);
    QFETCH(int, rows);
    OpenSerial();
    W<QSpinBox>("edt6BBegin")->setValue(2);
    W<QSpinBox>("edt6BEnd")->setValue(2);
    Click("btn6B");
    fake::Script("QM_6B_MultiInventory", {result, count, 0, uids});
    form->Timer6BTimer();
    QCOMPARE(fake::CallsOf("QM_6B_MultiInventory").size(), 1);
    QCOMPARE(fake::CallsOf("QM_6B_MultiInventory")[0].args, Args{2});
    QCOMPARE(RowCount("lst6B"), rows);
    for (int i = 0; i < rows; ++i)
      QCOMPARE(Row("lst6B", i), (QStringList{"2", QString(uids.mid(8 * i, 8).toHex().toUpper()), "1"}));
    QVERIFY(fake::CallsOf("QM_Led").isEmpty());
    QCOMPARE(W<QSpinBox>("edtFail")->value(), 0);
  }

  void merge_data() {
    QTest::addColumn<bool>("gen2");
    QTest::newRow("gen2") << true;
    QTest::newRow("6b") << false;
  }
  void merge() {
    QFETCH(bool, gen2);
    const char* list = gen2 ? "lstEPC" : "lst6B";
    auto* total = W<QLabel>(gen2 ? "lbG2Number" : "lb6BNumber");
    const auto mergeTag = [&](int reader, const QString& tag) {
      gen2 ? form->MergeG2Tag(reader, tag) : form->Merge6BTag(reader, tag);
    };
    QCOMPARE(total->text(), QStringLiteral("0000"));
    mergeTag(0, "AABB");
    mergeTag(0, "AABB");
    QCOMPARE(RowCount(list), 1);
    QCOMPARE(Row(list, 0), (QStringList{"0", "AABB", "2"}));
    QCOMPARE(total->text(), QStringLiteral("1"));

    mergeTag(1, "AABB");
    mergeTag(0, "aabb");  // compared as exact text
    mergeTag(0, "AABB");
    QCOMPARE(RowCount(list), 3);
    QCOMPARE(Row(list, 0), (QStringList{"0", "AABB", "3"}));
    QCOMPARE(Row(list, 1), (QStringList{"1", "AABB", "1"}));
    QCOMPARE(Row(list, 2), (QStringList{"0", "aabb", "1"}));
    QCOMPARE(total->text(), QStringLiteral("3"));

    Click(gen2 ? "Button6" : "Button7");
    QCOMPARE(RowCount(list), 0);
    QCOMPARE(total->text(), QStringLiteral("0"));
    // A cleared list starts counting afresh.
    mergeTag(1, "AABB");
    QCOMPARE(Row(list, 0), (QStringList{"1", "AABB", "1"}));
    QCOMPARE(total->text(), QStringLiteral("1"));
    QCOMPARE(CallCount(), 0);
  }

  void clearKeepsFailureCounter() {
    OpenHid();
    fake::SetDefault("QM_G2_Inventory", {-1});
    Click("btnG2");
    form->Timer1Timer();
    Click("Button6");
    QCOMPARE(W<QSpinBox>("edtFail")->value(), 1);
    QVERIFY(Timer("Timer1")->isActive());
  }

  // ---- tag memory operations --------------------------------------------

  void gen2Read_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("line");
    QTest::newRow("success") << 1 << 4 << Hex("DEADBEEF") << "读内容成功：DEADBEEF";
    QTest::newRow("only data length shown") << 1 << 2 << Hex("DEADBEEF") << "读内容成功：DEAD";
    QTest::newRow("failure") << -2 << 4 << Hex("DEADBEEF") << "读内容失败";
    QTest::newRow("length beyond the buffer")
        << 1 << 5000 << Hex("01") << "读内容成功：01" + QString("00").repeated(TForm1::kLibraryOutBuffer - 1);
  }
  void gen2Read() {
    QFETCH(int, result);
    QFETCH(int, length);
    QFETCH(QByteArray, data);
    QFETCH(QString, line);
    OpenHid();
    form->MergeG2Tag(0, kEpc24);
    SelectRow("lstEPC", 0);
    fake::Script("QM_G2_Read", {result, 0, length, data});
    Click("btnG2Read");
    const QList<fake::Call> reads = fake::CallsOf("QM_G2_Read");
    QCOMPARE(reads.size(), 1);
    QCOMPARE(reads[0].args, (Args{0, 12, 3, 0, 10, 0}));
    QCOMPARE(reads[0].bytes, Hex(kEpc24));
    QCOMPARE(Memo(), line);
    QVERIFY(form->messages.isEmpty());
  }

  void gen2ReadPassesFields() {
    OpenHid();
    form->MergeG2Tag(7, "0102");
    SelectRow("lstEPC", 0);
    W<QComboBox>("cbG2Block")->setCurrentIndex(1);
    W<QSpinBox>("edtG2Start")->setValue(4);
    W<QSpinBox>("edtG2Nums")->setValue(6);
    W<QSpinBox>("edtG2Pwd")->setValue(-1);  // password 0xFFFFFFFF
    Click("btnG2Read");
    QCOMPARE(fake::CallsOf("QM_G2_Read")[0].args, (Args{7, 2, 1, 4, 6, -1}));
  }

  void gen2Write_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("inventoryBegin");
    QTest::addColumn<int>("buzzer");
    QTest::addColumn<QString>("line");
    QTest::newRow("no inventory ran") << 1 << -1 << 0 << "写内容成功";
    QTest::newRow("buzzer on inventory reader") << 1 << 3 << 3 << "写内容成功";
    QTest::newRow("failure") << -1 << -1 << -1 << "写内容失败";
  }
  void gen2Write() {
    QFETCH(int, result);
    QFETCH(int, inventoryBegin);
    QFETCH(int, buzzer);
    QFETCH(QString, line);
    OpenHid();
    if (inventoryBegin >= 0) {
      W<QSpinBox>("edtG2Begin")->setValue(inventoryBegin);
      Click("btnG2");
      Click("btnG2");
    }
    form->MergeG2Tag(7, kEpc24);
    SelectRow("lstEPC", 0);
    W<QLineEdit>("edtG2Write")->setText("  11223344 ");
    fake::Script("QM_G2_Write", {result});
    Click("btnG2Write");
    const QList<fake::Call> writes = fake::CallsOf("QM_G2_Write");
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes[0].args, (Args{7, 12, 3, 0, 0, 4}));
    QCOMPARE(writes[0].bytes, Hex(kEpc24));
    QCOMPARE(writes[0].data, Hex("11223344"));
    const QList<fake::Call> buzzes = fake::CallsOf("QM_Buzzer");
    QCOMPARE(buzzes.size(), buzzer >= 0 ? 1 : 0);
    if (buzzer >= 0) QCOMPARE(buzzes[0].args, (Args{buzzer, 1, 1, 1}));
    QCOMPARE(Memo(), line);
  }

  void sixBRead_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("line");
    QByteArray data;
    for (int i = 0; i < 31; ++i) data += char(i);
    QTest::newRow("success") << 1 << "读卡成功:" + QString(data.toHex().toUpper());
    QTest::newRow("failure") << -1 << "读卡失败";
  }
  void sixBRead() {
    QFETCH(int, result);
    QFETCH(QString, line);
    OpenSerial();
    form->Merge6BTag(5, "E0040000AABBCCDD");
    SelectRow("lst6B", 0);
    QByteArray data;
    for (int i = 0; i < 40; ++i) data += char(i);
    fake::Script("QM_6B_Read", {result, 0, 0, data});
    Click("Button12");
    const QList<fake::Call> reads = fake::CallsOf("QM_6B_Read");
    QCOMPARE(reads.size(), 1);
    QCOMPARE(reads[0].args, (Args{5, 0, 31}));
    QCOMPARE(reads[0].bytes, Hex("E0040000AABBCCDD"));
    QCOMPARE(Memo(), line);
  }

  void sixBReadRangeBeyondBuffer() {
    OpenSerial();
    form->Merge6BTag(5, "E0040000AABBCCDD");
    SelectRow("lst6B", 0);
    W<QSpinBox>("edtread6BEnd")->setValue(TForm1::kDataCapacity - 1);
    Click("Button12");
    QCOMPARE(fake::CallsOf("QM_6B_Read").size(), 1);
    W<QSpinBox>("edtread6BEnd")->setValue(TForm1::kDataCapacity);
    Click("Button12");
    QCOMPARE(fake::CallsOf("QM_6B_Read").size(), 1);
    QCOMPARE(form->MessageTexts(), QStringList{"读取的字节数不能超过1001"});
  }

  void sixBWrite_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("line");
    QTest::newRow("success") << 1 << "写卡成功:";
    QTest::newRow("failure") << -3 << "写卡失败";
  }
  void sixBWrite() {
    QFETCH(int, result);
    QFETCH(QString, line);
    OpenSerial();
    form->Merge6BTag(5, "E0040000AABBCCDD");
    SelectRow("lst6B", 0);
    fake::Script("QM_6B_Write", {result});
    Click("Button13");
    const QList<fake::Call> writes = fake::CallsOf("QM_6B_Write");
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes[0].args, (Args{5, 8, 10}));
    QCOMPARE(writes[0].bytes, Hex("E0040000AABBCCDD"));
    QCOMPARE(writes[0].data, Hex("00112233445566778899"));
    QCOMPARE(Memo(), line);
  }

  void writeEpc_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("epc");
    QTest::addColumn<QString>("line");
    QTest::newRow("default") << true << "11223344" << 1 << Hex("11223344") << "写EPC 成功";
    QTest::newRow("seven digits") << true << "1122334" << 1 << Hex("112233") << "写EPC 成功";
    QTest::newRow("trimmed") << true << " AABB\t" << 1 << Hex("AABB") << "写EPC 成功";
    QTest::newRow("empty") << true << "" << 1 << QByteArray() << "写EPC 成功";
    QTest::newRow("no guard, closed port") << false << "11223344" << -1 << Hex("11223344") << "写EPC 失败";
  }
  void writeEpc() {
    QFETCH(bool, open);
    QFETCH(QString, text);
    QFETCH(int, result);
    QFETCH(QByteArray, epc);
    QFETCH(QString, line);
    if (open) OpenHid();
    W<QLineEdit>("edtNewEPC")->setText(text);
    fake::Script("QM_G2_WriteEPC", {result});
    Click("Button14");
    const QList<fake::Call> writes = fake::CallsOf("QM_G2_WriteEPC");
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes[0].args, (Args{0, epc.size(), 0}));
    QCOMPARE(writes[0].bytes, epc);
    QCOMPARE(Memo(), line);
    QVERIFY(form->messages.isEmpty());
  }

  void noRowSelected_data() {
    QTest::addColumn<QString>("button");
    for (const char* b : {"btnG2Read", "btnG2Write", "Button12", "Button13"}) QTest::newRow(b) << b;
  }
  void noRowSelected() {
    QFETCH(QString, button);
    OpenSerial();
    form->MergeG2Tag(0, kEpc24);
    form->Merge6BTag(0, "E0040000AABBCCDD");
    const int calls = CallCount();
    Click(button.toLatin1().constData());
    QCOMPARE(CallCount(), calls);
    QCOMPARE(form->messages.size(), 1);
    QCOMPARE(form->messages[0].caption, QStringLiteral("提示"));
    QCOMPARE(form->messages[0].text, QStringLiteral("请选择一张标签"));
    QCOMPARE(Memo(), QString());
  }

  // Conversion errors end the handler before the library call, with the
  // general error report naming the bad text; the selection check comes
  // first except on the 6B write.
  void refusedInput_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("named");
    const QString select = "请选择一张标签";
    QTest::newRow("gen2 write, bad data") << "btnG2Write" << true << "edtG2Write"
                                          << "11 22" << QStringList{"error"} << "11 22";
    QTest::newRow("gen2 write, bad data, no row") << "btnG2Write" << false << "edtG2Write"
                                                  << "1G" << QStringList{select} << "";
    QTest::newRow("6b write, bad data") << "Button13" << true << "edt6BData"
                                        << "zz" << QStringList{"error"} << "zz";
    QTest::newRow("6b write, bad data, no row") << "Button13" << false << "edt6BData"
                                                << "1G" << QStringList{select, "error"} << "1G";
    QTest::newRow("write epc, bad text") << "Button14" << false << "edtNewEPC"
                                         << "1G" << QStringList{"error"} << "1G";
    const QString tooLong = QString("A").repeated(2 * TForm1::kDataCapacity + 2);
    QTest::newRow("gen2 write, data too long")
        << "btnG2Write" << true << "edtG2Write" << tooLong << QStringList{"error"} << "1001";
    QTest::newRow("6b write, data too long")
        << "Button13" << true << "edt6BData" << tooLong << QStringList{"error"} << "1001";
    QTest::newRow("write epc, too long")
        << "Button14" << false << "edtNewEPC" << QString("B").repeated(2 * TForm1::kNewEpcCapacity + 2)
        << QStringList{"error"} << "101";
  }
  void refusedInput() {
    QFETCH(QString, button);
    QFETCH(bool, selected);
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QStringList, messages);
    QFETCH(QString, named);
    OpenSerial();
    form->MergeG2Tag(0, kEpc24);
    form->Merge6BTag(0, "E0040000AABBCCDD");
    if (selected) {
      SelectRow("lstEPC", 0);
      SelectRow("lst6B", 0);
    }
    W<QLineEdit>(field.toLatin1().constData())->setText(text);
    const int calls = CallCount();
    Click(button.toLatin1().constData());
    QCOMPARE(CallCount(), calls);
    QCOMPARE(form->messages.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
      const ShownMessage& shown = form->messages[i];
      if (messages[i] == "error") {
        QCOMPARE(shown.icon, QMessageBox::Critical);
        QVERIFY2(shown.text.contains(named), qPrintable(shown.text));
      } else {
        QCOMPARE(shown.text, messages[i]);
      }
    }
    QCOMPARE(Memo(), QString());
  }

  void bufferSizedInputsAccepted_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QString>("function");
    QTest::newRow("gen2 write") << "btnG2Write"
                                << "edtG2Write" << int(TForm1::kDataCapacity) << "QM_G2_Write";
    QTest::newRow("6b write") << "Button13"
                              << "edt6BData" << int(TForm1::kDataCapacity) << "QM_6B_Write";
    QTest::newRow("write epc") << "Button14"
                               << "edtNewEPC" << int(TForm1::kNewEpcCapacity) << "QM_G2_WriteEPC";
  }
  void bufferSizedInputsAccepted() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(int, capacity);
    QFETCH(QString, function);
    OpenSerial();
    form->MergeG2Tag(0, kEpc24);
    form->Merge6BTag(0, "E0040000AABBCCDD");
    SelectRow("lstEPC", 0);
    SelectRow("lst6B", 0);
    W<QLineEdit>(field.toLatin1().constData())->setText(QString("5A").repeated(capacity) + "7");
    Click(button.toLatin1().constData());
    const QList<fake::Call> calls = fake::CallsOf(function);
    QCOMPARE(calls.size(), 1);
    const QByteArray written = function == "QM_G2_WriteEPC" ? calls[0].bytes : calls[0].data;
    QCOMPARE(written, QByteArray(capacity, char(0x5A)));
    QVERIFY(form->messages.isEmpty());
  }

  void selectedTagTooLong_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("refused");
    QTest::newRow("gen2 read, EPC fills buffer")
        << "btnG2Read" << QString("AB").repeated(TForm1::kEpcCapacity) << false;
    QTest::newRow("gen2 read, EPC too long")
        << "btnG2Read" << QString("AB").repeated(TForm1::kEpcCapacity + 1) << true;
    QTest::newRow("gen2 write, EPC too long")
        << "btnG2Write" << QString("AB").repeated(TForm1::kEpcCapacity + 1) << true;
    QTest::newRow("6b read, UID too long")
        << "Button12" << QString("AB").repeated(TForm1::kUidCapacity + 1) << true;
    QTest::newRow("6b write, UID too long")
        << "Button13" << QString("AB").repeated(TForm1::kUidCapacity + 1) << true;
  }
  void selectedTagTooLong() {
    QFETCH(QString, button);
    QFETCH(QString, tag);
    QFETCH(bool, refused);
    OpenSerial();
    const bool gen2 = button.startsWith("btnG2");
    gen2 ? form->MergeG2Tag(0, tag) : form->Merge6BTag(0, tag);
    SelectRow(gen2 ? "lstEPC" : "lst6B", 0);
    const int calls = CallCount();
    Click(button.toLatin1().constData());
    QCOMPARE(CallCount(), refused ? calls : calls + 1);
    QCOMPARE(form->messages.size(), refused ? 1 : 0);
    if (refused) QCOMPARE(form->messages[0].icon, QMessageBox::Critical);
  }

  // ---- reader parameter page ----------------------------------------------

  void version_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1.5") << 0x0105 << "1.5";
    QTest::newRow("2.10") << 0x020A << "2.10";
    QTest::newRow("1.0") << 0x0100 << "1.0";
    QTest::newRow("0.1") << 0x0001 << "0.1";
    QTest::newRow("zero fails") << 0 << "Fail";
    QTest::newRow("no answer") << -1 << "Fail";
  }
  void version() {
    QFETCH(int, result);
    QFETCH(QString, shown);
    OpenHid();
    fake::Script("QM_GetReaderVersion", {result});
    Click("Button3");
    QCOMPARE(fake::CallsOf("QM_GetReaderVersion")[0].args, Args{1});
    QCOMPARE(Text("edtVersion"), shown);
    QVERIFY(form->messages.isEmpty());
  }

  void readValue_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("shown");
    const struct {
      const char *button, *function, *field;
      int value;
    } reads[] = {{"Button4", "QM_GetReaderID", "edtReaderID", 254},
                 {"Button5", "QM_GetPower", "edtPower", 1500},
                 {"btnGetThreshold", "QM_GetInventoryThreshold", "edtThreshold", 65535}};
    for (const auto& r : reads) {
      QTest::addRow("%s value", r.function)
          << r.button << r.function << r.field << r.value << QString::number(r.value);
      QTest::addRow("%s zero", r.function) << r.button << r.function << r.field << 0 << "0";
      QTest::addRow("%s -1", r.function) << r.button << r.function << r.field << -1 << "Fail";
      QTest::addRow("%s -254", r.function) << r.button << r.function << r.field << -254 << "Fail";
    }
  }
  void readValue() {
    QFETCH(QString, button);
    QFETCH(QString, function);
    QFETCH(QString, field);
    QFETCH(int, result);
    QFETCH(QString, shown);
    OpenSerial();
    W<QSpinBox>("edtCommID")->setValue(9);
    fake::Script(function, {result});
    Click(button.toLatin1().constData());
    QCOMPARE(form->FCommID, 9);
    QCOMPARE(fake::CallsOf(function).size(), 1);
    QCOMPARE(fake::CallsOf(function)[0].args, Args{9});
    QCOMPARE(Text(field.toLatin1().constData()), shown);
    QVERIFY(form->messages.isEmpty());
  }

  void setReaderId_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<Args>("sent");
    QTest::addColumn<QString>("message");
    const QString refuse = "输入0-254的数字";
    QTest::newRow("0") << "0" << 1 << Args{9, 0} << "成功";
    QTest::newRow("254") << "254" << 1 << Args{9, 254} << "成功";
    QTest::newRow("blanks trimmed") << " 12 " << 1 << Args{9, 12} << "成功";
    QTest::newRow("reader fails") << "12" << -1 << Args{9, 12} << "失败";
    QTest::newRow("255") << "255" << 1 << Args{} << refuse;
    QTest::newRow("-1") << "-1" << 1 << Args{} << refuse;
    QTest::newRow("empty") << "" << 1 << Args{} << refuse;
    QTest::newRow("not a number") << "1a" << 1 << Args{} << refuse;
  }
  void setReaderId() {
    QFETCH(QString, text);
    QFETCH(int, result);
    QFETCH(Args, sent);
    QFETCH(QString, message);
    OpenSerial();
    W<QSpinBox>("edtCommID")->setValue(9);
    W<QLineEdit>("edtReaderID")->setText(text);
    W("memoTips")->setFocus();
    fake::Script("QM_SetReaderID", {result});
    Click("Button8");
    const QList<fake::Call> calls = fake::CallsOf("QM_SetReaderID");
    QCOMPARE(calls.size(), sent.isEmpty() ? 0 : 1);
    if (!sent.isEmpty()) QCOMPARE(calls[0].args, sent);
    QCOMPARE(form->messages.size(), 1);
    QCOMPARE(form->messages[0].caption, QStringLiteral("提示"));
    QCOMPARE(form->messages[0].text, message);
    if (sent.isEmpty()) QCOMPARE(form->focusWidget(), W("edtReaderID"));
  }

  void setPower_data() {
    QTest::addColumn<bool>("openHid");
    QTest::addColumn<bool>("checkHid");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("message");
    const QString hidRange = "输入1200-2000的数字";
    const QString serialRange = "输入0-30的数字";
    QTest::newRow("hid 1200") << true << true << "1200" << true << "成功";
    QTest::newRow("hid 2000") << true << true << "2000" << true << "成功";
    QTest::newRow("hid 1199") << true << true << "1199" << false << hidRange;
    QTest::newRow("hid 2001") << true << true << "2001" << false << hidRange;
    QTest::newRow("hid 30") << true << true << "30" << false << hidRange;
    QTest::newRow("other 0") << false << false << "0" << true << "成功";
    QTest::newRow("other 30") << false << false << "30" << true << "成功";
    QTest::newRow("other 31") << false << false << "31" << false << serialRange;
    QTest::newRow("other -1") << false << false << "-1" << false << serialRange;
    QTest::newRow("other 1200") << false << false << "1200" << false << serialRange;
    QTest::newRow("radio decides, not the open") << true << false << "30" << true << "成功";
    QTest::newRow("not a number") << true << true << "abc" << false << "输入数字";
    QTest::newRow("empty") << false << false << "" << false << "输入数字";
  }
  void setPower() {
    QFETCH(bool, openHid);
    QFETCH(bool, checkHid);
    QFETCH(QString, text);
    QFETCH(bool, sent);
    QFETCH(QString, message);
    if (openHid)
      OpenHid();
    else
      OpenSerial();
    Click(checkHid ? "rbHID" : "rbOther");
    W<QLineEdit>("edtPower")->setText(text);
    W("memoTips")->setFocus();
    Click("Button9");
    const QList<fake::Call> calls = fake::CallsOf("QM_SetPower");
    QCOMPARE(calls.size(), sent ? 1 : 0);
    if (sent)
      // rbHID is checked here only after a USB open, which set the ID to 1;
      // a switch to rbOther sets 255.
      QCOMPARE(calls[0].args, (Args{checkHid ? 1 : 255, text.toInt()}));
    QCOMPARE(form->MessageTexts(), QStringList{message});
    if (!sent) QCOMPARE(form->focusWidget(), W("edtPower"));
  }

  void setThreshold_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("message");
    QTest::newRow("negative") << "-5" << 1 << true << "成功";
    QTest::newRow("large") << "70000" << 1 << true << "成功";
    QTest::newRow("refused") << "7" << -254 << true << "失败";
    QTest::newRow("not a number") << "7x" << 1 << false << "输入数字";
    QTest::newRow("empty") << " " << 1 << false << "输入数字";
  }
  void setThreshold() {
    QFETCH(QString, text);
    QFETCH(int, result);
    QFETCH(bool, sent);
    QFETCH(QString, message);
    OpenHid();
    W<QLineEdit>("edtThreshold")->setText(text);
    W("memoTips")->setFocus();
    fake::Script("QM_SetInventoryThreshold", {result});
    Click("btnSetThreshold");
    const QList<fake::Call> calls = fake::CallsOf("QM_SetInventoryThreshold");
    QCOMPARE(calls.size(), sent ? 1 : 0);
    if (sent) QCOMPARE(calls[0].args, (Args{1, text.toInt()}));
    QCOMPARE(form->MessageTexts(), QStringList{message});
    QCOMPARE(form->messages[0].caption, QStringLiteral("提示"));
    if (!sent) QCOMPARE(form->focusWidget(), W("edtThreshold"));
  }

  void baudAfterSerialOpen() {
    OpenSerial(2);
    QCOMPARE(W<QComboBox>("cbBaudNew")->currentText(), QStringLiteral("38400"));
    Click("Button11");
    QCOMPARE(fake::CallsOf("QM_ChangeBaud")[0].args, (Args{255, 38400}));
    QCOMPARE(form->MessageTexts(), QStringList{"成功"});

    W<QComboBox>("cbBaudNew")->setCurrentIndex(4);
    fake::Script("QM_ChangeBaud", {-1});
    Click("Button11");
    QCOMPARE(fake::CallsOf("QM_ChangeBaud")[1].args, (Args{255, 115200}));
    QCOMPARE(form->MessageTexts(), (QStringList{"成功", "失败"}));
    // The open port keeps its rate.
    QCOMPARE(W<QComboBox>("cbBaud")->currentText(), QStringLiteral("38400"));
    QCOMPARE(fake::CallsOf("QM_ComInitial").size(), 1);
  }

  void baudWithNothingSelected() {
    OpenHid();
    Click("Button11");
    QVERIFY(fake::CallsOf("QM_ChangeBaud").isEmpty());
    QCOMPARE(form->messages.size(), 1);
    QCOMPARE(form->messages[0].icon, QMessageBox::Critical);
  }

  // ---- spin fields -----------------------------------------------------------

  // The operator empties a spin field (or leaves a bare sign) after it held 7,
  // then presses a button, which takes the focus out of the field, or a tick
  // comes; the handler must read 0, not the 7 the field held last.
  void spinFieldReadsZero_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    // A button the operator clicks, or "Timer1"/"Timer6B": two ticks after
    // the operator clicked into the memo, or while still in the field.
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<bool>("stillEditing");
    // "QM_x:i" is argument i of the last call of QM_x.
    QTest::addColumn<QString>("probe");
    QTest::addColumn<qint64>("expected");
    const auto row = [](const char* field, const char* text, const char* trigger, const char* probe,
                        qint64 expected, bool stillEditing = false) {
      QTest::addRow("%s '%s' %s%s", field, text, trigger, stillEditing ? " editing" : "")
          << field << text << trigger << stillEditing << probe << expected;
    };
    row("edtCommID", "", "Button3", "QM_GetReaderVersion:0", 0);
    row("edtCommID", "-", "Button4", "QM_GetReaderID:0", 0);
    row("edtG2Begin", "", "btnG2", "FInventoryID", 0);
    row("edtTimer", "", "btnG2", "Timer1.interval", 1);  // 0 ms runs as fast as allowed
    row("edtG2End", "", "Timer1", "QM_G2_Inventory:0", 0);
    row("edtG2End", "", "Timer1", "QM_G2_Inventory:0", 0, true);
    row("edt6BBegin", "", "btn6B", "FInventoryID", 0);
    row("edt6BInterval", "-", "btn6B", "Timer6B.interval", 1);
    row("edt6BEnd", "", "Timer6B", "QM_6B_MultiInventory:0", 0);
    row("edtG2Start", "", "btnG2Read", "QM_G2_Read:3", 0);
    row("edtG2Nums", "", "btnG2Read", "QM_G2_Read:4", 0);
    row("edtG2Nums", "-", "btnG2Read", "QM_G2_Read:4", 0);
    row("edtG2Pwd", "", "btnG2Write", "QM_G2_Write:4", 0);
    row("edtread6BStart", "", "Button12", "QM_6B_Read:1", 0);
    row("edtread6BEnd", "", "Button12", "QM_6B_Read:2", 1);  // bytes 0 to 0
    row("edtWriteStart", "", "Button13", "QM_6B_Write:1", 0);
  }
  void spinFieldReadsZero() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, trigger);
    QFETCH(bool, stillEditing);
    QFETCH(QString, probe);
    QFETCH(qint64, expected);
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    OpenSerial();
    form->MergeG2Tag(0, kEpc24);
    SelectRow("lstEPC", 0);
    form->Merge6BTag(0, "E0040000AABBCCDD");
    SelectRow("lst6B", 0);

    auto* spin = W<QSpinBox>(field.toLatin1().constData());
    auto* tabs = W<QTabWidget>("pcMain");
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->widget(i)->isAncestorOf(spin)) tabs->setCurrentIndex(i);
    spin->setValue(7);
    spin->setFocus();
    QVERIFY(spin->hasFocus());
    spin->selectAll();
    QTest::keyClick(spin, Qt::Key_Backspace);
    QTest::keyClicks(spin, text);
    QCOMPARE(spin->text(), text);

    if (trigger.startsWith("Timer")) {
      if (!stillEditing) QTest::mouseClick(W("memoTips"), Qt::LeftButton);
      QCOMPARE(spin->hasFocus(), stillEditing);
      form->FInventoryID = 0;
      for (int tick = 0; tick < 2; ++tick) trigger == "Timer1" ? form->Timer1Timer() : form->Timer6BTimer();
    } else {
      QTest::mouseClick(W(trigger.toLatin1().constData()), Qt::LeftButton);
      QVERIFY(!spin->hasFocus());
    }

    qint64 seen = 0;
    if (probe == "FInventoryID") {
      seen = form->FInventoryID;
    } else if (probe.endsWith(".interval")) {
      seen = Timer(probe.section('.', 0, 0).toLatin1().constData())->interval();
    } else {
      const QList<fake::Call> calls = fake::CallsOf(probe.section(':', 0, 0));
      QVERIFY2(!calls.isEmpty(), qPrintable(probe + " was not called"));
      seen = calls.last().args.value(probe.section(':', 1).toInt());
    }
    QCOMPARE(seen, expected);
    QVERIFY(form->messages.isEmpty());
    // Once the focus has left it, the field shows the value the handler used.
    if (!stillEditing) QCOMPARE(spin->text(), QStringLiteral("0"));
  }

  // ---- layout ----------------------------------------------------------------

  // At the window's advertised minimum size every named control of the panels,
  // the memo and the shown page lies whole inside each widget that holds it.
  void minimumSizeShowsEveryControl_data() {
    QTest::addColumn<QString>("page");
    for (const char* page : {"TabSheet1", "TabSheet2", "TabSheet4", "TabSheet3"}) QTest::newRow(page) << page;
  }
  void minimumSizeShowsEveryControl() {
    QFETCH(QString, page);
    Click("rbOther");  // the 6B tab is shown for the other models
    auto* tabs = W<QTabWidget>("pcMain");
    QWidget* shown = W(page.toLatin1().constData());
    tabs->setCurrentWidget(shown);
    QCOMPARE(tabs->currentWidget(), shown);
    form->layout()->activate();
    const QSize minimum = form->minimumSize();
    QVERIFY(minimum.width() > 0 && minimum.height() > 0);
    form->resize(minimum);
    QTRY_COMPARE(form->size(), minimum);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    int onPage = 0;
    for (QWidget* control : form->findChildren<QWidget*>()) {
      const QString name = control->objectName();
      // Parts of Qt's own widgets (the tab bar's scroll buttons among them)
      // are not controls of the window; edtFail is hidden on purpose.
      if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || name == "edtFail" ||
          tabs->tabBar()->isAncestorOf(control))
        continue;
      bool onOtherPage = false;
      for (int i = 0; i < tabs->count(); ++i)
        onOtherPage |= tabs->widget(i) != shown && tabs->widget(i)->isAncestorOf(control);
      if (onOtherPage) continue;
      QVERIFY2(control->isVisible(), qPrintable(name + " is not visible"));
      QVERIFY2(!control->visibleRegion().isEmpty(), qPrintable(name + " is out of view"));
      // The part of the control that every widget holding it leaves in view.
      QRect inView = control->rect();
      for (QWidget* holder = control->parentWidget(); holder; holder = holder->parentWidget())
        inView &= QRect(control->mapFrom(holder, QPoint(0, 0)), holder->size());
      QVERIFY2(inView == control->rect(),
               qPrintable(QStringLiteral("%1 is cut off at %2x%3: %4x%5 of %6x%7 in view")
                              .arg(name)
                              .arg(minimum.width())
                              .arg(minimum.height())
                              .arg(inView.width())
                              .arg(inView.height())
                              .arg(control->width())
                              .arg(control->height())));
      onPage += shown->isAncestorOf(control);
    }
    QVERIFY(onPage > 0);
  }
};

QTEST_MAIN(TestUntMain)
#include "tst_untmain.moc"
