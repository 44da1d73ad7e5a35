// untMain - behaviour of the QMDemo main window. Every library call happens
// here, on the user-interface thread, from a button handler or a timer tick.
#include "untMain.h"
#include "ui_untMain.h"

#include "baud.h"
#include "qm900.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

const QString kStartCaption = QStringLiteral("寻卡");
const QString kStopCaption = QStringLiteral("停止");
const QString kMessageCaption = QStringLiteral("提示");

// A spin field whose text is not a whole number reads as 0.
int32_t SpinValue(const QSpinBox* spin) {
  bool ok = false;
  const int value = spin->locale().toInt(spin->cleanText().trimmed(), &ok);
  return ok ? value : 0;
}

int HexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  return -1;
}

}  // namespace

// ---- Inventory list model ----------------------------------------------------

TTagListModel::TTagListModel(const QString& tagCaption, QObject* parent)
    : QAbstractTableModel(parent), captions{QStringLiteral("读写器ID"), tagCaption, QStringLiteral("次数")} {}

int TTagListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int TTagListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant TTagListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = rows[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case 0:
      return row.reader;
    case 1:
      return row.tag;
    default:
      return QString::number(row.count);
  }
}

QVariant TTagListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section > 2) return {};
  return captions[section];
}

bool TTagListModel::Merge(int32_t readerId, const QString& tag) {
  const auto found = index.constFind(qMakePair(readerId, tag));
  if (found != index.constEnd()) {
    ++rows[static_cast<size_t>(*found)].count;
    const QModelIndex cell = createIndex(*found, 2);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
    return false;
  }
  const int row = rowCount();
  beginInsertRows(QModelIndex(), row, row);
  rows.push_back({QString::number(readerId), tag, 1});
  index.insert(qMakePair(readerId, tag), row);
  endInsertRows();
  return true;
}

void TTagListModel::Clear() {
  beginResetModel();
  rows.clear();
  index.clear();
  endResetModel();
}

// ---- Window ------------------------------------------------------------------

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      ui(new Ui::TForm1),
      Timer1(new QTimer(this)),
      Timer6B(new QTimer(this)),
      g2Rows(new TTagListModel(QStringLiteral("EPC"), this)),
      b6Rows(new TTagListModel(QStringLiteral("UID"), this)) {
  ui->setupUi(this);
  move(244, 99);

  // When the focus leaves a spin field whose text is empty or a bare sign
  // (a click on a button does that before the button's handler runs), Qt
  // would put the field's last valid value back. Such a field reads as 0, so
  // it corrects to the value nearest 0 instead, which is 0 in these unbounded
  // fields; while the field still has the focus, SpinValue reads its text.
  for (QSpinBox* spin : findChildren<QSpinBox*>())
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);

  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer6B->setObjectName(QStringLiteral("Timer6B"));
  Timer1->setInterval(100);
  Timer6B->setInterval(100);

  ui->lstEPC->setModel(g2Rows);
  ui->lst6B->setModel(b6Rows);
  for (QTableView* list : {ui->lstEPC, ui->lst6B}) {
    list->setColumnWidth(0, 100);
    list->setColumnWidth(1, 300);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Fixed row heights: the view never measures rows to place them.
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
  }
  // These panels and pages hold their controls at fixed places, so no layout
  // gives them a minimum size, and the window could shrink until their lower
  // rows were cut off. Each needs room for all its controls and a margin.
  constexpr int kMargin = 4;
  for (QWidget* fixed : std::initializer_list<QWidget*>{ui->Panel1, ui->Panel2, ui->PanelG2, ui->Panel6B,
                                                        ui->TabSheet4, ui->TabSheet3}) {
    const QRect used = fixed->childrenRect();
    fixed->setMinimumSize(
        fixed->minimumSize().expandedTo(QSize(used.right() + 1 + kMargin, used.bottom() + 1 + kMargin)));
  }
  ui->pcMain->setTabVisible(ui->pcMain->indexOf(ui->TabSheet1), false);
  ui->pcMain->setCurrentWidget(ui->TabSheet2);

  Connect();
  FormCreate();
}

