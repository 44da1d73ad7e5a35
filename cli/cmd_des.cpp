// `qm900 des|des3|des3-cbc`: one 8-byte block through the DES exports.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qm900.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

void PrintDesUsage(std::FILE* to) {
  std::fputs(
      "usage: qm900 des      --encrypt|--decrypt --key HEX16 --in HEX16\n"
      "       qm900 des3     --encrypt|--decrypt --key HEX32 --in HEX16\n"
      "       qm900 des3-cbc --encrypt|--decrypt --key HEX32 --in HEX16 [--iv HEX16]\n"
      "\n"
      "One 8-byte block of DES (8-byte key), two-key Triple-DES EDE (16-byte key:\n"
      "K1 then K2), or two-key Triple-DES CBC on one block (IV defaults to zeros).\n"
      "Keys, blocks and IVs are hexadecimal; key parity bits are ignored.\n"
      "The output block is printed as upper-case hexadecimal.\n",
      to);
}

// Returns 0 to 15, or -1 for a character that is no hex digit; both 'b' and 'B' give 11.
// ParseHexArg rules out the -1 before it combines digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses `text` into exactly `bytes` bytes; on failure, says why on stderr.
bool ParseHexArg(const std::string& cmd, const char* option, const std::string& text,
                 size_t bytes, std::vector<unsigned char>& out) {
  // All checks come before `out` is touched, so a failed parse leaves the caller's vector
  // unchanged.
  for (char c : text) {
    if (HexDigit(c) < 0) {
      std::fprintf(stderr, "qm900 %s: %s: not hexadecimal: '%s'\n", cmd.c_str(), option,
                   text.c_str());
      return false;
    }
  }
  if (text.size() % 2 != 0) {
    std::fprintf(stderr, "qm900 %s: %s: odd number of hex digits (%zu)\n", cmd.c_str(), option,
                 text.size());
    return false;
  }
  if (text.size() != 2 * bytes) {
    std::fprintf(stderr, "qm900 %s: %s must be %zu bytes (%zu hex digits) for %s, got %zu bytes\n",
                 cmd.c_str(), option, bytes, 2 * bytes, cmd.c_str(), text.size() / 2);
    return false;
  }
  out.clear();
  // Two digits make one byte, high half first: "4f" gives 4 << 4 | 15, which is 79. The parity
  // check above keeps text[i + 1] in range.
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1])));
  }
  return true;
}

int UsageError(const std::string& cmd, const std::string& message) {
  std::fprintf(stderr, "qm900 %s: %s\n", cmd.c_str(), message.c_str());
  std::fprintf(stderr, "run 'qm900 %s --help' for usage\n", cmd.c_str());
  return kExitUsage;
}

}  // namespace

// args[0] is the command name and the options follow it in any order. The return value is the exit
// status. Arguments are collected first, then checked for presence, then decoded, and the cipher
// runs last.
int RunDesCommand(const std::vector<std::string>& args) {
  // An empty list is treated as "des", which then ends in the error for a missing direction.
  const std::string cmd = args.empty() ? std::string("des") : args[0];
  const bool single = cmd == "des";
  const bool cbc = cmd == "des3-cbc";
  if (!single && !cbc && cmd != "des3") {
    return UsageError(cmd, "unknown command (expected des, des3 or des3-cbc)");
  }

  int direction = -1;  // 0 encrypt, 1 decrypt
  std::string keyHex, inHex, ivHex;
  bool haveKey = false, haveIn = false, haveIv = false;
  // Arguments are taken left to right and the first error ends the run, so --help works unless a
  // faulty argument stands before it.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      PrintDesUsage(stdout);
      return kExitOk;
    }
    if (a == "--encrypt" || a == "--decrypt") {
      const int d = a == "--encrypt" ? 0 : 1;
      // Repeating the same direction is accepted; just a contradiction is an error.
      if (direction >= 0 && direction != d) {
        return UsageError(cmd, "--encrypt and --decrypt exclude each other");
      }
      direction = d;
      continue;
    }
    // The branches below only choose where the value goes and which flag marks it as given. The
    // shared code after them takes the value, so a new option needs one more branch.
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (a == "--key") {
      target = &keyHex;
      seen = &haveKey;
    } else if (a == "--in") {
      target = &inHex;
      seen = &haveIn;
    } else if (a == "--iv") {
      if (!cbc) return UsageError(cmd, "--iv applies to des3-cbc only");
      target = &ivHex;
      seen = &haveIv;
    } else {
      return UsageError(cmd, "unknown argument '" + a + "'");
    }
    // The next argument is taken as the value whatever it looks like. In `des --key --in 0011` the
    // key text becomes "--in", and 0011 is then an unknown argument.
    if (i + 1 >= args.size()) return UsageError(cmd, a + " needs a hexadecimal value");
    // A separate flag, not an empty string, marks an option as given. An empty --key therefore
    // counts as present and fails later on its length, with 0 bytes.
    if (*seen) return UsageError(cmd, a + " given twice");
    *target = args[++i];
    *seen = true;
  }

  if (direction < 0) return UsageError(cmd, "one of --encrypt or --decrypt is required");
  if (!haveKey) return UsageError(cmd, "--key is missing");
  if (!haveIn) return UsageError(cmd, "--in is missing");

  std::vector<unsigned char> key, in, iv(8, 0);
  // The first failure stops the chain with its message already printed. With no --iv given, `iv`
  // keeps its eight zeros.
  if (!ParseHexArg(cmd, "--key", keyHex, single ? 8 : 16, key) ||
      !ParseHexArg(cmd, "--in", inHex, 8, in) ||
      (haveIv && !ParseHexArg(cmd, "--iv", ivHex, 8, iv))) {
    return kExitUsage;
  }

  unsigned char out[8];
  if (single) {
    DES(direction, key.data(), in.data(), out);
  } else if (cbc) {
    DES3_CBC(direction, key.data(), in.data(), out, iv.data());
  } else {
    DES3(direction, key.data(), in.data(), out);
  }
  // Each byte prints as two digits, so 0x0A comes out as 0A and the line is 16 characters long.
  for (unsigned char b : out) std::printf("%02X", b);
  std::printf("\n");
  return kExitOk;
}
