// The text form of an EPC filter, as the qm900 tool (--filter) and
// qm900-gateway (filter = "...") both take it: HEX[/MASK], where an odd
// number of digits ends in a half byte. Header-only; the library itself
// takes the bytes (qm_watch_options' epc_prefix and epc_mask).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm900::epc_filter {

// Hex digits to bytes; an odd count leaves the last byte's low half 0.
inline bool Nibbles(const std::string& digits, std::vector<uint8_t>* out) {
  out->assign((digits.size() + 1) / 2, 0);
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    (*out)[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
  return true;
}

// The mask of `mask_digits` (as many digits as the prefix has), or, when
// empty, every bit of the prefix's `prefix_digits` digits (a half byte's
// low half not counting).
inline bool Mask(const std::string& mask_digits, size_t prefix_digits, std::vector<uint8_t>* mask,
                 std::string* why) {
  if (mask_digits.empty()) {
    mask->assign((prefix_digits + 1) / 2, 0xFF);
    if (prefix_digits % 2 != 0) mask->back() = 0xF0;
    return true;
  }
  if (mask_digits.size() != prefix_digits) {
    *why = "the mask must have as many hex digits as the prefix (" + std::to_string(prefix_digits) + ")";
    return false;
  }
  if (!Nibbles(mask_digits, mask)) {
    *why = "the mask is not hex digits";
    return false;
  }
  return true;
}

// HEX[/MASK]: the EPC must start with HEX, in the bits MASK sets. HEX is 1
// to 2 * `max_bytes` hex digits; MASK, when given, has as many digits as
// HEX; without it every bit of HEX counts. False with `why` set otherwise.
inline bool Parse(const std::string& text, size_t max_bytes, std::vector<uint8_t>* prefix,
                  std::vector<uint8_t>* mask, std::string* why) {
  const size_t slash = text.find('/');
  const std::string hex = text.substr(0, slash);
  if (hex.empty() || hex.size() > 2 * max_bytes) {
    *why = "the prefix must be 1 to " + std::to_string(2 * max_bytes) + " hex digits";
    return false;
  }
  if (!Nibbles(hex, prefix)) {
    *why = "the prefix is not hex digits";
    return false;
  }
  if (slash != std::string::npos && slash + 1 == text.size()) {
    *why = "the mask after '/' is empty";
    return false;
  }
  return Mask(slash == std::string::npos ? std::string() : text.substr(slash + 1), hex.size(), mask, why);
}

}  // namespace qm900::epc_filter
