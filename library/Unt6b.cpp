// Placeholder for the ISO 18000-6B commands; replaced when that family lands.
#include "Unt6b.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace qm900::iso6b {

// Answers each 6B command with -1 at once, sending nothing and leaving the caller's output
// arguments as they were.
int32_t SingleInventory(int32_t address, uint8_t* uid) {
  return -1;
}

int32_t MultiInventory(int32_t address, int32_t* count, uint8_t* uids) {
  return -1;
}

int32_t Read(int32_t address, const uint8_t* uid, int32_t start, int32_t length, uint8_t* data) {
  return -1;
}

int32_t Write(int32_t address, const uint8_t* uid, int32_t start, int32_t data_len,               const uint8_t* data) {
  return -1;
}

// *value is not written, so after the -1 it must not be read as a lock state.
int32_t TestLock(int32_t address, const uint8_t* uid, int32_t byte_address, int32_t* value) {
  return -1;
}

int32_t Lock(int32_t address, const uint8_t* uid, int32_t byte_address) {
  return -1;
}


}  // namespace qm900::iso6b
