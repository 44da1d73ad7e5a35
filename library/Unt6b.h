// ISO 18000-6B tag commands of the serial models (commands 0x50 to 0x55).
#pragma once
#include <cstdint>

namespace qm900::iso6b {

int32_t SingleInventory(int32_t address, uint8_t* uid);
int32_t MultiInventory(int32_t address, int32_t* count, uint8_t* uids);
int32_t Read(int32_t address, const uint8_t* uid, int32_t start, int32_t length, uint8_t* data);
int32_t Write(int32_t address, const uint8_t* uid, int32_t start, int32_t data_len,
              const uint8_t* data);
int32_t TestLock(int32_t address, const uint8_t* uid, int32_t byte_address, int32_t* value);
int32_t Lock(int32_t address, const uint8_t* uid, int32_t byte_address);

}  // namespace qm900::iso6b
