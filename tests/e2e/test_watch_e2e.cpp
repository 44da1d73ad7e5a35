// The watch engine against qm900-sim across processes, on both models: a
// field schedule gives the exact sequence of arrivals and departures; an
// unplugged reader is one outage that holds its field (or departs it once
// past the hold), and says who answered on its return; stop during an
// outage; other calls and qm_close while a watch runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm900_reader.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A COM number without /dev/ttyS behind it here: while the emulator's link
// is away, opening it must fail rather than reach a real port.
constexpr int kCom = 7;

struct Model {
  const char* name;
  bool hid;
};
// By name: gtest would otherwise print the bytes, padding included.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

std::vector<std::string> ReaderArgs(const Model& m) {
  if (m.hid) return {"--hid"};
  return {"--com", std::to_string(kCom)};
}
std::string Uri(const Model& m) { return m.hid ? "hid:" : "com:" + std::to_string(kCom); }

struct Seen {
  qm_event event;
  Clock::time_point at;  // when the callback got it
};

class Recorder {
 public:
  static void QM_CALL Fn(void* user, const qm_event* e) {
    auto* self = static_cast<Recorder*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->seen_.push_back(Seen{*e, Clock::now()});
    }
    self->cv_.notify_all();
  }
  // Waits until `n` events of `kind` are in, or the deadline passes.
  bool WaitFor(int kind, int n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return CountLocked(kind) >= n; });
  }
  int Count(int kind) {
    std::lock_guard<std::mutex> lock(m_);
    return CountLocked(kind);
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  // "arrive 01", "depart 02", "offline", "online".
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const Seen& s : All()) {
      const qm_event& e = s.event;
      switch (e.kind) {
        case QM_EVENT_ARRIVE:
          out.push_back("arrive " + Last(e));
          break;
        case QM_EVENT_DEPART:
          out.push_back("depart " + Last(e));
          break;
        case QM_EVENT_READER_OFFLINE:
          out.emplace_back("offline");
          break;
        case QM_EVENT_READER_ONLINE:
          out.emplace_back("online");
          break;
        default:
          break;
      }
    }
    return out;
  }

 private:
  static std::string Last(const qm_event& e) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", e.epc_len > 0 ? e.epc[e.epc_len - 1] : 0);
    return b;
  }
  int CountLocked(int kind) const {
    int n = 0;
    for (const Seen& s : seen_) n += s.event.kind == kind;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : ", ") + l;
  return s;
}

qm_watch_options Options(uint32_t depart_ms) {
  qm_watch_options o;
  qm_watch_options_init(&o);
  o.depart_ms = depart_ms;
  o.stats_ms = 0;
  return o;
}

class WatchE2E : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override { qm_close(reader); }
  std::string home;
  e2e::SimProcess sim;
  qm_reader* reader = nullptr;
};

TEST_P(WatchE2E, AScheduleGivesItsArrivalsAndDeparturesInOrder) {
  const Model m = GetParam();
  const std::string path = home + "/schedule";
  // 400 ms between changes, departures 250 ms after the last read: every
  // event has 150 ms or more to itself.
  std::ofstream(path) << "0     +300833B200000001\n"
                         "400   +300833B200000002\n"
                         "800   -300833B200000001\n"
                         "1200  +300833B200000003\n"
                         "1600  -300833B200000002\n"
                         "2000  -300833B200000003\n";
  std::vector<std::string> args = ReaderArgs(m);
  args.insert(args.end(), {"--schedule", path, "--pace"});
  ASSERT_TRUE(sim.Start(args)) << sim.output;
  const int64_t ready_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ASSERT_EQ(qm_open(Uri(m).c_str(), &reader), QM_OK);
  Recorder rec;
  qm_watch_options o = Options(250);
  ASSERT_EQ(qm_watch_start(reader, &o, &Recorder::Fn, &rec), QM_OK);
  ASSERT_TRUE(rec.WaitFor(QM_EVENT_DEPART, 3, Clock::now() + std::chrono::seconds(10)));
  ASSERT_EQ(qm_watch_stop(reader), QM_OK);
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"online", "arrive 01", "arrive 02", "depart 01",
                                                   "arrive 03", "depart 02", "depart 03"}));
  // No read after the tag left (the schedule starts before the emulator
  // says it is ready; 100 ms for a round in flight).
  const int64_t leaves_ms[] = {800, 1600, 2000};
  for (const Seen& s : rec.All()) {
    if (s.event.kind != QM_EVENT_DEPART) continue;
    const int tag = s.event.epc[s.event.epc_len - 1];
    EXPECT_LE(s.event.last_seen_us, ready_us + (leaves_ms[tag - 1] + 100) * 1000) << tag;
    EXPECT_GE(s.event.time_us - s.event.last_seen_us, 250 * 1000) << tag;
    EXPECT_GE(s.event.count, 2u) << tag;
  }
}