TForm1::~TForm1() { delete ui; }

template <typename Handler>
void TForm1::Guarded(Handler handler) {
  try {
    handler();
  } catch (const EDemoError& e) {
    ShowErrorReport(e.Message);
  }
}

void TForm1::Connect() {
  const auto on = [this](QAbstractButton* button, void (TForm1::*handler)()) {
    connect(button, &QAbstractButton::clicked, this,
            [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
  };
  // The model choice follows the check mark: a click on the button that is
  // already checked moves nothing and must not reset the reader ID.
  for (QAbstractButton* model : {ui->rbHID, ui->rbOther})
    connect(model, &QAbstractButton::toggled, this, [this](bool checked) {
      if (checked) Guarded([this] { rbHIDClick(); });
    });
  on(ui->btnOpen, &TForm1::btnOpenClick);
  on(ui->btnClose, &TForm1::btnCloseClick);
  on(ui->btnG2, &TForm1::btnG2Click);
  on(ui->btn6B, &TForm1::btn6BClick);
  on(ui->Button6, &TForm1::Button6Click);
  on(ui->Button7, &TForm1::Button7Click);
  on(ui->btnG2Read, &TForm1::btnG2ReadClick);
  on(ui->btnG2Write, &TForm1::btnG2WriteClick);
  on(ui->Button12, &TForm1::Button12Click);
  on(ui->Button13, &TForm1::Button13Click);
  on(ui->Button14, &TForm1::Button14Click);
  on(ui->Button3, &TForm1::Button3Click);
  on(ui->Button4, &TForm1::Button4Click);
  on(ui->Button5, &TForm1::Button5Click);
  on(ui->Button8, &TForm1::Button8Click);
  on(ui->Button9, &TForm1::Button9Click);
  on(ui->Button11, &TForm1::Button11Click);
  on(ui->btnGetThreshold, &TForm1::btnGetThresholdClick);
  on(ui->btnSetThreshold, &TForm1::btnSetThresholdClick);
  connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });
  connect(Timer6B, &QTimer::timeout, this, [this] { Guarded([this] { Timer6BTimer(); }); });
}

// ---- Messages -------------------------------------------------------------

void TForm1::ShowMessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
  box.exec();
}

void TForm1::ShowMessage(const QString& text) {
  ShowMessageBox(QMessageBox::Information, kMessageCaption, text);
}

void TForm1::ShowErrorReport(const QString& text) {
  ShowMessageBox(QMessageBox::Critical, QStringLiteral("QMDemo"), text);
}

void TForm1::AppendTip(const QString& line) { ui->memoTips->appendPlainText(line); }

// ---- Window and connection panel -------------------------------------------

void TForm1::FormCreate() {
  ui->cbPort->clear();
  for (int port = 1; port <= 255; ++port) ui->cbPort->addItem(QStringLiteral("COM%1").arg(port));
  ui->cbPort->setCurrentIndex(0);

  QStringList rates;
  for (int rate : qm900::baud::kRates) rates << QString::number(rate);
  ui->cbBaud->clear();
  ui->cbBaud->addItems(rates);
  ui->cbBaud->setCurrentIndex(1);

  ui->cbBaudNew->clear();
  ui->cbBaudNew->addItems(rates);
  ui->cbBaudNew->setCurrentIndex(-1);
}

void TForm1::rbHIDClick() {
  const bool hid = ui->rbHID->isChecked();
  ui->cbPort->setEnabled(!hid);
  ui->cbBaud->setEnabled(!hid);
  ui->pcMain->setTabVisible(ui->pcMain->indexOf(ui->TabSheet1), !hid);
  ui->pcMain->setTabVisible(ui->pcMain->indexOf(ui->TabSheet4), true);
  ui->edtCommID->setValue(hid ? 0 : 255);
  ui->edtCommID->setEnabled(!hid);
}

