// Shared pieces of the qm900 command-line tool: the command skeleton every
// command is built on, global options, opening the reader through the public
// interface, result descriptions, number and hex parsing.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the reader or the port failed
constexpr int kExitUsage = 2;

struct GlobalOptions {
  int com = 1;
  int baud = 19200;
  int address = -1;  // -1: the model's usual address (255 serial, 0 HID)
  bool hid = false;
  bool json = false;
};

// What a command does once its arguments parsed; returns the exit status.
using Action = std::function<int()>;

// The one skeleton of every command: a CLI11 subcommand whose options and
// positionals are bound to the command's own state (captured by its action),
// and the action that runs when the command line chose it. Commands with
// subcommands of their own (6b, protect, eas, ports) add those under theirs.
class Commands {
 public:
  Commands(CLI::App& root, GlobalOptions& global) : root_(root), global_(global) {}

  // Adds command `name` under `parent` (the root when null). An empty action
  // makes a command that only groups subcommands: one of them is required.
  CLI::App* Add(CLI::App* parent, const std::string& name, const std::string& about,
                Action action);

  // The action of the deepest command the parsed line chose, or null.
  const Action* Chosen() const;

  CLI::App& root() { return root_; }
  const GlobalOptions& global() const { return global_; }

 private:
  CLI::App& root_;
  GlobalOptions& global_;
  std::map<const CLI::App*, Action> actions_;
};

// Each file adds its commands.
void AddReaderCommands(Commands& c);
void AddGen2Commands(Commands& c);
void Add6BCommands(Commands& c);
void AddCipherCommands(Commands& c);
void AddPortCommands(Commands& c);
void AddDoctorCommands(Commands& c);

// Unsigned number in decimal, or hexadecimal written 0x...: no sign, no
// spaces, no octal. The transform checks it against [lo, hi] and hands CLI11
// its plain decimal form.
bool ParseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out);
CLI::Validator Number(uint64_t lo, uint64_t hi);
// A name out of `names` or its index (a number as above), handed on as the
// index in decimal.
CLI::Validator Choice(const std::vector<std::string>& names);
// Hex bytes: `min`..`max` of them, and whole 2-byte words when `words`.
CLI::Validator HexBytes(size_t min, size_t max, bool words);
// A 32-bit password in hex (1..8 digits, 0x allowed), no sign.
bool ParsePassword(const std::string& text, uint32_t* out);
CLI::Validator Password();

// The reader address a command goes to.
int Address(const GlobalOptions& g);

// Opens the reader the options name; unless `quiet`, prints why not. False
// when it cannot be opened.
bool OpenReader(const GlobalOptions& g, bool quiet = false);
void CloseReader(const GlobalOptions& g);

// What a library result means, for messages ("no answer from the reader").
std::string Describe(int32_t result);
// Prints "qm900: WHAT failed: <meaning>" to stderr and returns kExitFailed.
int Fail(const std::string& what, int32_t result);
// Prints a usage error to stderr and returns kExitUsage.
int UsageError(const std::string& message);

// Hex text (spaces, ':' and '-' between digits allowed, even number of
// digits) to bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out);
std::string ToHex(const uint8_t* p, size_t n);

}  // namespace cli
