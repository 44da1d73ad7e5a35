// The watch loop of `inventory --watch` and `6b inventory --watch`: rounds
// until a limit or Ctrl-C, backing off while the reader is silent, giving up
// after a set silence or reopening the link until the reader returns.
#pragma once
#include <functional>

#include "cli.h"

namespace cli {

struct WatchOptions {
  long long rounds = 0;          // stop after this many rounds; 0: no limit
  long long seconds = 0;         // stop after this many seconds; 0: no limit
  long long give_up = -1;        // seconds of silence before exiting; 0: never,
                                 // -1: 10 s, or never with reconnect
  bool reconnect = false;        // reopen the port or device until the reader returns
  long long pause_ms = 0;        // pause between rounds the reader answered
};

// Adds --watch's companions --give-up and --reconnect to a command.
void AddWatchOptions(CLI::App* cmd, WatchOptions* w);
// True when an option that implies --watch was given.
bool ImpliesWatch(const WatchOptions& w);

// What one round found: an answer (whatever it said), or silence.
enum class Round { kAnswered, kSilent };

// Runs `round` until a limit, SIGINT/SIGTERM or giving up. The reader must be
// open; with reconnect it is closed and reopened while it is away. Returns
// kExitOk when stopped by a limit or the operator, kExitFailed after giving
// up.
int RunWatch(Reader& reader, const WatchOptions& w, const std::function<Round()>& round);

}  // namespace cli
