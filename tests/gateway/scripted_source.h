// Test event source: a reader whose field follows a script, with the watch
// engine's contract for what a test of the gateway relies on (online at
// start, naming firmware 1.5 and the script as its device; initial tags not
// announced again while present and departing with their own last-seen time
// when gone; departures at stop only with a reason). No hold is emulated:
// the script says what leaves, offline or not.
//
// Device "script:PATH". The file, one item a line, '#' starts a comment:
//   start <unix ms>          the script's time 0 (default: when the watch starts);
//                            a fixed start lets a restarted gateway continue it
//   <ms> +<EPC hex> [level]  the tag enters the field
//   <ms> -<EPC hex>          it leaves
//   <ms> offline             the reader stops answering
//   <ms> online              it answers again
// Lines come in time order. With seen_ms / stats_ms the source sends seen and
// stats events at those periods, like the engine.
#pragma once

#include <memory>
#include <string>

#include "source/event_source.h"

namespace qm900::gateway::test {

// Empty when `uri` is a script: URI whose file reads, else why not.
std::string check_script(const std::string& uri);
std::unique_ptr<EventSource> make_scripted_source(const SourceOptions& options);

// script: devices; anything else is checked as a handle URI and then
// reports the reader offline (no engine in the test build).
EventSourceFactory scripted_factory();

}  // namespace qm900::gateway::test
