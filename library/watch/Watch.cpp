// Continuous reading on a handle: a thread of the library runs inventory
// rounds, reopens the link after an outage, and hands what the event model
// (WatchCore) decides to the caller's callback.
//
// Locks: a round takes the handle's lock only for its exchange (the
// handles' Inventory, what qm_inventory runs), a reopen only for the reopen, so other calls on the handle
// get in between rounds. No lock is held while the callback runs or while
// the thread waits; stop wakes the wait at once.
#include "watch/Watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "handles/Handle.h"
#include "platform/clock.h"
#include "watch/WatchCore.h"

namespace qm900 {

namespace {

class SystemTiming final : public WatchTiming {
 public:
  // The steady clock's microseconds: WaitUntil's deadlines are on it too.
  int64_t NowUs() override { return platform::MonotonicUs(); }
  int64_t WallUs() override { return platform::WallClockUs(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_us,
                 const std::function<bool()>& woken) override {
    const std::chrono::steady_clock::time_point until{std::chrono::microseconds(deadline_us)};
    cv.wait_until(lock, until, woken);
  }
};

}  // namespace

std::shared_ptr<WatchTiming> SystemWatchTiming() {
  static const std::shared_ptr<WatchTiming> timing = std::make_shared<SystemTiming>();
  return timing;
}

namespace watch {

// The thread of one running watch. (Not qm900::Watch: that name is the C++
// wrapper's, in qm900.hpp.)
class Runner final : public Attachment {
 public:
  Runner(qm_reader* r, watch::Config config, qm_event_fn fn, void* user, std::shared_ptr<WatchTiming> timing)
      : Attachment(r), config_(std::move(config)), fn_(fn), user_(user), timing_(std::move(timing)) {}

  void Launch() {
    std::lock_guard<std::mutex> lock(mu_);  // Run waits for thread_ to be set
    thread_ = std::thread([this] { Run(); });
  }

