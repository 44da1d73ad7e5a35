// Writes a PNG of the window on each page after inventories and memory
// operations (scripted through the test double), for a person to look at.
#include "demo_test_support.h"
#include "fake_qm900.h"

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTableView>

#include <memory>

class TestDemoScreens : public QObject {
  Q_OBJECT

 private slots:
  void eachPage_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("minimum");  // at the window's minimum size
    for (const char* page : {"TabSheet1", "TabSheet2", "TabSheet4", "TabSheet3"}) {
      QTest::newRow(page) << page << false;
      QTest::addRow("%s minimum", page) << page << true;
    }
  }
  void eachPage() {
    QFETCH(QString, page);
    QFETCH(bool, minimum);
    fake::Reset();
    TestForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    form.Find<QAbstractButton>("rbOther")->click();
    form.Find<QSpinBox>("edtCommID")->setValue(1);
    fake::Script("QM_ComInitial", {1});
    form.Find<QAbstractButton>("btnOpen")->click();

    // A few Gen2 ticks over readers 0..1 and 6B ticks on reader 0.
    const QByteArray epcs = QByteArray::fromHex(
        "0CE2003412B802011512345678"
        "0C300833B2DDD9014000000001"
        "04AABBCCDD");
    fake::SetDefault("QM_G2_Inventory", {1, 3, int32_t(epcs.size()), epcs});
    form.Find<QSpinBox>("edtG2End")->setValue(1);
    form.Find<QAbstractButton>("btnG2")->click();
    for (int i = 0; i < 7; ++i) form.Timer1Timer();
    form.Find<QAbstractButton>("btnG2")->click();
    const QByteArray uids = QByteArray::fromHex("E004000011223344E0040000AABBCCDD");
    fake::SetDefault("QM_6B_MultiInventory", {1, 2, 0, uids});
    form.Find<QAbstractButton>("btn6B")->click();
    for (int i = 0; i < 3; ++i) form.Timer6BTimer();
    form.Find<QAbstractButton>("btn6B")->click();

    form.Find<QTableView>("lstEPC")->selectRow(0);
    fake::Script("QM_G2_Read", {1, 0, 10, QByteArray::fromHex("00112233445566778899")});
    form.Find<QAbstractButton>("btnG2Read")->click();
    form.Find<QAbstractButton>("btnG2Write")->click();
    form.Find<QAbstractButton>("Button14")->click();
    fake::Script("QM_GetReaderVersion", {0x020A});
    form.Find<QAbstractButton>("Button3")->click();
    fake::Script("QM_GetPower", {30});
    form.Find<QAbstractButton>("Button5")->click();
    QVERIFY(form.messages.isEmpty());

    auto* tabs = form.Find<QTabWidget>("pcMain");
    tabs->setCurrentWidget(form.Find<QWidget>(page.toLatin1().constData()));
    if (minimum) {
      form.layout()->activate();
      form.resize(form.minimumSize());
      QTRY_COMPARE(form.size(), form.minimumSize());
    }
    QTest::qWait(50);

    QVERIFY(QDir().mkpath(QMDEMO_ARTIFACTS));
    const QString path = QStringLiteral(QMDEMO_ARTIFACTS "/qmdemo-%1%2.png")
                             .arg(minimum ? QStringLiteral("min-") : QString(), page);
    const QImage shot = form.grab().toImage();
    QVERIFY(shot.save(path));
    const QImage back(path);
    QCOMPARE(back.size(), form.size() * form.devicePixelRatio());
    qInfo("wrote %s", qPrintable(path));
  }
};

QTEST_MAIN(TestDemoScreens)
#include "tst_demo_screens.moc"
