// The watch engine's thread on a handle (qm_watch_start / qm_watch_stop),
// over the handles' internal interface: the handle holds its running watch
// as an attachment; tests start one on a clock of their own.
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
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_us,
                         const std::function<bool()>& woken) = 0;
};

std::shared_ptr<WatchTiming> SystemWatchTiming();

// qm_watch_start on a given clock.
int StartWatch(qm_reader* r, const qm_watch_options* options, qm_event_fn fn, void* user,
               std::shared_ptr<WatchTiming> timing);

}  // namespace qm900
