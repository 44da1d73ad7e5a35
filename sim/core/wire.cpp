// The reader's side of the wire.
#include "wire.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim {
namespace {

std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

}  // namespace

uint16_t Crc16(const uint8_t* p, size_t n) {
  static const std::array<uint16_t, 256> table = MakeCrcTable();
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
  return crc;
}

std::vector<Request> SerialAssembler::Feed(const uint8_t* p, size_t n) {
  pending_.insert(pending_.end(), p, p + n);
  std::vector<Request> out;
  size_t at = 0;
  while (at < pending_.size()) {
    const size_t len = pending_[at];
    if (len < 4) {  // cannot be a request: resynchronise on the next byte
      ++at;
      continue;
    }
    if (pending_.size() - at < len + 1) break;  // wait for the rest
    const uint8_t* f = pending_.data() + at;
    if (Crc16(f, len + 1) != 0) {
      ++rejected;
      ++at;
      continue;
    }
    Request r;
    r.address = f[1];
    r.address16 = f[1];
    r.command = f[2];
    r.data.assign(f + 3, f + len - 1);
    out.push_back(std::move(r));
    at += len + 1;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

Bytes SerialAnswer(uint8_t address, uint8_t command, uint8_t status, const Bytes& data) {
  Bytes f;
  f.reserve(data.size() + 6);
  f.push_back(static_cast<uint8_t>(data.size() + 5));
  f.push_back(address);
  f.push_back(command);
  f.push_back(status);
  f.insert(f.end(), data.begin(), data.end());
  const uint16_t crc = Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

Bytes HidAnswer(uint16_t address, uint8_t command, uint8_t status, const Bytes& data) {
  Bytes f;
  const size_t follow = data.size() + 5;  // address, command, status, data, XOR
  f.push_back(static_cast<uint8_t>(follow >> 8));
  f.push_back(static_cast<uint8_t>(follow));
  f.push_back(static_cast<uint8_t>(address >> 8));
  f.push_back(static_cast<uint8_t>(address));
  f.push_back(command);
  f.push_back(status);
  f.insert(f.end(), data.begin(), data.end());
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}

bool ParseHidRequest(const Bytes& frame, Request& out) {
  if (frame.size() < 6) return false;
  uint8_t x = 0;
  for (uint8_t b : frame) x ^= b;
  if (x != 0) return false;
  out.address16 = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
  out.address = frame[3];
  out.command = frame[4];
  out.data.assign(frame.begin() + 5, frame.end() - 1);
  return true;
}

std::vector<Bytes> ToReports(const Bytes& message) {
  std::vector<Bytes> reports;
  size_t at = 0;
  for (;;) {
    const size_t chunk = std::min<size_t>(63, message.size() - at);
    Bytes r(65, 0);
    r[1] = static_cast<uint8_t>(chunk);
    std::copy(message.begin() + static_cast<std::ptrdiff_t>(at),
              message.begin() + static_cast<std::ptrdiff_t>(at + chunk), r.begin() + 2);
    reports.push_back(std::move(r));
    at += chunk;
    if (chunk < 63) break;
  }
  return reports;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

}  // namespace sim
