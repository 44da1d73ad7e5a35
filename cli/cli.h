// Shared pieces of the qm900 command-line tool: the command skeleton every
// command is built on, global options, opening the reader as a handle of the
// public interface (qm900_reader.h), failure messages, number and hex
// parsing, time stamps.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qm900_reader.h"

namespace cli {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the reader or the port failed
constexpr int kExitUsage = 2;

struct GlobalOptions {
  std::string device;  // --device URI; empty: the one --com/--baud or --hid name
  int com = 0;         // 0: not given (COM1)
  int baud = 0;        // 0: not given (QM_BAUD_DEFAULT)
  int address = -1;    // -1: the model's usual address (255 serial, 0 HID)
  bool hid = false;
  bool json = false;
};

// The URI of the reader the options name: --device as given, "hid:" for
// --hid, else "com:N?baud=B".
std::string DeviceUri(const GlobalOptions& g);
// Whether the options name the USB HID model (known before opening: the
// URI's scheme says it).
bool IsHid(const GlobalOptions& g);
bool IsHidUri(const std::string& uri);
// The reader address a command goes to (QM_ADDRESS_DEFAULT unless --address).
int32_t Address(const GlobalOptions& g);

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
  // Every command takes --device URI (as the root does), so it may follow
  // the command's name too.
  CLI::App* Add(CLI::App* parent, const std::string& name, const std::string& about, Action action);
  // For a command that needs no reader: takes --device away again.
  static void NoReader(CLI::App* cmd);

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
void AddWatchCommand(Commands& c);
void Add6BCommands(Commands& c);
void AddCipherCommands(Commands& c);
void AddPortCommands(Commands& c);
void AddDoctorCommands(Commands& c);
void AddEpcCommands(Commands& c);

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
// A reader URI for --device (the library parses it when opening).
CLI::Validator DeviceValidator();
// A 32-bit password in hex (1..8 digits, 0x allowed), no sign.
bool ParsePassword(const std::string& text, uint32_t* out);
CLI::Validator Password();

// The reader the options name, opened as a handle and closed when this
// goes out of scope.
class Reader {
 public:
  // Opens it; unless `quiet`, says on stderr why it cannot be opened.
  explicit Reader(const GlobalOptions& g, bool quiet = false);
  ~Reader() { Close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  // The exit status a command returns when the open failed: kExitUsage for a
  // malformed URI or options that contradict each other, else kExitFailed.
  int failure() const { return failure_; }
  qm_reader* get() const { return handle_; }
  int32_t address() const { return address_; }
  bool hid() const { return hid_; }
  // The handle's URI (canonical, the rate it now runs at), or what was asked
  // for while closed.
  std::string uri() const;

  void Close();
  // Opens again after Close (a watch whose reader went away).
  bool Reopen(bool quiet);

 private:
  bool Open(bool quiet);

  std::string uri_;
  qm_reader* handle_ = nullptr;
  int32_t address_ = QM_ADDRESS_DEFAULT;
  bool hid_ = false;
  int failure_ = kExitFailed;
};

// Why opening `uri` failed with `code`, as one or two lines for stderr
// (without the "qm900: " prefix): the library's reason, and for a refused
// ~/.qm900, a stale emulator link or a foreign COM link what is wrong and
// how to fix it.
std::string ExplainOpenFailure(const std::string& uri, int code);

// Whether a result means the reader did not answer usefully (nothing, a
// spoilt or cut answer, the device gone), as opposed to an answer that
// refused.
bool Silent(int code);
// What a failed call's code says, naming who failed: a reader's refusal
// ("the reader refused with status 0xFD, its own code") or the library's own
// result ("no answer from the reader within the time-out (library error -8)").
std::string Explain(int code);
// Prints "qm900: WHAT failed: <Explain>" to stderr, then `on_refusal` when
// the reader refused, and returns kExitFailed; for values the library
// refused unsent (QM_E_ARG) it says so and returns kExitUsage.
int Fail(const std::string& what, int code, const std::string& on_refusal = {});
// Prints a usage error to stderr and returns kExitUsage.
int UsageError(const std::string& message);

// write-epc's write of `epc` for `command` (which the messages name): the
// exactly-one-tag guard (unless `force`), the write (to the tag `current`
// names, else the one the reader picks), and the read-back with the old and
// the new EPC shown. Returns the exit status.
int WriteNewEpc(Reader& r, const std::string& command, const std::vector<uint8_t>& epc,
                const std::vector<uint8_t>& current, uint32_t password, bool force);

// A wall-clock time in microseconds since 1970 as ISO 8601 UTC with
// milliseconds: "2024-05-01T12:34:56.789Z".
std::string IsoTime(int64_t us);
// Now, in microseconds since 1970 UTC.
int64_t NowUs();

// Hex text (spaces, ':' and '-' between digits allowed, even number of
// digits) to bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out);
std::string ToHex(const uint8_t* p, size_t n);

}  // namespace cli
