// Shared pieces of the qm900 command-line tool: global options, opening the
// reader through the public interface, result descriptions, hex parsing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct GlobalOptions {
  int com = 1;
  int baud = 19200;
  int address = -1;  // -1: the model's usual address (255 serial, 0 HID)
  bool hid = false;
  bool json = false;
};

// The reader address a command goes to.
int Address(const GlobalOptions& g);

// Opens the reader the options name; prints why not and returns false.
bool OpenReader(const GlobalOptions& g);
void CloseReader(const GlobalOptions& g);

// What a library result means, for messages ("no answer from the reader").
std::string Describe(int32_t result);
// Prints "qm900: WHAT failed: <meaning>" to stderr and returns exit status 1.
int Fail(const std::string& what, int32_t result);
// Prints a usage error to stderr and returns exit status 2.
int UsageError(const std::string& message);

// Hex text (spaces allowed, even number of digits) to bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out);
std::string ToHex(const uint8_t* p, size_t n);
// Decimal or 0x-prefixed integer within [lo, hi].
bool ParseInt(const std::string& text, long long lo, long long hi, long long* out);
bool HasHelp(const std::vector<std::string>& args);

// Subcommands. args[0] is the subcommand's own name.
int RunGen2Command(const GlobalOptions& g, const std::vector<std::string>& args);
int Run6BCommand(const GlobalOptions& g, const std::vector<std::string>& args);

}  // namespace cli

// DES commands need no reader.
int RunDesCommand(const std::vector<std::string>& args);