  // `reason`: the final departures' (QM_DEPART_NONE: none). The first stop
  // asked for decides.
  void RequestStop(int reason = QM_DEPART_STOP) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stop_) end_reason_ = reason;
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool StopRequested() const { return stop_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // From the watch's own thread only (its callback).
  void CloseWhenEnded() override {
    close_ = true;
    RequestStop();
  }
  // qm_close on another thread: as qm_watch_stop.
  void End() override {
    RequestStop(QM_DEPART_STOP);
    Join();
  }

  // The watch `a` is, when it is one.
  static Runner* Of(Attachment* a) { return dynamic_cast<Runner*>(a); }
  // The watch of `r` whose thread is calling (from its callback), if any.
  static Runner* RunningOn(qm_reader* r) {
    Attachment* const here = OfThisThread();
    return here != nullptr && here->reader() == r ? Of(here) : nullptr;
  }

 private:
  void Run();
  bool WaitFor(Core& core, int64_t at_us);
  void Step(Core& core, std::vector<qm_tag>& tags);
  void Identify(int32_t address, qm_event* online);

  Config config_;
  const qm_event_fn fn_;
  void* const user_;
  const std::shared_ptr<WatchTiming> timing_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  int end_reason_ = QM_DEPART_STOP;  // under mu_ until stop_ is set, then fixed
  bool close_ = false;               // set and read on the watch's thread only
  std::string device_;               // what the last READER_ONLINE points into
  std::thread thread_;
};

// Waits until `at_us`, giving departures and statistics their time on the
// way. False when the watch is to stop.
bool Runner::WaitFor(Core& core, int64_t at_us) {
  for (;;) {
    const int64_t now = timing_->NowUs();
    core.Tick(now, timing_->WallUs());
    if (stop_) return false;
    if (now >= at_us) return true;
    const int64_t until = std::min(at_us, core.NextTimer());
    std::unique_lock<std::mutex> lock(mu_);
    timing_->WaitUntil(lock, cv_, until, [this] { return stop_.load(); });
  }
}

void Runner::Step(Core& core, std::vector<qm_tag>& tags) {
  const Core::Next next = core.NextStep();
  if (!WaitFor(core, next.at_us)) return;
  if (next.step == Core::Step::kRound) {
    size_t count = 0;
    int status = 0;
    const int code =
        Inventory(reader(), next.address, &config_.request, tags.data(), tags.size(), &count, &status);
    // Serial inventory status 2 and 3: the answer stopped at its record cap
    // or was full, and the next round goes on from there.
    core.RoundDone(timing_->NowUs(), timing_->WallUs(), code, tags.data(), std::min(count, tags.size()),
                   code == QM_OK && (status == 2 || status == 3));
    return;
  }
  int code;
  {
    std::lock_guard<std::mutex> lock(reader()->conn.lock);
    code = ReopenLocked(reader());
  }
  core.ReopenDone(timing_->NowUs(), timing_->WallUs(), code);
}

// Who answered, for READER_ONLINE: one version query on the engine's
// thread (no lock held; the handle's own lock is taken by the query).
void Runner::Identify(int32_t address, qm_event* online) {
  int version = -1;
  int32_t answered = -1;
  if (IdentifyReader(reader(), address, &version, &answered, &device_) == QM_OK) {
    online->firmware = version;
    online->address = answered;
  }
  online->device = device_.c_str();
}

void Runner::Run() {
  { std::lock_guard<std::mutex> launched(mu_); }
  SetThisThread(this);
  try {
    // The HID reader reports one tag a round; the model is fixed at open.
    std::vector<qm_tag> tags(reader()->ops->model == QM_MODEL_HID ? 1 : QM_INVENTORY_MAX);
    Core core(
        config_,
        [this](const qm_event& e) {
          try {
            fn_(user_, &e);
          } catch (...) {
            // A callback that throws loses its own event, not the watch.
          }
        },
        [this](int32_t address, qm_event* online) { Identify(address, online); });
    core.Begin(timing_->NowUs(), timing_->WallUs());
    while (!stop_) {
      try {
        Step(core, tags);
      } catch (const std::bad_alloc&) {
        // The table could not grow this round; the next one tries again.
      }
    }
    int reason;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reason = end_reason_;
    }
    core.Finish(timing_->NowUs(), timing_->WallUs(), reason);
  } catch (const std::bad_alloc&) {
    // No room to start: the watch ends with nothing announced; stop still
    // finds it.
  }
  SetThisThread(nullptr);
  if (close_) {
    // qm_close was called from the callback: the handle goes now, and this
    // watch with it (the handle owns it), so nothing of it is touched after.
    // The start may not have stored the watch in the handle yet: it holds
    // the watch lock until it has.
    qm_reader* const r = reader();
    { std::lock_guard<std::mutex> stored(r->attachment_lock); }
    thread_.detach();
    delete r;
  }
}

}  // namespace watch

int StartWatch(qm_reader* r, const qm_watch_options* options, qm_event_fn fn, void* user,
               std::shared_ptr<WatchTiming> timing) {
  if (r == nullptr || options == nullptr || fn == nullptr || !timing) return QM_E_ARG;
  // From inside this handle's own callback: its watch still runs.
  if (watch::Runner::RunningOn(r) != nullptr) return QM_E_STATE;
  try {
    watch::Config config;
    const int checked = watch::MakeConfig(options, r->ops->model, &config);
    if (checked != QM_OK) return checked;
    std::lock_guard<std::mutex> lock(r->attachment_lock);
    if (r->attachment) {
      watch::Runner* const ending = watch::Runner::Of(r->attachment.get());
      if (ending == nullptr || !ending->StopRequested()) return QM_E_STATE;
      // Stopped from inside its callback and ending: reaped before the
      // new one starts.
      ending->Join();
      r->attachment.reset();
    }
    auto w = std::make_unique<watch::Runner>(r, std::move(config), fn, user, std::move(timing));
    w->Launch();
    r->attachment = std::move(w);
    return QM_OK;
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  } catch (const std::system_error&) {
    return QM_E_NO_MEMORY;  // no thread to be had
  }
}

}  // namespace qm900

extern "C" {

QM_API void QM_CALL qm_watch_options_init_sized(qm_watch_options* options, size_t size) {
  qm900::watch::DefaultOptions(options, size);
}

// The header's macro of this name passes the caller's size; the function
// itself is what programs built against the first version call.
#undef qm_watch_options_init
QM_API void QM_CALL qm_watch_options_init(qm_watch_options* options) {
  qm900::watch::DefaultOptions(options, qm900::watch::kFirstOptionsSize);
}

QM_API int QM_CALL qm_watch_start(qm_reader* r, const qm_watch_options* options, qm_event_fn fn, void* user) {
  return qm900::StartWatch(r, options, fn, user, qm900::SystemWatchTiming());
}

QM_API int QM_CALL qm_watch_stop(qm_reader* r) { return qm_watch_end(r, QM_DEPART_STOP); }

QM_API int QM_CALL qm_watch_end(qm_reader* r, int depart_reason) {
  if (r == nullptr) return QM_E_ARG;
  if (depart_reason != QM_DEPART_NONE && depart_reason != QM_DEPART_STOP &&
      depart_reason != QM_DEPART_REMOVED) {
    return QM_E_ARG;
  }
  qm900::watch::Runner* const running = qm900::watch::Runner::RunningOn(r);
  if (running != nullptr) {
    // From inside the callback: the watch ends when the callback returns.
    running->RequestStop(depart_reason);
    return QM_OK;
  }
  std::lock_guard<std::mutex> lock(r->attachment_lock);
  qm900::watch::Runner* const w = qm900::watch::Runner::Of(r->attachment.get());
  if (w == nullptr) return QM_E_STATE;
  w->RequestStop(depart_reason);
  w->Join();  // the final departures are delivered meanwhile
  r->attachment.reset();
  return QM_OK;
}

}  // extern "C"
