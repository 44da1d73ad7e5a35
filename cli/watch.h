// Continuous reading from the command line: `watch` and `inventory --watch`
// run the library's watch engine (qm_watch_start) on the reader's handle;
// this holds what both share: the options about outages, the output with its
// live statistics line, the event lines in each format, and the runner that
// waits for Ctrl-C, a time limit or giving up.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "cli.h"

namespace cli {

struct WatchOptions {
  long long seconds = 0;           // stop after this many seconds; 0: no limit
  long long give_up = -1;          // seconds offline before exiting; 0: never,
                                   // -1: 10 s, or never with reconnect
  bool reconnect = false;          // keep going through outages, however long
  long long offline_hold_ms = -1;  // -1: the engine's default
};

// Adds --give-up, --reconnect and --offline-hold; `implies` is appended to
// their help ("(implies --watch)" on the inventories).
void AddWatchOptions(CLI::App* cmd, WatchOptions* w, const std::string& implies = "");
// True when an option that implies --watch was given.
bool ImpliesWatch(const WatchOptions& w);
// The give-up time in seconds the options mean; 0: never.
long long GiveUpSeconds(const WatchOptions& w);

// stdout and stderr of a watch. Every line is written and flushed at once
// (a program reading the pipe sees each event as it happens). When stdout
// and stderr are both a terminal, a statistics line is kept at the bottom of
// the terminal on stderr, rewritten in place with '\r'; any other line first
// clears it. Never written to a pipe or file. Safe from any thread.
class Console {
 public:
  Console();
  bool live() const { return live_; }
  void Out(const std::string& line);     // a line on stdout ('\n' added)
  void Notice(const std::string& text);  // "qm900: TEXT" on stderr
  void Status(const std::string& text);  // the live line (ignored unless live())
  void ClearStatus();

 private:
  void ClearLocked();
  void DrawLocked();
  std::mutex m_;
  bool live_ = false;
  std::string status_;
  size_t shown_ = 0;  // characters of the live line on the terminal now
  std::chrono::steady_clock::time_point drawn_{};
};

// Output formats of the watch's event lines.
enum class Format { kTable, kJson, kCsv };

// How events are written: the reader's name in the lines, and whether
// several reader addresses are watched (the tag events then name the
// address as NAME#ADDRESS), whether stats lines carry their figures (CSV
// adds their columns to the header only then), and whether tag events carry
// their GS1 tag data (--decode; CSV adds its columns last).
struct EventStyle {
  Format format = Format::kTable;
  std::string reader;
  bool several_addresses = false;
  bool stats = false;
  bool decode = false;  // --decode: each tag event's Pure Identity URI and GS1 key
};

const char* EventName(int kind);
// "not-read", "reader-offline", "stop", "removed" ("" for none).
const char* DepartReasonName(int reason);
// The header line of the format ("" for JSON).
std::string EventHeader(const EventStyle& s);
// One event as a line of the format, without its newline.
std::string EventLine(const EventStyle& s, const qm_event& e);
// A CSV field, quoted when it must be.
std::string CsvField(const std::string& text);

// Runs the watch engine on `reader` with `options` until SIGINT/SIGTERM, the
// time limit, or (without reconnect) the give-up time after the reader went
// offline, `w`'s --offline-hold applied to `options`. `on_event` receives
// every event on the engine's thread, the final departures included;
// outages are said on stderr. When `live_stats` is set,
// stats events also redraw the console's live line. Returns kExitOk when
// stopped by the operator or the limit, kExitFailed after giving up, or the
// failure of qm_watch_start.
int RunEngineWatch(Reader& reader, const qm_watch_options& options, const WatchOptions& w, Console& console,
                   const std::function<void(const qm_event&)>& on_event);

// The live line a stats event makes.
std::string StatsLine(const qm_event& e);

}  // namespace cli
