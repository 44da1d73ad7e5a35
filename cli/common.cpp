// Shared pieces of the qm900 tool.
#include <cctype>
#include <cstdio>

#include "cli.h"
#include "qm900.h"

namespace cli {

CLI::App* Commands::Add(CLI::App* parent, const std::string& name, const std::string& about,
                        Action action) {
  CLI::App* sub = (parent != nullptr ? parent : &root_)->add_subcommand(name, about);
  if (action) {
    actions_[sub] = std::move(action);
  } else {
    sub->require_subcommand(1);
  }
  return sub;
}

const Action* Commands::Chosen() const {
  const CLI::App* app = &root_;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  const auto it = actions_.find(app);
  return it == actions_.end() ? nullptr : &it->second;
}

bool ParseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
  size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    at = 2;
    base = 16;
  }
  if (at >= text.size()) return false;
  uint64_t v = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    unsigned d;
    if (std::isdigit(c)) {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

CLI::Validator Number(uint64_t lo, uint64_t hi) {
  const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& text) -> std::string {
        uint64_t v = 0;
        if (!ParseNumber(text, lo, hi, &v)) {
          return "'" + text + "' is not a number in " + range + " (decimal, or hex as 0x...)";
        }
        text = std::to_string(v);
        return {};
      },
      range);
}

CLI::Validator Choice(const std::vector<std::string>& names) {
  std::string desc;
  for (const std::string& n : names) desc += (desc.empty() ? "" : "|") + n;
  desc += "|0.." + std::to_string(names.size() - 1);
  return CLI::Validator(
      [names, desc](std::string& text) -> std::string {
        for (size_t i = 0; i < names.size(); ++i) {
          if (text == names[i]) {
            text = std::to_string(i);
            return {};
          }
        }
        uint64_t v = 0;
        if (!ParseNumber(text, 0, names.size() - 1, &v)) return "'" + text + "' is none of " + desc;
        text = std::to_string(v);
        return {};
      },
      desc);
}

CLI::Validator HexBytes(size_t min, size_t max, bool words) {
  const std::string desc = std::to_string(min) + ".." + std::to_string(max) + " bytes of hex" +
                           (words ? ", whole words" : "");
  return CLI::Validator(
      [min, max, words, desc](std::string& text) -> std::string {
        std::vector<uint8_t> bytes;
        if (!ParseHex(text, &bytes) || bytes.size() < min || bytes.size() > max ||
            (words && bytes.size() % 2 != 0)) {
          return "'" + text + "' is not " + desc;
        }
        return {};
      },
      "HEX");
}

bool ParsePassword(const std::string& text, uint32_t* out) {
  const size_t at = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  const std::string digits = text.substr(at);
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const unsigned char u = static_cast<unsigned char>(c);
    const int d = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

CLI::Validator Password() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint32_t v = 0;
        if (!ParsePassword(text, &v)) return "'" + text + "' is not a password (1 to 8 hex digits)";
        return {};
      },
      "HEX");
}

int Address(const GlobalOptions& g) {
  if (g.address >= 0) return g.address;
  return g.hid ? 0 : 255;
}

bool OpenReader(const GlobalOptions& g, bool quiet) {
  if (g.hid) {
    if (QM_USBHIDInitial() == 1) return true;
    if (!quiet) {
      std::fprintf(stderr,
                   "qm900: no USB HID reader found (VID 0471, PID 124A); is it plugged in, "
                   "or is qm900-sim --hid running?\n");
    }
    return false;
  }
  if (QM_ComInitial(g.com, g.baud) == 1) return true;
  if (!quiet) {
    std::fprintf(stderr,
                 "qm900: cannot open COM%d at %d baud (no such port, held by another program, "
                 "or rate refused); see 'qm900 ports'\n",
                 g.com, g.baud);
  }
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
  return kExitFailed;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qm900: %s (see --help)\n", message.c_str());
  return kExitUsage;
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

}  // namespace cli
