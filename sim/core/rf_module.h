// The RF module of the HID-model reader, behind the tunnel command 0xF7: it
// speaks module frames (BB, type, command, 2-byte payload length, payload,
// checksum, 7E) and runs Gen2 operations on the same tag model as the serial
// reader. The reader forwards its answers in pieces, one HID frame each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hid_reader.h"
#include "wire.h"

namespace sim {

// Error codes of the module's error answers (command 0xFF, code as the last
// payload byte).
constexpr uint8_t kModuleNoTag = 0x09;          // no tag in the field, or none matches the selection
constexpr uint8_t kModuleWrongPassword = 0x0A;  // access or kill password refused
constexpr uint8_t kModuleLocked = 0x0B;         // memory, password or user block locked
constexpr uint8_t kModuleOverrun = 0x0C;        // address range past the end of the bank
constexpr uint8_t kModuleBadParameter = 0x0D;   // malformed payload, no such bank, read too long
constexpr uint8_t kModuleUnknownCommand = 0x0E;

// A read answers at most this many words: with the longest EPC its answer
// still fits the three pieces a host joins.
constexpr uint32_t kModuleMaxReadWords = 32;
// The reader forwards the module's answer in pieces of at most this many
// bytes (its receive buffer), each as the data of one HID frame.
constexpr size_t kModulePieceSize = 64;

// Selection modes (command 0x12).
constexpr uint8_t kSelectAlways = 0x00;   // every operation, the poll included
constexpr uint8_t kSelectNone = 0x01;     // no selection: the first tag in the field
constexpr uint8_t kSelectNotPoll = 0x02;  // every operation but the poll

struct RfModuleState {
  // Select parameters (command 0x0C): bank, bit pointer, mask.
  bool select_set = false;
  uint8_t select_bank = 1;
  uint32_t select_pointer = 0;  // in bits
  uint32_t select_bits = 0;
  Bytes select_mask;
  uint8_t select_mode = kSelectNone;
  // The poll answers one tag and moves on, so that polling walks the field.
  size_t poll_cursor = 0;
};

struct ModuleFrame {
  uint8_t type = 0;
  uint8_t command = 0;
  Bytes payload;
};

// A whole module frame with its checksum and end byte.
Bytes BuildModuleFrame(uint8_t type, uint8_t command, const Bytes& payload);
// A request frame as the module checks it: header, payload length against
// the frame's size, checksum and end byte. False when any is wrong.
bool ParseModuleRequest(const Bytes& frame, ModuleFrame* out);

// The module's answer to one request frame (empty: the module ignores it).
Bytes ModuleAnswer(HidReader& h, const ModuleFrame& r);

// Cuts an answer into the pieces the reader forwards. A piece never ends on
// a 0x7E byte unless that is the answer's end byte: a host takes a piece
// ending in 0x7E for the last one.
std::vector<Bytes> SplitForTunnel(const Bytes& answer);

}  // namespace sim
