// Reader parameter commands of both models.
//
// Where an answer carries fewer data bytes than a routine reads (a reader
// that cut its answer short), the routine reports -1: no valid answer. It
// never reads past the data that came.
#include "Untreader.h"

#include <cstring>

#include "Untfunction.h"

namespace qm900::reader {
namespace {

constexpr uint8_t kReaderInfo = 0x21;
constexpr uint8_t kSerialSetId = 0x24;
constexpr uint8_t kSerialBaud = 0x28;
constexpr uint8_t kSerialSetPower = 0x2F;
constexpr uint8_t kSerialSetWorkMode = 0x35;
constexpr uint8_t kSerialGetWorkMode = 0x36;
constexpr uint8_t kHidSetId = 0x02;
constexpr uint8_t kHidGetId = 0x03;
constexpr uint8_t kHidVersion = 0x04;
constexpr uint8_t kHidSerial = 0x05;
constexpr uint8_t kHidBuzzer = 0x06;
constexpr uint8_t kHidLed = 0x07;
constexpr uint8_t kHidSettings = 0xF8;
constexpr uint8_t kSubPower = 0x01;
constexpr uint8_t kSubThreshold = 0x02;

constexpr int32_t kBaudTable[7] = {9600, 19200, 38400, 0, 0, 57600, 115200};

uint8_t Lo(int32_t v) { return static_cast<uint8_t>(v); }
uint8_t Hi(int32_t v) { return static_cast<uint8_t>(v >> 8); }
int32_t Word(const Reply& r, int at) { return r.data[at] * 256 + r.data[at + 1]; }

}  // namespace

int BaudIndex(int32_t baud) {
  for (int i = 0; i < 7; ++i) {
    if (kBaudTable[i] == baud) return i;
  }
  return 3;
}

int32_t SerialChangeBaud(int32_t address, int32_t baud) {
  const uint8_t data[1] = {static_cast<uint8_t>(BaudIndex(baud))};
  Reply r;
  if (Exchange(kSerialBaud, address, data, 1, r) < 0) return -1;
  return 1;  // the reader's status is not examined
}

int32_t SerialSetReaderID(int32_t address, int32_t id) {
  const uint8_t data[1] = {Lo(id)};
  Reply r;
  if (Exchange(kSerialSetId, address, data, 1, r) < 0) return -1;
  return 1;  // the reader's status is not examined
}

int32_t SerialGetReaderID(int32_t address) {
  Reply r;
  if (Exchange(kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  return r.address;
}

int32_t SerialGetReaderVersion(int32_t address) {
  Reply r;
  if (Exchange(kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  if (r.length < 2) return -1;
  return Word(r, 0);
}

int32_t SerialGetPower(int32_t address) {
  Reply r;
  if (Exchange(kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  if (r.length < 7) return -1;
  return r.data[6];
}

int32_t SerialSetPower(int32_t address, int32_t power) {
  const uint8_t data[1] = {Lo(power)};
  Reply r;
  if (Exchange(kSerialSetPower, address, data, 1, r) < 0) return -1;
  return r.status != 0 ? -2 : 1;
}

int32_t SerialGetWorkMode(int32_t address, uint8_t* record) {
  Reply r;
  if (Exchange(kSerialGetWorkMode, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0 || r.length < 6) return -1;
  std::memcpy(record, r.data, 6);
  return 1;
}

int32_t SerialSetWorkMode(int32_t address, const uint8_t* record) {
  // Only the first two bytes of the record go out; the rest of the request is 0.
  const uint8_t data[6] = {record[0], record[1], 0, 0, 0, 0};
  Reply r;
  if (Exchange(kSerialSetWorkMode, address, data, 6, r) < 0) return -1;
  return r.status != 0 ? -1 : 1;
}

int32_t HidSetReaderID(int32_t address, int32_t id) {
  // The reader reads only the ID from the first two bytes; the other two are
  // sent as 0.
  const uint8_t data[4] = {Hi(id), Lo(id), 0, 0};
  Reply r;
  if (Exchange(kHidSetId, address, data, 4, r) < 0) return -1;
  return 1;  // the reader's status is not examined
}

int32_t HidGetReaderID(int32_t address) {
  Reply r;
  if (Exchange(kHidGetId, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  if (r.length < 2) return -1;
  return Word(r, 0);
}

int32_t HidGetReaderVersion(int32_t address) {
  Reply r;
  if (Exchange(kHidVersion, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  if (r.length < 2) return -1;
  return Word(r, 0);
}

int32_t HidGetReaderSerial(int32_t address, uint8_t* serial) {
  Reply r;
  if (Exchange(kHidSerial, address, nullptr, 0, r) < 0) return -1;
  if (r.status == 0 && r.length > 0) std::memcpy(serial, r.data, static_cast<size_t>(r.length));
  return r.length;
}

int32_t HidGetReaderNo(int32_t address, uint8_t* number) {
  Reply r;
  if (Exchange(kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status == 0) {
    if (r.length < 3) return -1;
    *number = r.data[2];
  }
  return r.length;
}

int32_t HidBuzzer(int32_t address, int32_t v1, int32_t v2, int32_t v3) {
  const uint8_t data[3] = {Lo(v1), Lo(v2), Lo(v3)};
  Reply r;
  if (Exchange(kHidBuzzer, address, data, 3, r) < 0) return -1;
  return r.status != 0 ? -1 : 1;
}

int32_t HidLed(int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5) {
  const uint8_t data[5] = {Lo(v1), Lo(v2), Lo(v3), Lo(v4), Lo(v5)};
  Reply r;
  if (Exchange(kHidLed, address, data, 5, r) < 0) return -1;
  return r.status != 0 ? -1 : 1;
}

int32_t HidSetPower(int32_t address, int32_t power) {
  const uint8_t data[3] = {kSubPower, Hi(power), Lo(power)};
  Reply r;
  if (Exchange(kHidSettings, address, data, 3, r) < 0) return -1;
  return r.status != 0 ? -1 : 1;
}

int32_t HidSetInventoryThreshold(int32_t address, int32_t threshold) {
  const uint8_t data[3] = {kSubThreshold, Hi(threshold), Lo(threshold)};
  Reply r;
  if (Exchange(kHidSettings, address, data, 3, r) < 0) return -1;
  if (r.status != 0) return -1;
  State().threshold = threshold;  // kept as passed, not cut to 16 bits
  return 1;
}

int32_t HidGetInventoryThreshold(int32_t address) {
  const uint8_t data[1] = {kSubThreshold};
  Reply r;
  if (Exchange(kHidSettings, address, data, 1, r) < 0) return -1;
  if (r.status != 0 || r.length < 3) return -1;
  const int32_t threshold = Word(r, 1);
  State().threshold = threshold;
  return threshold;
}

}  // namespace qm900::reader
