// The watch engine's thread on a handle (qm_watch_start / qm_watch_stop).
// Internal: the handle holds its running watch; tests start one on a clock
// of their own.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qm900_reader.h"

namespace qm900 {

// Time as the engine's thread sees it. The system's by default; a test puts
// a virtual clock here so that departures and back-off are exact and cost no
// real time.
class WatchTiming {
 public:
  virtual ~WatchTiming() = default;
  virtual int64_t NowUs() = 0;   // monotonic, microseconds
  virtual int64_t WallUs() = 0;  // UTC, microseconds since 1970
  // Waits, `lock` held on entry and on return, until NowUs() reaches
  // `deadline_us` or `woken()` holds (checked whenever `cv` is notified).
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         int64_t deadline_us, const std::function<bool()>& woken) = 0;
};

std::shared_ptr<WatchTiming> SystemWatchTiming();

// qm_watch_start on a given clock.
int StartWatch(qm_reader* r, const qm_watch_options* options, qm_event_fn fn, void* user,
               std::shared_ptr<WatchTiming> timing);

// qm_close called from inside the handle's own watch callback: the handle
// cannot go while its watch's thread is on it, so the watch stops and the
// thread closes the handle when it ends. True when that is the case.
bool CloseFromOwnWatch(qm_reader* r);

// The thread of one running watch. (Not qm900::Watch: that name is the C++
// wrapper's, in qm900.hpp.)
namespace watch {
class Runner;
struct RunnerDeleter {
  void operator()(Runner* w) const;
};
}  // namespace watch

}  // namespace qm900
