// ISO 18000-6B tag commands of the serial models (commands 0x50 to 0x55).
//
// Every routine is one exchange. The reader's answer is untrusted: where it
// carries fewer data bytes than a routine reads, the routine reports -1 (no
// valid answer) and copies nothing; no routine reads past the data that came.
#include "protocol/Unt6b.h"

#include <cstring>

#include "protocol/Commands.h"
#include "protocol/Untfunction.h"

namespace qm900::iso6b {
namespace {

using namespace commands;

// The reader's parameter block for a multiple inventory; the reader expects
// exactly these bytes, nothing in it is the caller's to choose.
constexpr uint8_t kMultiInventoryBlock[11] = {0x01, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};

// The success range of the multiple inventory; the reader gives the four
// values meanings of its own, the library treats them alike.
constexpr uint8_t kMultiFirst = 0x15;
constexpr uint8_t kMultiLast = 0x18;

int32_t Refused(const Reply& r) { return -static_cast<int32_t>(r.status); }

// Byte address first, then the UID: the head of every tag-addressed request.
void PutHead(uint8_t* request, int32_t byte_address, const uint8_t* uid) {
  request[0] = static_cast<uint8_t>(byte_address);
  std::memcpy(request + 1, uid, kUidSize);
}

}  // namespace

int32_t SingleInventory(Connection& c, int32_t address, uint8_t* uid) {
  Reply r;
  if (Exchange(c, kSingleInventory, address, nullptr, 0, r) < 0) return -1;
  if (r.status != 0) return Refused(r);
  if (r.length < kUidSize) return -1;
  std::memcpy(uid, r.data, kUidSize);
  return 1;
}

int32_t MultiInventory(Connection& c, int32_t address, int32_t* count, uint8_t* uids) {
  Reply r;
  if (Exchange(c, kMultiInventory, address, kMultiInventoryBlock, sizeof kMultiInventoryBlock, r) < 0) {
    return -1;
  }
  if (r.status < kMultiFirst || r.status > kMultiLast) return Refused(r);
  if (r.length < 1) return -1;
  // A count byte may claim more records than the answer carries: only the
  // records present are delivered, and the count says how many those are.
  const int32_t present = (r.length - 1) / kUidSize;
  const int32_t n = r.data[0] < present ? r.data[0] : present;
  *count = n;
  if (n > 0) std::memcpy(uids, r.data + 1, static_cast<size_t>(n) * kUidSize);
  return 1;
}

int32_t Read(Connection& c, int32_t address, const uint8_t* uid, int32_t start, int32_t length, uint8_t* data,
             int32_t* got) {
  uint8_t request[2 + kUidSize];
  PutHead(request, start, uid);
  request[1 + kUidSize] = static_cast<uint8_t>(length);
  Reply r;
  if (Exchange(c, kRead, address, request, sizeof request, r) < 0) return -1;
  if (r.status != 0) return Refused(r);
  // Every data byte the reader sent, whatever length was asked for (a serial
  // answer holds 249 at most).
  if (r.length > 0) std::memcpy(data, r.data, static_cast<size_t>(r.length));
  if (got != nullptr) *got = r.length;
  return 1;
}

int32_t Write(Connection& c, int32_t address, const uint8_t* uid, int32_t start, int32_t data_len,
              const uint8_t* data) {
  // More than one frame can carry, or a negative count: refused unsent.
  if (data_len < 0 || data_len > kMaxWrite) return RefuseRequest(c);
  uint8_t request[1 + kUidSize + kMaxWrite];
  PutHead(request, start, uid);
  if (data_len > 0) std::memcpy(request + 1 + kUidSize, data, static_cast<size_t>(data_len));
  Reply r;
  if (Exchange(c, kWrite, address, request, 1 + kUidSize + data_len, r) < 0) return -1;
  return r.status != 0 ? Refused(r) : 1;
}

int32_t TestLock(Connection& c, int32_t address, const uint8_t* uid, int32_t byte_address, int32_t* value) {
  uint8_t request[1 + kUidSize];
  PutHead(request, byte_address, uid);
  Reply r;
  if (Exchange(c, kTestLock, address, request, sizeof request, r) < 0) return -1;
  if (r.status != 0) return Refused(r);
  if (r.length < 1) return -1;
  *value = r.data[0];
  return 1;
}

int32_t Lock(Connection& c, int32_t address, const uint8_t* uid, int32_t byte_address) {
  uint8_t request[1 + kUidSize];
  PutHead(request, byte_address, uid);
  Reply r;
  if (Exchange(c, kLock, address, request, sizeof request, r) < 0) return -1;
  return r.status != 0 ? Refused(r) : 1;
}

}  // namespace qm900::iso6b
