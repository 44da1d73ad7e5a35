// The reader's side of the wire: checksums, frame assembly and answers.
// Written apart from the library's own frame code on purpose, so that a
// fault on one side shows up as a disagreement with the other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// CRC-16/MCRF4XX, table-driven (the library computes it bit by bit).
uint16_t Crc16(const uint8_t* p, size_t n);

// One request as a reader sees it.
struct Request {
  uint8_t address = 0;     // serial: one byte
  uint16_t address16 = 0;  // HID: two bytes
  uint8_t command = 0;
  Bytes data;
};

// Collects serial request frames from a byte stream. Bytes that cannot
// start a frame (a length byte under 4) are skipped, and so is a frame whose
// CRC fails - a real reader stays silent on line noise.
class SerialAssembler {
 public:
  // Appends bytes; returns every request completed by them.
  std::vector<Request> Feed(const uint8_t* p, size_t n);
  void Clear() { pending_.clear(); }
  size_t Pending() const { return pending_.size(); }
  size_t rejected = 0;  // frames dropped for a bad CRC

 private:
  Bytes pending_;
};

// A serial answer frame: length, address, command, status, data, CRC (LSB first).
Bytes SerialAnswer(uint8_t address, uint8_t command, uint8_t status, const Bytes& data);

// A HID answer frame: length (big-endian, bytes after the field), address
// (big-endian), command, status, data, XOR.
Bytes HidAnswer(uint16_t address, uint8_t command, uint8_t status, const Bytes& data);

// Parses a HID request frame (length, address, command, data, XOR); false
// when it is too short or its XOR fails.
bool ParseHidRequest(const Bytes& frame, Request& out);

// Cuts a message into 65-byte reports (ID 0, chunk length, 63 bytes): every
// report but the last carries 63 bytes, the last fewer (possibly none).
std::vector<Bytes> ToReports(const Bytes& message);

std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

}  // namespace sim
