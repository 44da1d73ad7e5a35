// The watch engine's thread on a handle, over the fakes with the emulator
// in-process: a field schedule on both models, an unplugged reader, stop
// from everywhere (inside the callback, during an outage, qm_close), the C++
// wrapper. A virtual clock makes the engine's waits exact and free: it moves
// to each deadline at once, and parks in a real wait once the end of the run
// is reached, so the test decides when the watch stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "watch/Watch.h"
#include "fake_hid.h"
#include "fake_serial.h"
#include "gen2_tags.h"
#include "hid_reader.h"
#include "platform/serial.h"
#include "qm900.hpp"
#include "qm900_reader.h"
#include "schedule.h"
#include "serial_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kWall0 = 1700000000000000;

// The fakes' millisecond clock as the engine's: waits jump ahead, and the
// wait that would pass `end` blocks until the watch is told to stop.
class VirtualTiming final : public qm900::WatchTiming {
 public:
  VirtualTiming(uint32_t* clock, int64_t end_ms) : clock_(clock), end_ms_(end_ms) {}
  int64_t NowUs() override { return int64_t{*clock_} * 1000; }
  int64_t WallUs() override { return kWall0 + NowUs(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_us,
                 const std::function<bool()>& woken) override {
    if (woken()) return;
    // The fakes' clock counts whole milliseconds.
    const int64_t deadline_ms = (deadline_us + 999) / 1000;
    if (deadline_ms > end_ms_) {
      {
        std::lock_guard<std::mutex> g(m_);
        parked_ = true;
      }
      parked_cv_.notify_all();
      cv.wait(lock, woken);
      return;
    }
    if (deadline_ms > *clock_) *clock_ = static_cast<uint32_t>(deadline_ms);
    if (on_time) on_time(*clock_);
  }
  // The test's side: true once the engine waits past the end.
  bool WaitParked() {
    std::unique_lock<std::mutex> g(m_);
    return parked_cv_.wait_for(g, std::chrono::seconds(60), [this] { return parked_; });
  }
  // Runs on the engine's thread whenever a wait moves the clock.
  std::function<void(uint32_t now)> on_time;

 private:
  uint32_t* clock_;
  int64_t end_ms_;
  std::mutex m_;
  std::condition_variable parked_cv_;
  bool parked_ = false;
};

// Events as the callback got them; `hook` runs inside the callback, after
// the event is recorded.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<qm_event> events;
  std::function<void(const qm_event&)> hook;

  static void QM_CALL Fn(void* user, const qm_event* e) {
    auto* self = static_cast<Recorder*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m);
      self->events.push_back(*e);
    }
    self->cv.notify_all();
    if (self->hook) self->hook(*e);
  }
  bool WaitFor(int kind) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const qm_event& e : events) {
        if (e.kind == kind) return true;
      }
      return false;
    });
  }
  std::vector<qm_event> Tags() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<qm_event> out;
    for (const qm_event& e : events) {
      if (e.kind <= QM_EVENT_DEPART) out.push_back(e);
    }
    return out;
  }
  int Count(int kind) {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (const qm_event& e : events) n += e.kind == kind;
    return n;
  }
};

Bytes EpcOf(const qm_event& e) { return Bytes(e.epc, e.epc + e.epc_len); }
Bytes Epc(uint8_t n) { return {0xE2, 0x00, 0x00, n}; }

qm_watch_options Options(uint32_t interval_ms, uint32_t depart_ms) {
  qm_watch_options o;
  qm_watch_options_init(&o);
  o.interval_ms = interval_ms;
  o.depart_ms = depart_ms;
  o.stats_ms = 0;
  return o;
}

std::vector<sim::ScheduleChange> Schedule(const std::string& text) {
  std::istringstream in(text);
  std::vector<sim::ScheduleChange> changes;
  std::string error;
  EXPECT_TRUE(sim::ParseSchedule(in, &changes, &error)) << error;
  return changes;
}

// A reader emulated in-process behind one of the two seams, its field
// following a schedule on the virtual clock.
class Bench {
 public:
  virtual ~Bench() = default;
  virtual const char* Uri() const = 0;
  virtual uint32_t* Clock() = 0;
  // Field changes are applied when a request comes in, on the engine's
  // thread, from the clock's value when the schedule starts.
  void Follow(const std::string& schedule) {
    plan_ = std::make_unique<sim::FieldSchedule>(Schedule(schedule));
    start_ = *Clock();
  }
  uint32_t start() const { return start_; }

