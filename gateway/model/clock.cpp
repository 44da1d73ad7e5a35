// The gateway's clock and the text forms of its readings (see clock.h).
#include "clock.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace qm900::gateway {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point wall_time(int64_t time_us) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(time_us));
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

std::string iso_time_ms(int64_t time_us) {
  int64_t ms = time_us / 1000;
  if (time_us < 0 && time_us % 1000 != 0)
    --ms;  // floor, so times before 1970 still print a valid millisecond
  time_t secs = static_cast<time_t>(ms / 1000);
  int rem = static_cast<int>(ms % 1000);
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
  return buf;
}

std::optional<int64_t> parse_iso_time_ms(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const int ms = num(20, 3);
  if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60 || ms < 0)
    return std::nullopt;
  const time_t secs = timegm(&tm);
  return (static_cast<int64_t>(secs) * 1000 + ms) * 1000;
}

std::string duration_text(int64_t us) {
  const int64_t ms = std::max<int64_t>(us, 0) / 1000;
  char text[48];
  if (ms < 1000)
    std::snprintf(text, sizeof text, "%" PRId64 " ms", ms);
  else if (ms < 60000)
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  else if (ms < 3600000)
    std::snprintf(text, sizeof text, "%" PRId64 " min %" PRId64 " s", ms / 60000, ms / 1000 % 60);
  else
    std::snprintf(text, sizeof text, "%" PRId64 " h %" PRId64 " min", ms / 3600000, ms / 60000 % 60);
  return text;
}

}  // namespace qm900::gateway
