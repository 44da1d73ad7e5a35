// Shared pieces of the qm900 tool.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "qm900.h"

namespace cli {

int Address(const GlobalOptions& g) {
  if (g.address >= 0) return g.address;
  return g.hid ? 0 : 255;
}

bool OpenReader(const GlobalOptions& g) {
  if (g.hid) {
    if (QM_USBHIDInitial() == 1) return true;
    std::fprintf(stderr,
                 "qm900: no USB HID reader found (VID 0471, PID 124A); is it plugged in, "
                 "or is qm900-sim --hid running?\n");
    return false;
  }
  if (QM_ComInitial(g.com, g.baud) == 1) return true;
  std::fprintf(stderr,
               "qm900: cannot open COM%d at %d baud (no such port, held by another program, "
               "or rate refused); see 'qm900 ports'\n",
               g.com, g.baud);
  return false;
}

void CloseReader(const GlobalOptions& g) {
  if (g.hid) {
    QM_USBHIDFree();
  } else {
    QM_ComFree();
  }
}

std::string Describe(int32_t result) {
  char buf[96];
  if (result == -1) return "no valid answer from the reader (-1)";
  if (result == -254) return "not available on this reader model (-254)";
  if (result == -2) return "the reader refused (-2)";
  if (result == -5) return "tag below the inventory threshold (-5)";
  if (result < 0 && result > -256) {
    std::snprintf(buf, sizeof buf, "the reader refused with status 0x%02X (%d)", -result, result);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "result %d", result);
  return buf;
}

int Fail(const std::string& what, int32_t result) {
  std::fprintf(stderr, "qm900: %s failed: %s\n", what.c_str(), Describe(result).c_str());
  return 1;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qm900: %s (see --help)\n", message.c_str());
  return 2;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) return false;
  *out = std::move(bytes);
  return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

bool ParseInt(const std::string& text, long long lo, long long hi, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool HasHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

}  // namespace cli
