// ISO 18000-6B tag commands of the serial models (commands 0x50 to 0x55).
#pragma once
#include <cstdint>

#include "protocol/Connection.h"

namespace qm900::iso6b {

int32_t SingleInventory(Connection& c, int32_t address, uint8_t* uid);
int32_t MultiInventory(Connection& c, int32_t address, int32_t* count, uint8_t* uids);
// `got`, when given, receives the number of data bytes written.
int32_t Read(Connection& c, int32_t address, const uint8_t* uid, int32_t start, int32_t length, uint8_t* data,
             int32_t* got = nullptr);
// The most data bytes one write carries.
constexpr int32_t kMaxWrite = kMaxSerialRequestData - 1 - kUidSize;
static_assert(kMaxWrite == QM_6B_WRITE_MAX, "qm900_reader.h states how much one 6B write carries");
int32_t Write(Connection& c, int32_t address, const uint8_t* uid, int32_t start, int32_t data_len,
              const uint8_t* data);
int32_t TestLock(Connection& c, int32_t address, const uint8_t* uid, int32_t byte_address, int32_t* value);
int32_t Lock(Connection& c, int32_t address, const uint8_t* uid, int32_t byte_address);

}  // namespace qm900::iso6b