void TForm1::btnOpenClick() {
  FUseHID = ui->rbHID->isChecked();
  if (FUseHID) {
    if (QM_USBHIDInitial() > 0) {
      ui->lbTips->setText(QStringLiteral("USB打开成功"));
      ui->edtCommID->setValue(1);
      ui->btnOpen->setEnabled(false);
    } else {
      ui->lbTips->setText(QStringLiteral("USB打开失败"));
    }
    return;
  }
  const int32_t baud = ui->cbBaud->currentText().toInt();
  const int32_t port = ui->cbPort->currentIndex() + 1;
  if (QM_ComInitial(port, baud) > 0) {
    ui->lbTips->setText(QStringLiteral("串口打开成功"));
    ui->cbBaudNew->setCurrentIndex(ui->cbBaud->currentIndex());
    ui->btnOpen->setEnabled(false);
  } else {
    ui->lbTips->setText(QStringLiteral("串口打开失败"));
  }
}

void TForm1::btnCloseClick() {
  if (FUseHID)
    QM_USBHIDFree();
  else
    QM_ComFree();
  ui->btnOpen->setEnabled(true);
}

bool TForm1::CheckPortOpen() {
  if (!ui->btnOpen->isEnabled()) return true;
  ShowMessage(QStringLiteral("请先打开端口!"));
  return false;
}

QString TForm1::BytesToHex(const unsigned char* bytes, int count) {
  static const char digits[] = "0123456789ABCDEF";
  QString text;
  if (count <= 0) return text;
  text.reserve(count * 2);
  for (int i = 0; i < count; ++i) {
    text += QLatin1Char(digits[bytes[i] >> 4]);
    text += QLatin1Char(digits[bytes[i] & 0x0F]);
  }
  return text;
}

int TForm1::HexToBytes(const QString& text, unsigned char* buffer, int capacity) {
  const qsizetype n = text.length() / 2;
  if (n > capacity)
    throw EConvertError(QStringLiteral("十六进制数据太长：%1 个字节，最多 %2 个字节").arg(n).arg(capacity));
  // Check every pair before storing any, so a refused text leaves the buffer as it was.
  for (qsizetype i = 0; i < n; ++i) {
    if (HexDigit(text[2 * i]) < 0 || HexDigit(text[2 * i + 1]) < 0)
      throw EConvertError(
          QStringLiteral("'%1' 不是有效的十六进制数（在 '%2' 中）").arg(text.mid(2 * i, 2), text));
  }
  for (qsizetype i = 0; i < n; ++i)
    buffer[i] = static_cast<unsigned char>(HexDigit(text[2 * i]) * 16 + HexDigit(text[2 * i + 1]));
  return static_cast<int>(n);  // at most capacity
}

// ---- Inventory pages -------------------------------------------------------

// The G2 and 6B inventories take turns: starting one stops the other.
void TForm1::ToggleInventory(QTimer* run, QPushButton* button, QTimer* other, QPushButton* other_button,
                             int first_id, int interval_ms) {
  if (!CheckPortOpen()) return;
  if (other->isActive()) {
    other->stop();
    other_button->setText(kStartCaption);
  }
  FInventoryID = first_id;
  // A zero or negative interval would never start a QTimer; run as fast as allowed instead.
  run->setInterval(std::max(1, interval_ms));
  if (run->isActive())
    run->stop();
  else
    run->start();
  button->setText(run->isActive() ? kStopCaption : kStartCaption);
}

void TForm1::btnG2Click() {
  ToggleInventory(Timer1, ui->btnG2, Timer6B, ui->btn6B, SpinValue(ui->edtG2Begin), SpinValue(ui->edtTimer));
}

void TForm1::btn6BClick() {
  ToggleInventory(Timer6B, ui->btn6B, Timer1, ui->btnG2, SpinValue(ui->edt6BBegin),
                  SpinValue(ui->edt6BInterval));
}