 protected:
  void Advance() {
    if (plan_) plan_->Advance(world, *Clock() - start_);
  }
  sim::World world;

 private:
  std::unique_ptr<sim::FieldSchedule> plan_;
  uint32_t start_ = 0;
};

class SerialBench final : public Bench {
 public:
  SerialBench() : reader_(world) {
    seam.line->responder = [this](fake::Line& l, const Bytes& b) {
      Advance();
      if (silent) return;
      for (Bytes& f : reader_.Feed(b.data(), b.size())) l.Arrive(2, std::move(f));
    };
  }
  const char* Uri() const override { return "com:1"; }
  uint32_t* Clock() override { return &seam.line->now; }
  fake::SerialSeam seam;
  bool silent = false;

 private:
  sim::SerialReader reader_;
};

class HidBench final : public Bench {
 public:
  HidBench() : reader_(world) {
    device = seam.system->Add();
    device->responder = [this](fakehid::Device& d, const Bytes& message) {
      Advance();
      for (const Bytes& answer : reader_.HandleMessage(message)) d.Answer(3, answer);
    };
  }
  const char* Uri() const override { return "hid:"; }
  uint32_t* Clock() override { return &seam.clock->now; }
  fakehid::HidSeam seam;
  std::shared_ptr<fakehid::Device> device;

 private:
  sim::HidReader reader_;
};

// ---- a field schedule, both models -------------------------------------------------------------

class WatchSchedule : public ::testing::TestWithParam<bool> {};

std::unique_ptr<Bench> MakeBench(bool hid) {
  if (hid) return std::make_unique<HidBench>();
  return std::make_unique<SerialBench>();
}

TEST_P(WatchSchedule, ArrivalsAndDeparturesComeInTheScheduledOrderWithinTheirBounds) {
  const bool hid = GetParam();
  std::unique_ptr<Bench> bench = MakeBench(hid);
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(bench->Uri(), &r), QM_OK);
  // Each state lasts 300 ms; at most two tags at once, so the HID reader's
  // walk reads every tag at least every other round.
  bench->Follow(
      "0 +E2000001\n300 +E2000002\n600 -E2000001\n900 +E2000003\n"
      "1200 -E2000002\n1500 -E2000003\n");
  constexpr uint32_t kInterval = 20, kDepart = 200;
  // A round: the pause, the request and the answer (2 or 3 ms on the fakes;
  // a HID poll is a request report and an answer report).
  constexpr int64_t kRound = kInterval + 10;
  auto timing = std::make_shared<VirtualTiming>(bench->Clock(), bench->start() + 3000);
  Recorder rec;
  qm_watch_options o = Options(kInterval, kDepart);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
  ASSERT_TRUE(timing->WaitParked());
  ASSERT_EQ(qm_watch_stop(r), QM_OK);
  qm_close(r);

  struct Expected {
    int kind;
    uint8_t tag;
    int64_t at_ms;  // the schedule's change
  } expected[] = {
      {QM_EVENT_ARRIVE, 1, 0},   {QM_EVENT_ARRIVE, 2, 300},  {QM_EVENT_DEPART, 1, 600},
      {QM_EVENT_ARRIVE, 3, 900}, {QM_EVENT_DEPART, 2, 1200}, {QM_EVENT_DEPART, 3, 1500},
  };
  const std::vector<qm_event> tags = rec.Tags();
  ASSERT_EQ(tags.size(), std::size(expected));
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& x = expected[i];
    const qm_event& e = tags[i];
    EXPECT_EQ(e.kind, x.kind);
    EXPECT_EQ(EpcOf(e), Epc(x.tag));
    const int64_t at = (e.time_us - kWall0) / 1000 - bench->start();
    if (x.kind == QM_EVENT_ARRIVE) {
      // Read by one of the next two rounds.
      EXPECT_GE(at, x.at_ms);
      EXPECT_LE(at, x.at_ms + 2 * kRound);
    } else {
      // depart_ms after the last read, which came at most two rounds before
      // the tag left.
      EXPECT_GT(at, x.at_ms + kDepart - 2 * kRound);
      EXPECT_LE(at, x.at_ms + kDepart + kRound);
      // By its timer, or by the end of a round running when it fell due.
      EXPECT_GE(e.time_us, e.last_seen_us + kDepart * 1000);
      EXPECT_LE(e.time_us, e.last_seen_us + (kDepart + 10) * 1000);
      EXPECT_GE(e.count, 2u);
    }
  }
  EXPECT_EQ(rec.Count(QM_EVENT_READER_ONLINE), 1);
  EXPECT_EQ(rec.Count(QM_EVENT_READER_OFFLINE), 0);
  EXPECT_EQ(rec.events.front().kind, QM_EVENT_READER_ONLINE);
  for (const qm_event& e : tags) {
    EXPECT_EQ(e.level, hid ? 0x80 : -1);  // the schedule's tags have level 0x80
  }
}

