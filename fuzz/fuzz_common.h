// Small helpers shared by the harnesses: reading the fuzzer's bytes as a
// stream of choices, and framing bytes so mutations get past the checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return at_ >= n_; }
  uint8_t Byte() { return at_ < n_ ? p_[at_++] : 0; }
  Bytes Take(size_t k) {
    k = k < n_ - at_ ? k : n_ - at_;
    Bytes b(p_ + at_, p_ + at_ + k);
    at_ += k;
    return b;
  }
  Bytes Rest() { return Take(n_ - at_); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// A serial answer whose length byte and CRC are right, around `body`
// (address, command, status, data).
inline Bytes SerialFrame(const Bytes& body) {
  Bytes f;
  f.push_back(static_cast<uint8_t>(body.size() + 2));
  f.insert(f.end(), body.begin(), body.end());
  uint16_t crc = 0xFFFF;
  for (uint8_t b : f) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// A HID answer whose XOR is right, around `body` (length, address, command,
// status, data).
inline Bytes HidFrame(Bytes body) {
  uint8_t x = 0;
  for (uint8_t b : body) x ^= b;
  body.push_back(x);
  return body;
}

}  // namespace fuzz
