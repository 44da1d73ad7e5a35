// Small helpers shared by the harnesses: reading the fuzzer's bytes as a
// stream of choices, and framing bytes so mutations get past the checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_serial.h"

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
inline Bytes SerialFrame(const Bytes& body) { return fake::SerialFrame(body); }

// A HID answer whose XOR is right, around `body` (length, address, command,
// status, data).
inline Bytes HidFrame(Bytes body) {
  uint8_t x = 0;
  for (uint8_t b : body) x ^= b;
  body.push_back(x);
  return body;
}

}  // namespace fuzz