INSTANTIATE_TEST_SUITE_P(BothModels, WatchSchedule, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Hid" : "Serial"; });

// ---- outages ----------------------------------------------------------------------------------

TEST(WatchOutage, AnUnpluggedReaderIsOneOfflineAndOneOnlineAndItsTagsStay) {
  SerialBench bench;
  // Away (writes fail, opens refused) from 500 to 1500 ms.
  uint32_t away = 0, back = 0;
  bench.seam.line->responder = [&, inner = bench.seam.line->responder](fake::Line& l, const Bytes& b) {
    if (l.now - bench.start() >= 500 && away == 0) {
      away = l.now;
      l.gone = true;
      bench.seam.refuse = true;
      return;
    }
    inner(l, b);
  };
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(bench.Uri(), &r), QM_OK);
  bench.Follow("0 +E2000001\n");
  auto timing = std::make_shared<VirtualTiming>(bench.Clock(), bench.start() + 4000);
  timing->on_time = [&](uint32_t now) {
    if (away != 0 && back == 0 && now - bench.start() >= 1500) {
      back = now;
      bench.seam.line->gone = false;
      bench.seam.refuse = false;
    }
  };
  Recorder rec;
  qm_watch_options o = Options(50, 3000);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
  ASSERT_TRUE(timing->WaitParked());
  ASSERT_EQ(qm_watch_stop(r), QM_OK);
  qm_close(r);

  std::vector<int> kinds;
  for (const qm_event& e : rec.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<int>{QM_EVENT_READER_ONLINE, QM_EVENT_ARRIVE, QM_EVENT_READER_OFFLINE,
                                     QM_EVENT_READER_ONLINE, QM_EVENT_DEPART}));
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_EQ(rec.events[2].error, QM_E_GONE);
  // Rounds every 52 ms (pause and answer); the one at 520 finds it gone, and
  // those at 570 and 620 fail too (at once): offline.
  EXPECT_EQ(away, bench.start() + 520);
  EXPECT_EQ((rec.events[2].time_us - kWall0) / 1000, away + 100);
  // Reopened at once (620), then after 100, 200, 400, 800 ms: the one at
  // 2120 finds it back (since 1500), within the 1000 ms cap of its return.
  EXPECT_EQ(bench.seam.opened.size(), 1u + 5u);
  EXPECT_EQ(back, bench.start() + 2120);
  const int64_t online = (rec.events[3].time_us - kWall0) / 1000;
  EXPECT_GE(online, back);
  EXPECT_LE(online, bench.start() + 1500 + 1000 + 10);
  // The tag read before and after: one arrival, one departure at the stop.
  EXPECT_EQ(rec.events[4].first_seen_us, rec.events[1].first_seen_us);
  EXPECT_GT(rec.events[4].last_seen_us, rec.events[3].time_us - 1);
}

