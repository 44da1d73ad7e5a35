// Placeholder for the Gen2 serial commands; replaced when that family lands.
#include "Untgen2.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace qm900::gen2 {

// Answers each Gen2 command of the serial models with -1 at once: nothing is sent, no output
// argument is written and the connection state is not touched.
int32_t Inventory(int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,                   int32_t* byte_count, uint8_t* records) {
  return -1;
}

// After the -1, *data_len and data still hold what the caller put there, so neither may be taken
// for tag data. epc is const here, while the HID model's Read takes a writable one and puts the
// tag's EPC back into it.
int32_t Read(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank, int32_t start,              int32_t count, int32_t password, int32_t* data_len, uint8_t* data) {
  return -1;
}

int32_t Write(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank, int32_t start,               int32_t password, int32_t data_len, const uint8_t* data) {
  return -1;
}

int32_t WriteEPC(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password) {
  return -1;
}

int32_t KillTag(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t kill_password) {
  return -1;
}

int32_t SetProtected(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t target,                      int32_t action, int32_t password) {
  return -1;
}

int32_t Erase(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank, int32_t start,               int32_t count, int32_t password) {
  return -1;
}

int32_t SetReadProtectedWithEPC(int32_t address, int32_t epc_len, const uint8_t* epc,                                 int32_t password) {
  return -1;
}

// Takes no EPC, unlike SetReadProtectedWithEPC, so the call cannot name the tag it is meant for.
int32_t SetReadProtected(int32_t address, int32_t password) {
  return -1;
}

int32_t SetUnlockReadProtected(int32_t address, int32_t password) {
  return -1;
}

// *value keeps its earlier content, so the return value has to be checked before it is read.
int32_t TestReadProtected(int32_t address, int32_t* value) {
  return -1;
}

int32_t SetEASAlert(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password,                     int32_t flag) {
  return -1;
}

int32_t TestEASAlert(int32_t address, uint8_t* data) {
  return -1;
}

int32_t LockUser(int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password,                  int32_t block) {
  return -1;
}


}  // namespace qm900::gen2