void TForm1::AdvanceInventoryID(int32_t begin, int32_t end) {
  // Computed wide so that an end of INT32_MAX wraps to begin instead of overflowing.
  const int64_t next = int64_t{FInventoryID} + 1;
  FInventoryID = end < next ? begin : static_cast<int32_t>(next);
}

void TForm1::Timer1Timer() {
  int32_t count = 0;
  int32_t byteCount = 0;
  unsigned char records[kLibraryOutBuffer] = {};
  if (QM_G2_Inventory(FInventoryID, 1, 0, 0, &count, &byteCount, records) > 0) {
    // Records are a length byte and that many EPC bytes; a record that
    // would run past the buffer ends the walk at the last whole one.
    int pos = 0;
    for (int32_t i = 0; i < count && pos < kLibraryOutBuffer; ++i) {
      const int length = records[pos];
      if (pos + 1 + length > kLibraryOutBuffer) break;
      MergeG2Tag(FInventoryID, BytesToHex(records + pos + 1, length));
      pos += length + 1;
      QM_Led(FInventoryID, 2, 1, 0, 1, 1);
    }
  } else {
    ui->edtFail->setValue(static_cast<int>(std::min<int64_t>(INT_MAX, int64_t{SpinValue(ui->edtFail)} + 1)));
  }
  AdvanceInventoryID(SpinValue(ui->edtG2Begin), SpinValue(ui->edtG2End));
}

void TForm1::Timer6BTimer() {
  int32_t count = 0;
  unsigned char uids[kLibraryOutBuffer] = {};
  if (QM_6B_MultiInventory(FInventoryID, &count, uids) > 0) {
    const int32_t whole = std::min<int32_t>(count, kLibraryOutBuffer / 8);
    for (int32_t i = 0; i < whole; ++i) Merge6BTag(FInventoryID, BytesToHex(uids + 8 * i, 8));
  }
  AdvanceInventoryID(SpinValue(ui->edt6BBegin), SpinValue(ui->edt6BEnd));
}

void TForm1::MergeTag(TTagListModel* rows, QLabel* total, int32_t readerId, const QString& tag) {
  if (rows->Merge(readerId, tag)) total->setText(QString::number(rows->rowCount()));
}

void TForm1::MergeG2Tag(int32_t readerId, const QString& tag) {
  MergeTag(g2Rows, ui->lbG2Number, readerId, tag);
}

void TForm1::Merge6BTag(int32_t readerId, const QString& tag) {
  MergeTag(b6Rows, ui->lb6BNumber, readerId, tag);
}

void TForm1::Button6Click() {
  g2Rows->Clear();
  ui->lbG2Number->setText(QStringLiteral("0"));
}

void TForm1::Button7Click() {
  b6Rows->Clear();
  ui->lb6BNumber->setText(QStringLiteral("0"));
}

// ---- Tag memory operations ---------------------------------------------------

bool TForm1::HasSelection(QTableView* list) const { return list->selectionModel()->hasSelection(); }

int TForm1::GetSelectedTag(QTableView* list, int32_t& readerId, unsigned char* tag, int capacity) {
  const QModelIndexList selected = list->selectionModel()->selectedRows();
  if (selected.isEmpty()) return -1;
  const QModelIndex row = selected.first();
  readerId = row.siblingAtColumn(0).data().toString().toInt();
  return HexToBytes(row.siblingAtColumn(1).data().toString(), tag, capacity);
}

