// The watch loop of `6b inventory --watch` (the library's watch engine reads
// Gen2 tags only): rounds until Ctrl-C, backing off while the reader is
// silent, giving up after a set silence or reopening the link until the
// reader returns.
#pragma once
#include <functional>

#include "cli.h"
#include "watch.h"

namespace cli {

// What one round found: an answer (whatever it said), or silence.
enum class Round { kAnswered, kSilent };

// Runs `round` until a limit, SIGINT/SIGTERM or giving up. The reader must be
// open; with reconnect it is closed and reopened while it is away. Returns
// kExitOk when stopped by a limit or the operator, kExitFailed after giving
// up.
int Run6BWatch(Reader& reader, const WatchOptions& w, const std::function<Round()>& round);

}  // namespace cli
