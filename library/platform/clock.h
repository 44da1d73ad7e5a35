// The library's clocks. The millisecond tick for receive time-outs: a 32-bit
// count that wraps, compared only as unsigned differences (the GetTickCount
// contract); and microsecond clocks for what is reported.
#pragma once
#include <cstdint>
#include <functional>

namespace qm900::platform {

uint32_t TickMs();
// The system's tick, whatever source is installed.
uint32_t SystemTickMs();

// Tests install a virtual clock here (an empty function restores the
// system's); fakes advance it instead of sleeping.
void SetTickSource(std::function<uint32_t()> source);

// Monotonic microseconds, any origin (the trace's and the watch's clock).
int64_t MonotonicUs();
// Wall-clock microseconds since 1970-01-01 UTC (tag and event times).
int64_t WallClockUs();

}  // namespace qm900::platform
