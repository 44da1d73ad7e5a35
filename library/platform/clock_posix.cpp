// Monotonic millisecond tick on POSIX.
#include "platform/clock.h"

#include <time.h>

namespace qm900::platform {

uint32_t SystemTickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace qm900::platform
