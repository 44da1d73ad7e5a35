// One reader's watch on the library's engine. Opening is retried with a
// capped back-off until it succeeds or the gateway stops, so a reader that is
// unplugged when the gateway starts comes online when it is plugged in; the
// engine itself handles outages after that (reader-offline/-online, reopening
// the link, holding the field).
//
// Until the engine runs, the tags carried over from the last run are this
// source's to keep, as the engine keeps them through an outage: a reader that
// cannot be opened is offline, and they depart (reader-offline) once it has
// been so for offline_hold_ms (with no hold, depart_ms after the start). A
// stop meanwhile departs them only when asked to. Once the engine runs it
// holds them.
#include "qm_watch_source.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "backoff.h"
#include "device_uri.h"
#include "model/clock.h"
#include "qm900_reader.h"

namespace qm900::gateway {

namespace {

constexpr std::chrono::milliseconds kOpenRetryFirst{250};
constexpr std::chrono::milliseconds kOpenRetryMax{10000};

// The device a URI names by path (serial:PATH, hid:PATH), "" for the others.
std::string path_of(const std::string& uri) {
  for (const char* scheme : {"serial:", "hid:"}) {
    const size_t n = std::strlen(scheme);
    if (uri.compare(0, n, scheme) == 0)
      return uri.substr(n, uri.find('?') == std::string::npos ? std::string::npos : uri.find('?') - n);
  }
  return {};
}

// What the system says of a device the reader was reached through: "" when
// it is there to be opened (a reader that stopped answering on a port that
// is still there: a time-out says all), else "PATH: its error".
std::string device_problem(const std::string& path) {
  if (path.empty() || ::access(path.c_str(), R_OK | W_OK) == 0) return {};
  return path + ": " + std::strerror(errno);
}

class QmWatchSource : public EventSource {
 public:
  explicit QmWatchSource(SourceOptions options)
      : options_(std::move(options)), device_path_(path_of(options_.device)) {}
  ~QmWatchSource() override { stop(DepartReason::none); }

  void start(const std::vector<Tag>& initial, EventCallback callback) override {
    callback_ = std::move(callback);
    initial_ = initial;
    started_ = SteadyClock::now();
    opener_ = std::thread([this] { open_loop(); });
  }

  void stop(DepartReason reason) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (opener_.joinable()) opener_.join();
    if (reader_) {
      // The final departures, if any, through the callback.
      qm_watch_end(reader_, static_cast<int>(reason));
      qm_close(reader_);
      reader_ = nullptr;
    } else if (reason != DepartReason::none) {
      // Never opened: what was carried over departs here, as the
      // engine's would.
      depart_initial(reason);
    } else {
      initial_.clear();  // the gateway's record keeps them
    }
  }

 private:
  // Opens the reader and starts the engine on it: QM_OK, or the code of
  // the step that failed (the handle is then closed again).
  int try_watch() {
    qm_reader* r = nullptr;
    int rc = qm_open(options_.device.c_str(), &r);
    if (rc != QM_OK) return rc;
    std::vector<qm_watch_tag> tags;
    tags.reserve(initial_.size());
    for (const Tag& t : initial_) {
      qm_watch_tag w{};
      w.address = t.address;
      w.epc_len = static_cast<uint8_t>(std::min<size_t>(t.epc.size(), QM_EPC_MAX));
      std::memcpy(w.epc, t.epc.data(), w.epc_len);
      w.first_seen_us = t.first_seen_us;
      w.last_seen_us = t.last_seen_us;
      w.count = t.count;
      tags.push_back(w);
    }
    qm_watch_options o;
    qm_watch_options_init(&o);
    if (!options_.addresses.empty()) {
      o.addresses = options_.addresses.data();
      o.address_count = options_.addresses.size();
    }
    o.interval_ms = options_.interval_ms;
    o.depart_ms = options_.depart_ms;
    o.seen_ms = options_.seen_ms;
    o.stats_ms = options_.stats_ms;
    if (!options_.filter.empty()) {
      o.epc_prefix = options_.filter.data();
      o.epc_mask = options_.filter_mask.empty() ? nullptr : options_.filter_mask.data();
      o.filter_len = options_.filter.size();
    }
    o.min_level = options_.min_level;
    o.offline_hold_ms = options_.offline_hold_ms;
    o.initial = tags.empty() ? nullptr : tags.data();
    o.initial_count = tags.size();
    rc = qm_watch_start(r, &o, &QmWatchSource::deliver, this);
    if (rc != QM_OK) {
      spdlog::error("reader {}: the watch does not start on {}: {}", options_.name, options_.device,
                    qm_strerror(rc));
      qm_close(r);
      return rc;
    }
    reader_ = r;       // stop() reads it only after joining this thread
    initial_.clear();  // the engine's now
    return QM_OK;
  }