// Unplugged for 1 s, three times depart_ms: within the hold the tags stay
// (one outage, no departure, no second arrival); past a hold of 200 ms each
// departs once (reader-offline, its last read from before) and arrives anew.
TEST_P(WatchE2E, AnUnpluggedReaderIsOneOutageAndHoldsItsField) {
  const Model m = GetParam();
  for (const uint32_t hold_ms : {300000u, 200u}) {
    SCOPED_TRACE(hold_ms);
    e2e::SimProcess sim;
    std::vector<std::string> args = ReaderArgs(m);
    args.insert(args.end(), {"--tags", "2", "--fault", "unplug-after=1500,back-after=1000"});
    ASSERT_TRUE(sim.Start(args)) << sim.output;
    ASSERT_EQ(qm_open(Uri(m).c_str(), &reader), QM_OK);
    Recorder rec;
    qm_watch_options o = Options(300);
    o.offline_hold_ms = hold_ms;
    ASSERT_EQ(qm_watch_start(reader, &o, &Recorder::Fn, &rec), QM_OK);
    ASSERT_TRUE(rec.WaitFor(QM_EVENT_READER_OFFLINE, 1, Clock::now() + std::chrono::seconds(10)));
    // When the emulator is back, as its own output says.
    Clock::time_point back{};
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up) {
      sim.Drain();
      if (sim.output.find("plugged in again") != std::string::npos) {
        back = Clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(back, Clock::time_point{}) << sim.output;
    ASSERT_TRUE(rec.WaitFor(QM_EVENT_READER_ONLINE, 2, back + std::chrono::seconds(2)))
        << "no reader-online within 2 s of the return; events: " << Joined(rec.Lines()) << "\n"
        << sim.output;
    // A few rounds more: the tags are read again, and stay.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(qm_watch_stop(reader), QM_OK);
    qm_close(reader);
    reader = nullptr;
    std::vector<int> kinds;
    std::vector<int> reasons;
    int64_t offline_us = 0;
    for (const Seen& s : rec.All()) {
      const qm_event& e = s.event;
      kinds.push_back(e.kind);
      if (e.kind == QM_EVENT_DEPART) {
        reasons.push_back(e.depart_reason);
        if (e.depart_reason == QM_DEPART_READER_OFFLINE) {
          EXPECT_LT(e.last_seen_us, offline_us);
          EXPECT_GE(e.time_us - offline_us, 200 * 1000);
        }
      }
      if (e.kind == QM_EVENT_READER_OFFLINE) {
        offline_us = e.time_us;
        EXPECT_EQ(e.error, QM_E_GONE) << qm_strerror(e.error);
      }
      if (e.kind == QM_EVENT_READER_ONLINE) {
        EXPECT_EQ(e.firmware, m.hid ? 0x0201 : 0x0105);
        EXPECT_EQ(e.address, 0);
      }
    }
    const std::vector<int> held = {QM_EVENT_READER_ONLINE,  QM_EVENT_ARRIVE,        QM_EVENT_ARRIVE,
                                   QM_EVENT_READER_OFFLINE, QM_EVENT_READER_ONLINE, QM_EVENT_DEPART,
                                   QM_EVENT_DEPART};
    const std::vector<int> past_hold = {QM_EVENT_READER_ONLINE,  QM_EVENT_ARRIVE, QM_EVENT_ARRIVE,
                                        QM_EVENT_READER_OFFLINE, QM_EVENT_DEPART, QM_EVENT_DEPART,
                                        QM_EVENT_READER_ONLINE,  QM_EVENT_ARRIVE, QM_EVENT_ARRIVE,
                                        QM_EVENT_DEPART,         QM_EVENT_DEPART};
    EXPECT_EQ(kinds, hold_ms > 1000 ? held : past_hold) << Joined(rec.Lines());
    const std::vector<int> want_reasons =
        hold_ms > 1000 ? std::vector<int>{QM_DEPART_STOP, QM_DEPART_STOP}
                       : std::vector<int>{QM_DEPART_READER_OFFLINE, QM_DEPART_READER_OFFLINE, QM_DEPART_STOP,
                                          QM_DEPART_STOP};
    EXPECT_EQ(reasons, want_reasons);
  }
}

TEST_P(WatchE2E, StopDuringAnOutageEndsTheWatchWithItsFinalDepartures) {
  const Model m = GetParam();
  std::vector<std::string> args = ReaderArgs(m);
  args.insert(args.end(), {"--tags", "2", "--fault", "unplug-after=800"});  // for good
  ASSERT_TRUE(sim.Start(args)) << sim.output;
  ASSERT_EQ(qm_open(Uri(m).c_str(), &reader), QM_OK);
  Recorder rec;
  qm_watch_options o = Options(60000);
  o.reconnect_max_ms = 60000;  // its pauses grow long
  ASSERT_EQ(qm_watch_start(reader, &o, &Recorder::Fn, &rec), QM_OK);
  ASSERT_TRUE(rec.WaitFor(QM_EVENT_READER_OFFLINE, 1, Clock::now() + std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // into a back-off pause
  ASSERT_EQ(qm_watch_stop(reader), QM_OK);
  EXPECT_EQ(rec.Count(QM_EVENT_READER_OFFLINE), 1);
  EXPECT_EQ(rec.Count(QM_EVENT_ARRIVE), 2);
  EXPECT_EQ(rec.Count(QM_EVENT_DEPART), 2);
  EXPECT_EQ(qm_watch_stop(reader), QM_E_STATE);
}

TEST_P(WatchE2E, OtherCallsGetInBetweenRoundsAndCloseStopsTheWatch) {
  const Model m = GetParam();
  std::vector<std::string> args = ReaderArgs(m);
  args.insert(args.end(), {"--tags", "3", "--pace"});
  ASSERT_TRUE(sim.Start(args)) << sim.output;
  ASSERT_EQ(qm_open(Uri(m).c_str(), &reader), QM_OK);
  Recorder rec;
  qm_watch_options o = Options(3000);
  o.interval_ms = 0;  // rounds back to back: the calls get in between them
  ASSERT_EQ(qm_watch_start(reader, &o, &Recorder::Fn, &rec), QM_OK);
  ASSERT_TRUE(rec.WaitFor(QM_EVENT_ARRIVE, 1, Clock::now() + std::chrono::seconds(10)));
  for (int i = 0; i < 20; ++i) {
    int major = -1, minor = -1;
    ASSERT_EQ(qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK) << i;
    EXPECT_GT(major, 0);
  }
  EXPECT_EQ(qm_watch_start(reader, &o, &Recorder::Fn, &rec), QM_E_STATE);
  ASSERT_TRUE(rec.WaitFor(QM_EVENT_ARRIVE, 3, Clock::now() + std::chrono::seconds(10)));
  qm_close(reader);  // stops the watch first
  reader = nullptr;
  EXPECT_EQ(rec.Count(QM_EVENT_DEPART), 3);
  EXPECT_EQ(rec.Count(QM_EVENT_READER_OFFLINE), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModels, WatchE2E, ::testing::Values(Model{"Serial", false}, Model{"Hid", true}),
                         [](const ::testing::TestParamInfo<Model>& p) { return p.param.name; });

}  // namespace
