// The gateway's time, read and written in one place. Wall time, UTC
// microseconds since 1970, is what events, statuses and pages carry; the
// monotonic clock times waits, back-offs and deadlines, which a step of the
// wall clock must neither stretch nor cut short.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm900::gateway {

using SteadyClock = std::chrono::steady_clock;

// Now on the wall clock, UTC microseconds since 1970.
int64_t now_us();
// A wall time as the time point a condition variable waits until.
std::chrono::system_clock::time_point wall_time(int64_t time_us);
// Now on the monotonic clock, milliseconds from an arbitrary origin.
int64_t steady_ms();

// ISO 8601 UTC with milliseconds: 2024-05-01T12:00:00.123Z.
std::string iso_time_ms(int64_t time_us);
std::optional<int64_t> parse_iso_time_ms(std::string_view text);

// A duration for a log line: "850 ms", "3.2 s", "4 min 10 s", "2 h 5 min".
std::string duration_text(int64_t us);

}  // namespace qm900::gateway
