// untMain - the QMDemo main window TForm1: connection panel, inventory pages,
// tag memory operations and the reader parameter page.
#ifndef UNTMAIN_H
#define UNTMAIN_H

#include <QAbstractTableModel>
#include <QHash>
#include <QMessageBox>
#include <QPair>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <stdexcept>
#include <vector>

class QLabel;
class QTableView;
class QPushButton;
class QTimer;

namespace Ui {
class TForm1;
}

// Raised by a handler to end it; the window's general error report shows it.
class EDemoError : public std::runtime_error {
 public:
  explicit EDemoError(const QString& message) : std::runtime_error(message.toStdString()), Message(message) {}
  QString Message;
};

// A text that cannot become the bytes a handler needs.
class EConvertError : public EDemoError {
 public:
  using EDemoError::EDemoError;
};

// Rows of an inventory list: reader ID, tag text, sighting count, in order of
// first sighting. An index from (reader ID, tag text) to the row makes a merge
// independent of the number of rows.
class TTagListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  TTagListModel(const QString& tagCaption, QObject* parent);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Counts a sighting; true when it made a new row.
  bool Merge(int32_t readerId, const QString& tag);
  void Clear();

 private:
  struct Row {
    QString reader;
    QString tag;
    qint64 count;
  };
  QStringList captions;
  std::vector<Row> rows;
  QHash<QPair<int32_t, QString>, int> index;
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Byte buffers handed to the library. The capacities are what the window
  // accepts as input; outputs the library fills get the 1024 bytes its header
  // promises to stay within, whatever the reader answers.
  static constexpr int kEpcCapacity = 101;
  static constexpr int kUidCapacity = 11;
  static constexpr int kDataCapacity = 1001;
  static constexpr int kNewEpcCapacity = 101;
  static constexpr int kLibraryOutBuffer = 1024;

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Event handlers, named after the controls they serve.
  void FormCreate();
  void rbHIDClick();
  void btnOpenClick();
  void btnCloseClick();
  void btnG2Click();
  void btn6BClick();
  void Timer1Timer();
  void Timer6BTimer();
  void Button6Click();
  void Button7Click();
  void btnG2ReadClick();
  void btnG2WriteClick();
  void Button12Click();
  void Button13Click();
  void Button14Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button8Click();
  void Button9Click();
  void Button11Click();
  void btnGetThresholdClick();
  void btnSetThresholdClick();

  bool CheckPortOpen();
  void ToggleInventory(QTimer* run, QPushButton* button, QTimer* other, QPushButton* other_button,
                       int first_id, int interval_ms);
  static QString BytesToHex(const unsigned char* bytes, int count);
  // Stores text.length() / 2 bytes (a last odd character is ignored).
  // Throws EConvertError for a pair that is not hexadecimal or for a text
  // that needs more than `capacity` bytes; nothing is written then.
  static int HexToBytes(const QString& text, unsigned char* buffer, int capacity);
  void MergeG2Tag(int32_t readerId, const QString& tag);
  void Merge6BTag(int32_t readerId, const QString& tag);
  // Number of tag bytes of the selected row, or -1 when no row is selected.
  int GetSelectedTag(QTableView* list, int32_t& readerId, unsigned char* tag, int capacity);

  bool FUseHID = false;
  int32_t FCommID = 0;
  int32_t FInventoryID = 0;

 protected:
  // Every message box of the window goes through here, so tests can take
  // them instead of leaving a modal box open.
  virtual void ShowMessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text);

 private:
  void ShowMessage(const QString& text);
  void ShowErrorReport(const QString& text);
  template <typename Handler>
  void Guarded(Handler handler);
  void Connect();
  void MergeTag(TTagListModel* rows, QLabel* total, int32_t readerId, const QString& tag);
  bool HasSelection(QTableView* list) const;
  void AdvanceInventoryID(int32_t begin, int32_t end);
  void StartCommand();
  bool ReadWholeNumber(const QString& text, int32_t& value) const;
  void ShowSetResult(int32_t result);
  void AppendTip(const QString& line);

  Ui::TForm1* ui;
  QTimer* Timer1;
  QTimer* Timer6B;
  TTagListModel* g2Rows;
  TTagListModel* b6Rows;
};

#endif  // UNTMAIN_H
