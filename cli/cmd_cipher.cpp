// qm900 des | des3 | des3-cbc: one 8-byte block through the cipher exports.
// They need no reader.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "qm900.h"

namespace cli {
namespace {

// Runs one 8-byte block through DES or two-key Triple-DES and prints the result as hex. The three
// commands share one argument struct and one function, RunCipher, where the command's name selects
// both the key length and the library call. Hex values are checked there by Block rather than by
// CLI11, so that the messages name the command and the option.
struct CipherArgs {
  bool encrypt = false;
  bool decrypt = false;
  std::string key, in, iv;
};

// Returns the usage status so that RunCipher can return it directly; Block drops it and returns
// false instead.
int CipherError(const std::string& cmd, const std::string& message) {
  std::fprintf(stderr, "qm900 %s: %s\n", cmd.c_str(), message.c_str());
  std::fprintf(stderr, "run 'qm900 %s --help' for usage\n", cmd.c_str());
  return kExitUsage;
}

// `text` as exactly `bytes` bytes; on failure, says why on stderr.
bool Block(const std::string& cmd, const char* option, const std::string& text, size_t bytes,
           std::vector<uint8_t>* out) {
  // Stricter than ParseHex, which would accept spaces, ':' and '-' between digits.
  for (char c : text) {
    // The cast matters: isxdigit is undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      CipherError(cmd, std::string(option) + ": not hexadecimal: '" + text + "'");
      return false;
    }
  }
  if (text.size() % 2 != 0) {
    CipherError(cmd,
                std::string(option) + ": odd number of hex digits (" + std::to_string(text.size()) + ")");
    return false;
  }
  // Coming after the odd-length test, this makes the halved count in the message exact: 32 digits
  // for a DES key are reported as 16 bytes.
  if (text.size() != 2 * bytes) {
    CipherError(cmd, std::string(option) + " must be " + std::to_string(bytes) + " bytes (" +
                         std::to_string(2 * bytes) + " hex digits) for " + cmd + ", got " +
                         std::to_string(text.size() / 2) + " bytes");
    return false;
  }
  return ParseHex(text, out);
}

int RunCipher(const std::string& cmd, const CipherArgs& a) {
  // Both flags together are already refused by the parser, so only the lack of both is left to
  // catch.
  if (!a.encrypt && !a.decrypt) return CipherError(cmd, "one of --encrypt or --decrypt is required");
  const bool single = cmd == "des";
  std::vector<uint8_t> key, in, iv(8, 0);
  // Stops at the first bad option, so one run reports one error. Without --iv the vector keeps its
  // initial zeros.
  if (!Block(cmd, "--key", a.key, single ? 8 : 16, &key) || !Block(cmd, "--in", a.in, 8, &in) ||
      (!a.iv.empty() && !Block(cmd, "--iv", a.iv, 8, &iv))) {
    return kExitUsage;
  }
  // The flags exclude each other, so testing one settles it: 0 encrypts, 1 decrypts.
  const int32_t direction = a.decrypt ? 1 : 0;
  unsigned char out[8];
  if (single) {
    DES(direction, key.data(), in.data(), out);
  } else if (cmd == "des3-cbc") {
    DES3_CBC(direction, key.data(), in.data(), out, iv.data());
  } else {
    DES3(direction, key.data(), in.data(), out);
  }
  std::printf("%s\n", ToHex(out, sizeof out).c_str());
  return kExitOk;
}

// `name` must be one that RunCipher knows: other than "des" and "des3-cbc", it is run as plain
// DES3.
void AddCipher(Commands& c, const std::string& name, const char* about, const char* key_help) {
  auto a = std::make_shared<CipherArgs>();
  CLI::App* cmd = c.Add(nullptr, name, about, [name, a] { return RunCipher(name, *a); });
  cmd->group("Ciphers (no reader needed)");
  Commands::NoReader(cmd);
  cmd->footer(
      "Keys, blocks and IVs are hexadecimal; key parity bits are ignored. The\n"
      "output block is printed as upper-case hexadecimal.");
  CLI::Option* enc = cmd->add_flag("--encrypt", a->encrypt, "encrypt the block");
  CLI::Option* dec = cmd->add_flag("--decrypt", a->decrypt, "decrypt the block");
  enc->excludes(dec);
  cmd->add_option("--key", a->key, key_help)->required()->type_name("HEX");
  cmd->add_option("--in", a->in, "the 8-byte block")->required()->type_name("HEX16");
  if (name == "des3-cbc") {
    cmd->add_option("--iv", a->iv, "the 8-byte initial vector (default zeros)")->type_name("HEX16");
  }
}

}  // namespace

void AddCipherCommands(Commands& c) {
  AddCipher(c, "des", "one block of DES (8-byte key)", "the 8-byte key (16 hex digits)");
  AddCipher(c, "des3", "one block of two-key Triple-DES EDE (16-byte key: K1 then K2)",
            "the 16-byte key (32 hex digits)");
  AddCipher(c, "des3-cbc", "one block of two-key Triple-DES CBC", "the 16-byte key (32 hex digits)");
}

}  // namespace cli