TEST(WatchOutage, StopWakesTheWatchWaitingForAReaderThatNeverComesBack) {
  SerialBench bench;
  bench.seam.line->responder = [&, inner = bench.seam.line->responder](fake::Line& l, const Bytes& b) {
    if (l.now - bench.start() >= 200) {
      l.gone = true;
      bench.seam.refuse = true;
      return;
    }
    inner(l, b);
  };
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(bench.Uri(), &r), QM_OK);
  bench.Follow("0 +E2000001\n");
  auto timing = std::make_shared<VirtualTiming>(bench.Clock(), bench.start() + 60000);
  Recorder rec;
  qm_watch_options o = Options(10, 100000);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
  ASSERT_TRUE(timing->WaitParked());  // in a back-off pause, a minute in
  ASSERT_EQ(qm_watch_stop(r), QM_OK);
  EXPECT_EQ(qm_watch_stop(r), QM_E_STATE);
  qm_close(r);
  std::vector<int> kinds;
  for (const qm_event& e : rec.events) kinds.push_back(e.kind);
  // One offline for the whole minute of failed reopens; the tag departs at
  // the stop.
  EXPECT_EQ(kinds, (std::vector<int>{QM_EVENT_READER_ONLINE, QM_EVENT_ARRIVE, QM_EVENT_READER_OFFLINE,
                                     QM_EVENT_DEPART}));
  EXPECT_GT(bench.seam.opened.size(), 60u);  // a reopen a second, at the 1 s cap
}

// ---- who answered -------------------------------------------------------------------------------

TEST_P(WatchSchedule, ReaderOnlineSaysWhichReaderAnsweredWithItsFirmwareAndDevice) {
  const bool hid = GetParam();
  std::unique_ptr<Bench> bench = MakeBench(hid);
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(bench->Uri(), &r), QM_OK);
  auto timing = std::make_shared<VirtualTiming>(bench->Clock(), bench->start() + 200);
  Recorder rec;
  std::string device;  // copied inside the callback: the pointer holds during the call only
  rec.hook = [&](const qm_event& e) {
    if (e.kind == QM_EVENT_READER_ONLINE && e.device != nullptr) device = e.device;
  };
  qm_watch_options o = Options(20, 1000);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
  ASSERT_TRUE(timing->WaitParked());
  ASSERT_EQ(qm_watch_stop(r), QM_OK);
  qm_close(r);
  ASSERT_EQ(rec.events.front().kind, QM_EVENT_READER_ONLINE);
  const qm_event& online = rec.events.front();
  // The emulator's firmware (serial 1.5, HID 2.1) and its own address 0,
  // which answered the serial reader's broadcast address.
  EXPECT_EQ(online.firmware, hid ? 0x0201 : 0x0105);
  EXPECT_EQ(online.address, 0);
  // What the URI reached: the COM rule's device (/dev/ttyS0 without a
  // ~/.qm900/com1 link; COM1 on Windows), the HID path as listed.
  EXPECT_FALSE(device.empty());
#ifdef _WIN32
  const std::string com1 = qm900::platform::SerialDeviceName(1);
#else
  const std::string com1 = qm900::platform::SerialPortPath(1);
#endif
  EXPECT_EQ(device, hid ? std::string("fake0") : com1);
}

// ---- stopping ---------------------------------------------------------------------------------

TEST(WatchStop, FromInsideTheCallbackItReturnsAtOnceAndTheFinalDeparturesFollow) {
  SerialBench bench;
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(bench.Uri(), &r), QM_OK);
  bench.Follow("0 +E2000001\n100 +E2000002\n");
  auto timing = std::make_shared<VirtualTiming>(bench.Clock(), bench.start() + 60000);
  Recorder rec;
  std::promise<void> stopped;
  int stop_code = 1, restart_code = 1;
  size_t events_at_stop = 0;
  rec.hook = [&](const qm_event& e) {
    if (e.kind == QM_EVENT_ARRIVE && EpcOf(e) == Epc(2)) {
      stop_code = qm_watch_stop(r);
      qm_watch_options o = Options(0, 1000);
      restart_code = qm_watch_start(r, &o, &Recorder::Fn, &rec);
      EXPECT_EQ(qm_watch_stop(r), QM_OK);  // again: nothing more to do
      events_at_stop = rec.events.size();  // this one included
      stopped.set_value();
    }
  };
  qm_watch_options o = Options(10, 1000);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
  stopped.get_future().wait();
  ASSERT_EQ(qm_watch_stop(r), QM_OK);  // waits for the end
  EXPECT_EQ(qm_watch_stop(r), QM_E_STATE);
  EXPECT_EQ(stop_code, QM_OK);
  EXPECT_EQ(restart_code, QM_E_STATE);
  ASSERT_EQ(rec.events.size(), events_at_stop + 2);
  EXPECT_EQ(rec.events[events_at_stop].kind, QM_EVENT_DEPART);
  EXPECT_EQ(EpcOf(rec.events[events_at_stop]), Epc(1));
  EXPECT_EQ(rec.events[events_at_stop + 1].kind, QM_EVENT_DEPART);
  EXPECT_EQ(EpcOf(rec.events[events_at_stop + 1]), Epc(2));

  // The handle takes a new watch.
  Recorder again;
  o = Options(10, 1000);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &again, timing), QM_OK);
  EXPECT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &again, timing), QM_E_STATE);
  ASSERT_EQ(qm_watch_stop(r), QM_OK);
  qm_close(r);
}

