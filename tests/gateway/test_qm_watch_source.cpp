// The engine-backed source while its reader cannot be opened: what happens to
// the tags carried over from the last run, and what a stop does with them. (With readers there, the source
// runs end to end against qm900-sim in test_gateway_sim.py.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qm900_reader.h"
#include "source/qm_watch_source.h"

namespace qm900::gateway {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  EventCallback callback() {
    return [this](const WatchEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // The events so far, once there are at least `n` (or after 5 s).
  std::vector<WatchEvent> wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<WatchEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
};

SourceOptions absent_reader(uint32_t depart_ms, uint32_t hold_ms) {
  SourceOptions o;
  o.name = "door";
  o.device = "serial:/nonexistent/qm900-gateway-test?baud=9600";
  o.depart_ms = depart_ms;
  o.offline_hold_ms = hold_ms;
  return o;
}

Tag carried(uint8_t last_byte) {
  Tag t;
  t.address = 0;
  t.epc = {0xE2, 0x00, 0x00, last_byte};
  t.first_seen_us = 1'700'000'000'000'000 + last_byte;
  t.last_seen_us = 1'700'000'005'000'000 + last_byte;
  t.count = 40 + last_byte;
  t.level = 90;
  return t;
}

void expect_departure_of(const WatchEvent& e, const Tag& t, DepartReason reason) {
  EXPECT_EQ(e.kind, EventKind::depart);
  EXPECT_EQ(e.epc, t.epc);
  EXPECT_EQ(e.first_seen_us, t.first_seen_us);
  EXPECT_EQ(e.last_seen_us, t.last_seen_us);  // its own last sighting, not the decision's
  EXPECT_EQ(e.count, t.count);
  EXPECT_EQ(e.reason, reason);
}

// The reader stays away: reader-offline once (whatever the retries), with
// what the system says of the device; the carried-over tags are held as the
// engine holds them through an outage, and depart (reader-offline) once the
// hold has run out: from the reader-offline, or with no hold depart_ms after
// the start. Nothing comes after stop.
TEST(QmWatchSource, CarriedTagsAreHeldWhileTheReaderCannotBeOpened) {
  const struct {
    uint32_t depart_ms, hold_ms;
    std::chrono::milliseconds at_least;
  } cases[] = {{60000, 300, 300ms}, {300, 0, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    Recorder rec;
    auto source = make_qm_watch_factory().create(absent_reader(c.depart_ms, c.hold_ms));
    const auto started = std::chrono::steady_clock::now();
    source->start({carried(1), carried(2)}, rec.callback());
    std::vector<WatchEvent> got = rec.wait(3);
    const auto departed = std::chrono::steady_clock::now();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, EventKind::reader_offline);
    EXPECT_EQ(got[0].error, QM_E_NO_DEVICE);
    EXPECT_EQ(got[0].message, qm_strerror(QM_E_NO_DEVICE));
    EXPECT_EQ(got[0].detail, "/nonexistent/qm900-gateway-test: No such file or directory");
    expect_departure_of(got[1], carried(1), DepartReason::reader_offline);
    expect_departure_of(got[2], carried(2), DepartReason::reader_offline);
    EXPECT_GE(departed - started, c.at_least);
    EXPECT_LT(departed - started, 5s);
    // Two more open attempts fail meanwhile (at 250 and 750 ms): still one
    // reader-offline.
    std::this_thread::sleep_for(900ms);
    source->stop(DepartReason::stop);
    EXPECT_EQ(rec.events().size(), 3u);
  }
}

// Stopped within the hold: the tags never handed to an engine depart only
// when the stop asks for it, with its reason; else the gateway's record
// carries them over.
TEST(QmWatchSource, StopDepartsTheTagsNeverHandedToAnEngineOnlyWhenAsked) {
  for (const DepartReason reason : {DepartReason::none, DepartReason::stop, DepartReason::removed}) {
    SCOPED_TRACE(static_cast<int>(reason));
    Recorder rec;
    auto source = make_qm_watch_factory().create(absent_reader(100, 60000));
    source->start({carried(7)}, rec.callback());
    ASSERT_EQ(rec.wait(1).size(), 1u);   // reader-offline
    std::this_thread::sleep_for(200ms);  // past depart_ms: held all the same
    ASSERT_EQ(rec.events().size(), 1u);
    source->stop(reason);
    std::vector<WatchEvent> got = rec.events();
    ASSERT_EQ(got.size(), reason == DepartReason::none ? 1u : 2u);
    if (reason != DepartReason::none) expect_departure_of(got[1], carried(7), reason);
    source->stop(DepartReason::stop);  // again (the destructor does): nothing twice
    EXPECT_EQ(rec.events().size(), got.size());
  }
}

}  // namespace
}  // namespace qm900::gateway
