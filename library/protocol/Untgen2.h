// Gen2 tag commands of the serial models (commands 0x01 to 0x0E). Arguments
// as at the exports, but for start and count, which are words; each routine
// is one exchange.
#pragma once
#include <cstdint>

#include "protocol/Connection.h"

namespace qm900::gen2 {

int32_t Inventory(Connection& c, int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                  int32_t* byte_count, uint8_t* records);
int32_t WriteEPC(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password);
int32_t KillTag(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t kill_password);
int32_t SetProtected(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t target,
                     int32_t action, int32_t password);
int32_t SetReadProtectedWithEPC(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc,
                                int32_t password);
int32_t SetReadProtected(Connection& c, int32_t address, int32_t password);
int32_t SetUnlockReadProtected(Connection& c, int32_t address, int32_t password);
int32_t TestReadProtected(Connection& c, int32_t address, int32_t* value);
int32_t SetEASAlert(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password,
                    int32_t flag);
// `length`, when given, receives the number of bytes written to data.
int32_t TestEASAlert(Connection& c, int32_t address, uint8_t* data, int32_t* length = nullptr);
int32_t LockUser(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t password,
                 int32_t block);

// Read, write and erase take the start word and the word count as they
// travel; a write's data length is in bytes.
int32_t ReadWords(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank,
                  uint8_t start_word, uint8_t word_count, int32_t password, int32_t* data_len, uint8_t* data);
int32_t WriteWords(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank,
                   uint8_t start_word, int32_t password, int32_t data_len, const uint8_t* data);
int32_t EraseWords(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, int32_t bank,
                   uint8_t start_word, uint8_t word_count, int32_t password);

}  // namespace qm900::gen2
