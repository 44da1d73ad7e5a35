// The RF-module tunnel of the USB HID model (command 0xF7): module frames and
// the HID-model Gen2 operations and power query. Arguments as at the exports
// (but for start and count, which are words); the read, write, erase, kill
// and lock write the tag's EPC back into `epc`, never more than epc_len bytes.
#pragma once
#include <cstdint>

#include "protocol/Connection.h"

namespace qm900::module {

// One tag as the module's poll reports it.
struct TagRead {
  int32_t level = 0;
  int32_t epc_len = 0;  // 0..255
  uint8_t epc[255] = {};
};

// One poll: the payload length PL (> 0) with `tag` filled, or the result the
// inventory export reports (-5 below the threshold, -2, -code, ...).
int32_t InventoryTag(Connection& c, int32_t address, TagRead* tag);
// Read, write and erase with start and count in words, as they travel.
int32_t ReadWords(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                  uint8_t start_word, uint8_t word_count, int32_t password, int32_t* data_len, uint8_t* data);
int32_t WriteWords(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                   uint8_t start_word, int32_t password, int32_t data_len, const uint8_t* data);
int32_t EraseWords(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                   uint8_t start_word, uint8_t word_count, int32_t password);

int32_t Inventory(Connection& c, int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                  int32_t* byte_count, uint8_t* records);
int32_t WriteEPC(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password);
int32_t KillTag(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t kill_password);
int32_t SetProtected(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t target,
                     int32_t action, int32_t password);
int32_t SetReadProtectedWithEPC(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc,
                                int32_t password);
int32_t SetEASAlert(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                    int32_t flag);
int32_t TestEASAlert(Connection& c, int32_t address, uint8_t* data, int32_t* length = nullptr);
int32_t LockUser(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                 int32_t block);
int32_t GetPower(Connection& c, int32_t address);

// ---- Internal routines (unit-tested) ---------------------------------------

// BB, type 00, command, payload length (2 bytes, high first), payload,
// checksum (low 8 bits of command + length bytes + payload), 7E. Returns the
// frame length 7 + payload_len, or -1 when payload_len is outside 0..255 or
// the frame would not fit `room` bytes.
int32_t BuildModuleFrame(uint8_t command, int32_t payload_len, const uint8_t* payload, uint8_t* frame,
                         int32_t room);

// Splits an answer: returns its payload length PL with the command, the
// error code (the last payload byte of an error answer, command 0xFF; else
// 0) and the PL payload bytes stored (payload: kModuleAnswerRoom bytes). -1
// with nothing stored when the answer is longer than kModuleAnswerMax, does
// not start with 0xBB, or holds fewer payload bytes than its length field
// announces. Type, checksum and end byte are not examined.
int32_t ParseModuleFrame(int32_t answer_len, const uint8_t* answer, uint8_t* command, uint8_t* error,
                         uint8_t* payload);

// Sends a module frame (at most kModuleRequestRoom bytes) through the tunnel
// and joins the answer's chunks into `answer` (kModuleAnswerRoom bytes) over
// up to three receives of `units` x 200 ms, ending early on a chunk whose
// last byte is 0x7E. Returns what the last receive that passed the XOR test
// brought: 1 a chunk was joined, 0 a frame of another command, else its
// nonzero status byte as a signed 8-bit number; -1 when the send failed or
// no receive got that far. An answer longer than the buffer is cut at
// kModuleAnswerRoom bytes (and so fails ParseModuleFrame).
int32_t ModuleExchange(Connection& c, int32_t address, int32_t frame_len, const uint8_t* frame,
                       int32_t* answer_len, uint8_t* answer, int32_t units);

// Selection of the tag an operation acts on: the EPC as a mask over EPC
// memory from bit 32 (0x0C), then "select before every operation" (0x12).
// 1 on success, the exchange's result when 0 or less, -2 for an answer to
// another command, -code for an error answer (-1 for code 0). An EPC longer
// than kMaxSelectEpc (or a negative length) is refused with -1, nothing sent.
int32_t SetSelectParam(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc);
int32_t SetSelectMode(Connection& c, int32_t address);

// The 3-byte payload of the Gen2 Lock command for one target (0 kill
// password .. 4 user memory) and the low two bits of `action`; 00 00 00 for
// any other target.
void LockPayload(int32_t target, int32_t action, uint8_t out[3]);

}  // namespace qm900::module
