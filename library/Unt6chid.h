// The RF-module tunnel of the USB HID model (command 0xF7): module frames and
// the HID-model Gen2 operations and power query. Arguments as at the exports;
// the read, write, erase, kill and lock write the tag's EPC back into `epc`,
// never more than epc_len bytes.
#pragma once
#include <cstdint>

namespace qm900::module {

int32_t Inventory(int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                  int32_t* byte_count, uint8_t* records);
int32_t Read(int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank, int32_t start,
             int32_t count, int32_t password, int32_t* data_len, uint8_t* data);
int32_t Write(int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank, int32_t start,
              int32_t password, int32_t data_len, const uint8_t* data);
int32_t WriteEPC(int32_t address, int32_t epc_len, uint8_t* epc, int32_t password);
int32_t KillTag(int32_t address, int32_t epc_len, uint8_t* epc, int32_t kill_password);
int32_t SetProtected(int32_t address, int32_t epc_len, uint8_t* epc, int32_t target,
                     int32_t action, int32_t password);
int32_t Erase(int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank, int32_t start,
              int32_t count, int32_t password);
int32_t SetReadProtectedWithEPC(int32_t address, int32_t epc_len, uint8_t* epc,
                                int32_t password);
int32_t SetEASAlert(int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                    int32_t flag);
int32_t TestEASAlert(int32_t address, uint8_t* data);
int32_t LockUser(int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                 int32_t block);
int32_t GetPower(int32_t address);

}  // namespace qm900::module