void TForm1::btnG2ReadClick() {
  if (!CheckPortOpen()) return;
  if (!HasSelection(ui->lstEPC)) ShowMessage(QStringLiteral("请选择一张标签"));
  int32_t dataLength = 0;
  int32_t readerId = 0;
  unsigned char epc[kEpcCapacity] = {};
  const int epcLength = GetSelectedTag(ui->lstEPC, readerId, epc, kEpcCapacity);
  if (epcLength <= 0) return;
  unsigned char data[kLibraryOutBuffer] = {};
  const int32_t result =
      QM_G2_Read(readerId, epcLength, epc, ui->cbG2Block->currentIndex(), SpinValue(ui->edtG2Start),
                 SpinValue(ui->edtG2Nums), SpinValue(ui->edtG2Pwd), &dataLength, data);
  if (result > 0)
    AppendTip(QStringLiteral("读内容成功：") +
              BytesToHex(data, std::clamp<int32_t>(dataLength, 0, kLibraryOutBuffer)));
  else
    AppendTip(QStringLiteral("读内容失败"));
}

void TForm1::btnG2WriteClick() {
  if (!CheckPortOpen()) return;
  if (!HasSelection(ui->lstEPC)) ShowMessage(QStringLiteral("请选择一张标签"));
  int32_t readerId = 0;
  unsigned char epc[kEpcCapacity] = {};
  const int epcLength = GetSelectedTag(ui->lstEPC, readerId, epc, kEpcCapacity);
  if (epcLength <= 0) return;
  unsigned char data[kDataCapacity] = {};
  const int dataLength = HexToBytes(ui->edtG2Write->text().trimmed(), data, kDataCapacity);
  const int32_t result = QM_G2_Write(readerId, epcLength, epc, ui->cbG2Block->currentIndex(),
                                     SpinValue(ui->edtG2Start), SpinValue(ui->edtG2Pwd), dataLength, data);
  if (result > 0) {
    AppendTip(QStringLiteral("写内容成功"));
    QM_Buzzer(FInventoryID, 1, 1, 1);
  } else {
    AppendTip(QStringLiteral("写内容失败"));
  }
}

void TForm1::Button12Click() {
  if (!CheckPortOpen()) return;
  if (!HasSelection(ui->lst6B)) ShowMessage(QStringLiteral("请选择一张标签"));
  int32_t readerId = 0;
  unsigned char uid[kUidCapacity] = {};
  if (GetSelectedTag(ui->lst6B, readerId, uid, kUidCapacity) <= 0) return;
  const int64_t count = int64_t{SpinValue(ui->edtread6BEnd)} - SpinValue(ui->edtread6BStart) + 1;
  // The answer is shown from the data buffer, so a range larger than the
  // buffer is refused rather than read past its end.
  if (count > kDataCapacity) {
    ShowMessage(QStringLiteral("读取的字节数不能超过%1").arg(kDataCapacity));
    return;
  }
  unsigned char data[kLibraryOutBuffer] = {};
  const int32_t result =
      QM_6B_Read(readerId, uid, SpinValue(ui->edtread6BStart), static_cast<int32_t>(count), data);
  if (result > 0)
    AppendTip(QStringLiteral("读卡成功:") + BytesToHex(data, static_cast<int>(count)));
  else
    AppendTip(QStringLiteral("读卡失败"));
}

void TForm1::Button13Click() {
  if (!CheckPortOpen()) return;
  if (!HasSelection(ui->lst6B)) ShowMessage(QStringLiteral("请选择一张标签"));
  unsigned char data[kDataCapacity] = {};
  const int dataLength = HexToBytes(ui->edt6BData->text().trimmed(), data, kDataCapacity);
  int32_t readerId = 0;
  unsigned char uid[kUidCapacity] = {};
  if (GetSelectedTag(ui->lst6B, readerId, uid, kUidCapacity) <= 0) return;
  if (QM_6B_Write(readerId, uid, SpinValue(ui->edtWriteStart), dataLength, data) > 0)
    AppendTip(QStringLiteral("写卡成功:"));
  else
    AppendTip(QStringLiteral("写卡失败"));
}