  void open_loop() {
    // With no hold the carried tags go by the clock from the start, as
    // the engine's do through an outage; with one, the hold counts from
    // the reader-offline below.
    SteadyClock::time_point carried_until = options_.offline_hold_ms > 0
                                                ? SteadyClock::time_point::max()
                                                : started_ + std::chrono::milliseconds(options_.depart_ms);
    SteadyClock::time_point next_open = SteadyClock::now();
    Backoff<std::chrono::milliseconds> backoff(kOpenRetryFirst, kOpenRetryMax);
    bool reported = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        const SteadyClock::time_point until =
            initial_.empty() ? next_open : std::min(next_open, carried_until);
        cv_.wait_until(lock, until, [this] { return stopping_; });
        if (stopping_) return;
      }
      const SteadyClock::time_point now = SteadyClock::now();
      if (!initial_.empty() && now >= carried_until) depart_initial(DepartReason::reader_offline);
      if (now < next_open) continue;
      const int rc = try_watch();
      if (rc == QM_OK) return;
      if (!reported) {
        // Once per outage, like the engine's own reader-offline (the
        // gateway logs it).
        WatchEvent e;
        e.kind = EventKind::reader_offline;
        e.time_us = now_us();
        e.error = rc;
        e.message = qm_strerror(rc);
        e.detail = device_problem(device_path_);
        emit(e);
        reported = true;
        if (options_.offline_hold_ms > 0)
          carried_until = now + std::chrono::milliseconds(options_.offline_hold_ms);
      } else {
        spdlog::debug("reader {}: cannot open {}: {}", options_.name, options_.device, qm_strerror(rc));
      }
      const auto delay = backoff.next();
      const auto next = backoff.wait();
      next_open = SteadyClock::now() + delay;
      if (next != delay)
        spdlog::info("reader {}: {} still does not open; next attempt in {}, then every {}", options_.name,
                     options_.device, duration_text(delay.count() * 1000),
                     duration_text(next.count() * 1000));
    }
  }

  // The carried-over tags leave with their own last sighting, as the
  // engine's departures do.
  void depart_initial(DepartReason reason) {
    const int64_t now = now_us();
    for (const Tag& t : initial_) emit(departure_of(t, now, reason));
    initial_.clear();
  }

  // The gateway's handler should not throw; if it does, the event is lost
  // with a log line, and the watch goes on (an exception must not cross
  // the library's C boundary).
  void emit(const WatchEvent& e) noexcept {
    try {
      callback_(e);
    } catch (const std::exception& x) {
      spdlog::error("reader {}: a {} event was lost: {}", options_.name, event_name(e.kind), x.what());
    } catch (...) {
      spdlog::error("reader {}: a {} event was lost", options_.name, event_name(e.kind));
    }
  }

  static void QM_CALL deliver(void* user, const qm_event* ev) {
    auto* self = static_cast<QmWatchSource*>(user);
    if (ev->kind < QM_EVENT_ARRIVE || ev->kind > QM_EVENT_STATS) return;  // a kind newer than this gateway
    try {
      WatchEvent e;
      e.kind = static_cast<EventKind>(ev->kind);
      e.time_us = ev->time_us;
      e.address = ev->address;
      e.epc.assign(ev->epc, ev->epc + std::min<size_t>(ev->epc_len, QM_EPC_MAX));
      e.level = ev->level;
      e.first_seen_us = ev->first_seen_us;
      e.last_seen_us = ev->last_seen_us;
      e.count = ev->count;
      e.error = ev->error;
      if (e.kind == EventKind::depart && ev->depart_reason >= QM_DEPART_NOT_READ &&
          ev->depart_reason <= QM_DEPART_REMOVED)
        e.reason = static_cast<DepartReason>(ev->depart_reason);
      if (e.kind == EventKind::reader_online) {
        e.firmware = ev->firmware;
        if (ev->device != nullptr && *ev->device != '\0') {
          e.device = ev->device;
          self->device_path_ = e.device;  // this thread's only once the engine runs
        }
      }
      if (e.kind == EventKind::reader_offline) {
        e.message = qm_strerror(ev->error);
        e.detail = device_problem(self->device_path_);
      }
      e.rounds_per_s = ev->rounds_per_s;
      e.reads_per_s = ev->reads_per_s;
      e.rounds = ev->rounds;
      e.reads = ev->reads;
      e.failed_rounds = ev->failed_rounds;
      e.tags_present = ev->tags_present;
      self->emit(e);
    } catch (...) {
      spdlog::error("reader {}: no memory for an event; it is lost", self->options_.name);
    }
  }

  const SourceOptions options_;
  EventCallback callback_;
  // Carried over and not yet handed to an engine: touched by start(), then
  // the opener thread, then stop() after joining it.
  std::vector<Tag> initial_;
  SteadyClock::time_point started_;
  std::thread opener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  qm_reader* reader_ = nullptr;
  // The device the reader was last reached through (READER_ONLINE), or
  // the URI's path before that: what a reader-offline asks the system
  // about. The opener's thread, then the engine's.
  std::string device_path_;
};

}  // namespace

EventSourceFactory make_qm_watch_factory() {
  EventSourceFactory f;
  f.check_device = check_device_uri;
  f.create = [](const SourceOptions& o) -> std::unique_ptr<EventSource> {
    return std::make_unique<QmWatchSource>(o);
  };
  return f;
}

}  // namespace qm900::gateway
