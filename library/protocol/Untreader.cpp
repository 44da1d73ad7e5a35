// Reader parameter commands of both models.
//
// Where an answer carries fewer data bytes than a routine reads (a reader
// that cut its answer short), the routine reports -1: no valid answer. It
// never reads past the data that came.
#include "protocol/Untreader.h"

#include <cstring>

#include "protocol/Commands.h"
#include "protocol/Untfunction.h"

namespace qm900::reader {
namespace {

using namespace commands;

// The open query waits two units for its answer.
constexpr int kOpenQueryUnits = 2;

uint8_t Lo(int32_t v) { return static_cast<uint8_t>(v); }
uint8_t Hi(int32_t v) { return static_cast<uint8_t>(v >> 8); }
int32_t Word(const Reply& r, int at) { return r.data[at] * 256 + r.data[at + 1]; }

// A setting whose answer is not examined: 1 whenever one came.
int32_t Told(Connection& c, uint8_t command, int32_t address, const uint8_t* data, int32_t n) {
  Reply r;
  return Exchange(c, command, address, data, n, r) < 0 ? -1 : 1;
}

// A setting the reader confirms: 1 on status 0, -1 on refusal or no valid
// answer.
int32_t Confirmed(Connection& c, uint8_t command, int32_t address, const uint8_t* data, int32_t n) {
  Reply r;
  if (Exchange(c, command, address, data, n, r) < 0) return -1;
  return r.status != 0 ? -1 : 1;
}

// A query answered by a 16-bit word at the start of the data: 0 on refusal,
// -1 when no valid answer came or it holds no word.
int32_t WordQuery(Connection& c, uint8_t command, int32_t address) {
  Reply r;
  if (Exchange(c, command, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  if (r.length < 2) return -1;
  return Word(r, 0);
}

}  // namespace

int BaudIndex(int32_t baud) {
  for (int i = 0; i < static_cast<int>(sizeof kBaudTable / sizeof kBaudTable[0]); ++i) {
    if (kBaudTable[i] == baud) return i;
  }
  return 3;
}

int32_t SerialChangeBaud(Connection& c, int32_t address, int32_t baud) {
  const uint8_t data[1] = {static_cast<uint8_t>(BaudIndex(baud))};
  return Told(c, kSerialBaud, address, data, 1);
}

int32_t SerialSetReaderID(Connection& c, int32_t address, int32_t id) {
  const uint8_t data[1] = {Lo(id)};
  return Told(c, kSerialSetId, address, data, 1);
}

int32_t SerialGetReaderID(Connection& c, int32_t address) {
  Reply r;
  if (Exchange(c, kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  return r.address;
}

int32_t SerialGetReaderVersion(Connection& c, int32_t address) { return WordQuery(c, kReaderInfo, address); }

int32_t SerialGetPower(Connection& c, int32_t address) {
  Reply r;
  if (Exchange(c, kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return 0;
  if (r.length < 7) return -1;
  return r.data[6];
}

int32_t SerialSetPower(Connection& c, int32_t address, int32_t power) {
  const uint8_t data[1] = {Lo(power)};
  Reply r;
  if (Exchange(c, kSerialSetPower, address, data, 1, r) < 0) return -1;
  return r.status != 0 ? -2 : 1;
}

int32_t SerialGetWorkMode(Connection& c, int32_t address, uint8_t* record) {
  Reply r;
  if (Exchange(c, kSerialGetWorkMode, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0 || r.length < 6) return -1;
  std::memcpy(record, r.data, 6);
  return 1;
}

int32_t SerialSetWorkMode(Connection& c, int32_t address, const uint8_t* record) {
  // Only the first two bytes of the record go out; the rest of the request is 0.
  const uint8_t data[6] = {record[0], record[1], 0, 0, 0, 0};
  return Confirmed(c, kSerialSetWorkMode, address, data, 6);
}

int32_t HidSetReaderID(Connection& c, int32_t address, int32_t id) {
  // The reader reads only the ID from the first two bytes; the other two are
  // sent as 0.
  const uint8_t data[4] = {Hi(id), Lo(id), 0, 0};
  return Told(c, kHidSetId, address, data, 4);
}

int32_t HidGetReaderID(Connection& c, int32_t address) { return WordQuery(c, kHidGetId, address); }

int32_t HidGetReaderVersion(Connection& c, int32_t address) { return WordQuery(c, kHidVersion, address); }

int32_t HidGetReaderSerial(Connection& c, int32_t address, uint8_t* serial) {
  Reply r;
  if (Exchange(c, kHidSerial, address, nullptr, 0, r) < 0) return -1;
  if (r.status == 0 && r.length > 0) std::memcpy(serial, r.data, static_cast<size_t>(r.length));
  return r.length;
}

int32_t HidGetReaderNo(Connection& c, int32_t address, uint8_t* number) {
  Reply r;
  if (Exchange(c, kReaderInfo, address, nullptr, 0, r) < 0) return -1;
  if (r.status == 0) {
    if (r.length < 3) return -1;
    *number = r.data[2];
  }
  return r.length;
}

int32_t HidBuzzer(Connection& c, int32_t address, int32_t v1, int32_t v2, int32_t v3) {
  const uint8_t data[3] = {Lo(v1), Lo(v2), Lo(v3)};
  return Confirmed(c, kHidBuzzer, address, data, 3);
}

int32_t HidLed(Connection& c, int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5) {
  const uint8_t data[5] = {Lo(v1), Lo(v2), Lo(v3), Lo(v4), Lo(v5)};
  return Confirmed(c, kHidLed, address, data, 5);
}

int32_t HidSetPower(Connection& c, int32_t address, int32_t power) {
  const uint8_t data[3] = {kSubPower, Hi(power), Lo(power)};
  return Confirmed(c, kHidSettings, address, data, 3);
}

int32_t HidSetInventoryThreshold(Connection& c, int32_t address, int32_t threshold) {
  const uint8_t data[3] = {kSubThreshold, Hi(threshold), Lo(threshold)};
  if (Confirmed(c, kHidSettings, address, data, 3) != 1) return -1;
  c.threshold = threshold;  // kept as passed, not cut to 16 bits
  return 1;
}

int32_t HidGetInventoryThreshold(Connection& c, int32_t address) {
  const uint8_t data[1] = {kSubThreshold};
  Reply r;
  if (Exchange(c, kHidSettings, address, data, 1, r) < 0) return -1;
  if (r.status != 0 || r.length < 3) return -1;
  const int32_t threshold = Word(r, 1);
  c.threshold = threshold;
  return threshold;
}

int32_t HidQueryThreshold(Connection& c) {
  // The frame's length field holds its whole length, 7, where a request
  // built by SendCommand would hold 5; the reader answers it all the same.
  // It goes out as it is.
  static const uint8_t kQuery[7] = {0x00, 0x07, 0x00, 0x00, kHidSettings, kSubThreshold, 0xFD};
  c.outcome.Reset();
  if (SendFrame(c, kQuery, sizeof kQuery) <= 0) return -1;
  uint8_t rx[kBufSize];
  const int32_t received = ReceiveFrame(c, 0, rx, kBufSize, kOpenQueryUnits);
  if (received <= 0) return -1;
  Reply r;
  // Parsed as a HID frame whatever the record's mode.
  const int32_t m = ParseFrameIn(kModeHid, &r.address, &r.command, &r.status, received, rx, r.data, kBufSize);
  if (m < 0) {
    c.outcome.fault = Fault::kMalformed;
    return -1;
  }
  c.outcome.status = r.status;
  if (r.status != 0) return 0;
  if (m < 3) {
    c.outcome.fault = Fault::kMalformed;
    return -1;  // too short to hold the threshold
  }
  return r.data[1] * 256 + r.data[2];
}

}  // namespace qm900::reader