void TForm1::Button14Click() {
  unsigned char epc[kNewEpcCapacity] = {};
  const int length = HexToBytes(ui->edtNewEPC->text().trimmed(), epc, kNewEpcCapacity);
  if (QM_G2_WriteEPC(0, length, epc, 0) > 0)
    AppendTip(QStringLiteral("写EPC 成功"));
  else
    AppendTip(QStringLiteral("写EPC 失败"));
}

// ---- Reader parameter page -------------------------------------------------

void TForm1::StartCommand() { FCommID = SpinValue(ui->edtCommID); }

bool TForm1::ReadWholeNumber(const QString& text, int32_t& value) const {
  bool ok = false;
  value = text.trimmed().toInt(&ok, 10);
  return ok;
}

void TForm1::ShowSetResult(int32_t result) {
  ShowMessage(result > 0 ? QStringLiteral("成功") : QStringLiteral("失败"));
}

void TForm1::Button3Click() {
  if (!CheckPortOpen()) return;
  StartCommand();
  const int32_t version = QM_GetReaderVersion(FCommID);
  ui->edtVersion->setText(version > 0 ? QStringLiteral("%1.%2").arg(version / 256).arg(version % 256)
                                      : QStringLiteral("Fail"));
}

void TForm1::Button4Click() {
  if (!CheckPortOpen()) return;
  StartCommand();
  const int32_t id = QM_GetReaderID(FCommID);
  ui->edtReaderID->setText(id >= 0 ? QString::number(id) : QStringLiteral("Fail"));
}

void TForm1::Button5Click() {
  if (!CheckPortOpen()) return;
  StartCommand();
  const int32_t power = QM_GetPower(FCommID);
  ui->edtPower->setText(power >= 0 ? QString::number(power) : QStringLiteral("Fail"));
}

void TForm1::btnGetThresholdClick() {
  if (!CheckPortOpen()) return;
  StartCommand();
  const int32_t threshold = QM_GetInventoryThreshold(FCommID);
  ui->edtThreshold->setText(threshold >= 0 ? QString::number(threshold) : QStringLiteral("Fail"));
}

void TForm1::Button8Click() {
  if (!CheckPortOpen()) return;
  StartCommand();
  int32_t id = 0;
  if (!ReadWholeNumber(ui->edtReaderID->text(), id) || id < 0 || id > 254) {
    ShowMessage(QStringLiteral("输入0-254的数字"));
    ui->edtReaderID->setFocus();
    return;
  }
  ShowSetResult(QM_SetReaderID(FCommID, id));
}

void TForm1::Button9Click() {
  if (!CheckPortOpen()) return;
  StartCommand();
  int32_t power = 0;
  if (!ReadWholeNumber(ui->edtPower->text(), power)) {
    ShowMessage(QStringLiteral("输入数字"));
    ui->edtPower->setFocus();
    return;
  }
  const bool hid = ui->rbHID->isChecked();
  const int32_t low = hid ? 1200 : 0;
  const int32_t high = hid ? 2000 : 30;
  if (power < low || power > high) {
    ShowMessage(QStringLiteral("输入%1-%2的数字").arg(low).arg(high));
    ui->edtPower->setFocus();
    return;
  }
  ShowSetResult(QM_SetPower(FCommID, power));
}

void TForm1::Button11Click() {
  if (!CheckPortOpen()) return;
  StartCommand();
  if (ui->cbBaudNew->currentIndex() < 0) throw EDemoError(QStringLiteral("未选择波特率（列表索引 -1 越界）"));
  ShowSetResult(QM_ChangeBaud(FCommID, ui->cbBaudNew->currentText().toInt()));
}

void TForm1::btnSetThresholdClick() {
  if (!CheckPortOpen()) return;
  StartCommand();
  int32_t threshold = 0;
  if (!ReadWholeNumber(ui->edtThreshold->text(), threshold)) {
    ShowMessage(QStringLiteral("输入数字"));
    ui->edtThreshold->setFocus();
    return;
  }
  ShowSetResult(QM_SetInventoryThreshold(FCommID, threshold));
}