TEST(WatchStop, StopAndCloseReturnOnlyOnceNoCallbackRunsAndTheFinalDeparturesAreIn) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "qm_close" : "qm_watch_stop");
    SerialBench bench;
    qm_reader* r = nullptr;
    ASSERT_EQ(qm_open(bench.Uri(), &r), QM_OK);
    bench.Follow("0 +E2000001\n");
    std::atomic<bool> inside{false};
    Recorder rec;
    rec.hook = [&](const qm_event&) {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      inside = false;
    };
    // The system's clock; a round an hour: the watch is in its long pause
    // when stopped, and stop ends that pause.
    qm_watch_options o = Options(3600 * 1000, 1000);
    ASSERT_EQ(qm_watch_start(r, &o, &Recorder::Fn, &rec), QM_OK);
    ASSERT_TRUE(rec.WaitFor(QM_EVENT_ARRIVE));
    if (close) {
      qm_close(r);
    } else {
      ASSERT_EQ(qm_watch_stop(r), QM_OK);
    }
    EXPECT_FALSE(inside);
    EXPECT_EQ(rec.Count(QM_EVENT_DEPART), 1);
    if (!close) qm_close(r);
  }
}

TEST(WatchStop, EndWithAReasonOrWithNoDeparturesAtAll) {
  struct Case {
    int reason;
    int code;
    int departures;
  } cases[] = {
      {QM_DEPART_REMOVED, QM_OK, 2},
      {QM_DEPART_NONE, QM_OK, 0},
      {QM_DEPART_NOT_READ, QM_E_ARG, 2},  // not a stop's reason: refused, the watch goes on (stopped after)
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    SerialBench bench;
    qm_reader* r = nullptr;
    ASSERT_EQ(qm_open(bench.Uri(), &r), QM_OK);
    bench.Follow("0 +E2000001\n0 +E2000002\n");
    auto timing = std::make_shared<VirtualTiming>(bench.Clock(), bench.start() + 200);
    Recorder rec;
    qm_watch_options o = Options(20, 1000);
    ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
    ASSERT_TRUE(timing->WaitParked());
    EXPECT_EQ(qm_watch_end(r, k.reason), k.code);
    if (k.code != QM_OK) {
      EXPECT_EQ(qm_watch_stop(r), QM_OK);
    }
    EXPECT_EQ(qm_watch_end(r, k.reason), k.code == QM_OK ? QM_E_STATE : QM_E_ARG);
    qm_close(r);
    EXPECT_EQ(rec.Count(QM_EVENT_DEPART), k.departures);
    for (const qm_event& e : rec.Tags()) {
      if (e.kind == QM_EVENT_DEPART) {
        EXPECT_EQ(e.depart_reason, k.code == QM_OK ? k.reason : QM_DEPART_STOP);
      }
    }
  }
}

// What the close test's callback uses lives as long as the process: the
// watch's thread goes on (closing the handle) after the test has seen the
// last event.
struct CloseProbe {
  std::mutex m;
  std::condition_variable cv;
  qm_reader* r = nullptr;
  std::vector<int> kinds;
  int close_calls = 0;
};
CloseProbe g_close;

void QM_CALL CloseProbeFn(void*, const qm_event* e) {
  if (e->kind == QM_EVENT_ARRIVE && g_close.close_calls++ == 0) qm_close(g_close.r);
  std::lock_guard<std::mutex> lock(g_close.m);
  g_close.kinds.push_back(e->kind);
  g_close.cv.notify_all();
}

