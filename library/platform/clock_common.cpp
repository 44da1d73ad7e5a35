// The tick source seam, and the microsecond clocks (the same on every system).
#include <chrono>
#include <utility>

#include "platform/clock.h"

namespace qm900::platform {
namespace {
std::function<uint32_t()>& Source() {
  static std::function<uint32_t()> source;
  return source;
}
}  // namespace

void SetTickSource(std::function<uint32_t()> source) { Source() = std::move(source); }

uint32_t TickMs() {
  const auto& s = Source();
  return s ? s() : SystemTickMs();
}

int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qm900::platform