TEST(WatchStop, CloseFromInsideTheCallbackClosesTheHandleOnceTheWatchHasEnded) {
  // Under the address sanitizer a handle used after it is gone, or never
  // freed, fails this test.
  SerialBench bench;
  ASSERT_EQ(qm_open(bench.Uri(), &g_close.r), QM_OK);
  bench.Follow("0 +E2000001\n0 +E2000002\n");
  auto timing = std::make_shared<VirtualTiming>(bench.Clock(), bench.start() + 60000);
  qm_watch_options o = Options(10, 1000);
  ASSERT_EQ(qm900::StartWatch(g_close.r, &o, &CloseProbeFn, nullptr, timing), QM_OK);
  std::unique_lock<std::mutex> lock(g_close.m);
  ASSERT_TRUE(g_close.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_close.kinds.size() >= 5; }));
  EXPECT_EQ(g_close.kinds, (std::vector<int>{QM_EVENT_READER_ONLINE, QM_EVENT_ARRIVE, QM_EVENT_ARRIVE,
                                             QM_EVENT_DEPART, QM_EVENT_DEPART}));
  EXPECT_EQ(g_close.close_calls, 2);
}

TEST(WatchStart, RefusesBadArgumentsAndASecondWatch) {
  SerialBench bench;
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(bench.Uri(), &r), QM_OK);
  Recorder rec;
  qm_watch_options o = Options(1000, 1000);
  EXPECT_EQ(qm_watch_start(nullptr, &o, &Recorder::Fn, &rec), QM_E_ARG);
  EXPECT_EQ(qm_watch_start(r, nullptr, &Recorder::Fn, &rec), QM_E_ARG);
  EXPECT_EQ(qm_watch_start(r, &o, nullptr, &rec), QM_E_ARG);
  o.depart_ms = 0;
  EXPECT_EQ(qm_watch_start(r, &o, &Recorder::Fn, &rec), QM_E_ARG);
  EXPECT_EQ(qm_watch_stop(r), QM_E_STATE);
  EXPECT_EQ(qm_watch_stop(nullptr), QM_E_ARG);
  o.depart_ms = 1000;
  auto timing = std::make_shared<VirtualTiming>(bench.Clock(), bench.start() + 100);
  ASSERT_EQ(qm900::StartWatch(r, &o, &Recorder::Fn, &rec, timing), QM_OK);
  EXPECT_EQ(qm_watch_start(r, &o, &Recorder::Fn, &rec), QM_E_STATE);
  ASSERT_TRUE(timing->WaitParked());
  qm_close(r);  // stops it first
  EXPECT_EQ(rec.Count(QM_EVENT_READER_ONLINE), 1);
}

// ---- the C++ wrapper --------------------------------------------------------------------------

TEST(WatchCpp, StopInsideTheFunctionThenTheDestructorWaitsForTheFinalDepartures) {
  SerialBench bench;
  bench.Follow("0 +E2000001\n0 +E2000002\n");
  qm900::Reader reader(bench.Uri());
  std::vector<qm_event> events;
  std::promise<void> stopped;
  std::mutex m;  // outlives the watch: its function takes it
  qm900::WatchOptions options;
  options.epc_prefix = {0xE2, 0x00, 0x00, 0x02};  // only tag 2
  options.stats_ms = 0;
  {
    std::unique_ptr<qm900::Watch> watch;
    std::unique_lock<std::mutex> hold(m);  // the function waits until `watch` is set
    watch = std::make_unique<qm900::Watch>(reader, options, [&](const qm_event& e) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
      if (e.kind == QM_EVENT_ARRIVE) {
        watch->stop();
        stopped.set_value();
      }
      if (e.kind == QM_EVENT_DEPART) throw std::runtime_error("dropped, not unwound through C");
    });
    hold.unlock();
    stopped.get_future().wait();
  }  // the destructor waits for the end
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, QM_EVENT_READER_ONLINE);
  EXPECT_EQ(events[1].kind, QM_EVENT_ARRIVE);
  EXPECT_EQ(qm900::epc_of(events[1]), Epc(2));
  EXPECT_EQ(events[2].kind, QM_EVENT_DEPART);
  EXPECT_EQ(qm_watch_stop(reader.get()), QM_E_STATE);

  // Options outside their field throw, with the library's code.
  options.depart_ms = 0;
  try {
    qm900::Watch bad(reader, options, [](const qm_event&) {});
    ADD_FAILURE() << "started";
  } catch (const qm900::Error& e) {
    EXPECT_EQ(e.code(), QM_E_ARG);
  }
}

}  // namespace
