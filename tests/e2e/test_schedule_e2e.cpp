// The emulator drives the library through time: tags entering and leaving
// on a schedule, seen through inventory rounds; a reader unplugged and
// plugged in again, on both models.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Field = std::set<Bytes>;
using Clock = std::chrono::steady_clock;

// A COM number without /dev/ttyS behind it here: while the emulator's link
// is away, opening it must fail rather than reach a real port.
constexpr int kCom = 7;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Bytes Epc(int n) { return {0x30, 0x08, 0x33, 0xB2, 0x00, 0x00, 0x00, static_cast<unsigned char>(n)}; }

struct Model {
  const char* name;
  bool hid;
};

// By name: gtest would otherwise print the struct's bytes, padding included,
// which valgrind rightly reports as uninitialised.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

std::vector<std::string> ReaderArgs(const Model& m) {
  if (m.hid) return {"--hid"};
  return {"--com", std::to_string(kCom)};
}

bool Open(const Model& m) { return m.hid ? QM_USBHIDInitial() == 1 : QM_ComInitial(kCom, 19200) == 1; }

// The tags one inventory round sees. The serial reader lists the field in
// one answer; the HID reader's module answers one tag a poll, walking the
// field, so a round is enough polls to walk it (it never holds more than
// three tags here).
Field Round(const Model& m) {
  Field seen;
  const int polls = m.hid ? 4 : 1;
  for (int i = 0; i < polls; ++i) {
    int32_t count = 0, bytes = 0;
    unsigned char list[1024] = {};
    if (QM_G2_Inventory(m.hid ? 0 : 255, 1, 0, 0, &count, &bytes, list) < 0) continue;
    for (int32_t k = 0, at = 0; k < count && at < bytes; ++k) {
      seen.insert(Bytes(list + at + 1, list + at + 1 + list[at]));
      at += 1 + list[at];
    }
  }
  return seen;
}

class ScheduleE2E : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override {
    QM_ComFree();
    QM_USBHIDFree();
  }
  std::string home;
  e2e::SimProcess sim;
};

TEST_P(ScheduleE2E, InventoryRoundsFollowArrivalsAndDepartures) {
  const Model m = GetParam();
  // One change at a time, 300 ms apart: every state lasts many rounds, and a
  // round that straddles a change sees the state before or after it (or,
  // polling tag by tag, their union, which is one of the two).
  const std::string path = home + "/schedule";
  std::ofstream(path) << "# ms  change\n"
                         "0     +300833B200000001\n"
                         "300   +300833B200000002\n"
                         "600   -300833B200000001\n"
                         "900   +300833B200000003\n"
                         "1200  -300833B200000002\n"
                         "1500  -300833B200000003\n";
  std::vector<std::string> args = ReaderArgs(m);
  args.insert(args.end(), {"--schedule", path});
  ASSERT_TRUE(sim.Start(args)) << sim.output;
  const auto t0 = Clock::now();
  ASSERT_TRUE(Open(m));

  std::vector<Field> states;
  int rounds = 0;
  while (MsSince(t0) < 4000) {
    const Field seen = Round(m);
    ++rounds;
    if (states.empty() || states.back() != seen) states.push_back(seen);
    if (states.size() >= 6 && seen.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<Field> expected = {
      {Epc(1)}, {Epc(1), Epc(2)}, {Epc(2)}, {Epc(2), Epc(3)}, {Epc(3)}, {},
  };
  EXPECT_EQ(states, expected) << m.name << ": " << states.size() << " distinct states in " << rounds
                              << " rounds";
}

TEST_P(ScheduleE2E, AnUnpluggedReaderFailsFastAndWorksAgainAfterReopening) {
  const Model m = GetParam();
  std::vector<std::string> args = ReaderArgs(m);
  args.insert(args.end(), {"--fault", "unplug-after=400,back-after=1500,repeat"});
  ASSERT_TRUE(sim.Start(args)) << sim.output;
  ASSERT_TRUE(Open(m));
  const int32_t version = QM_GetReaderVersion(m.hid ? 0 : 255);
  ASSERT_GT(version, 0);

  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(std::string(m.name) + ", outage " + std::to_string(outage));
    // Working until the reader goes away.
    const auto wait_start = Clock::now();
    while (QM_GetReaderVersion(m.hid ? 0 : 255) == version && MsSince(wait_start) < 3000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_LT(MsSince(wait_start), 3000) << "the reader never went away";
    // Gone: each call fails at once, without waiting out a time-out (200 ms
    // serial, 2000 ms a HID report).
    for (int i = 0; i < 3; ++i) {
      const auto t = Clock::now();
      EXPECT_EQ(QM_GetReaderVersion(m.hid ? 0 : 255), -1);
      EXPECT_LT(MsSince(t), 100);
    }
    // Reopening fails while it is away, then finds the fresh device.
    int refused = 0;
    const auto reopen_start = Clock::now();
    while (!Open(m) && MsSince(reopen_start) < 3000) {
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_LT(MsSince(reopen_start), 3000) << "the reader did not come back";
    EXPECT_GT(refused, 0) << "opened while the reader was unplugged";
    EXPECT_EQ(QM_GetReaderVersion(m.hid ? 0 : 255), version);
  }
  sim.Stop();
  EXPECT_NE(sim.output.find("plugged in again"), std::string::npos) << sim.output;
}

INSTANTIATE_TEST_SUITE_P(BothModels, ScheduleE2E,
                         ::testing::Values(Model{"serial", false}, Model{"hid", true}),
                         [](const ::testing::TestParamInfo<Model>& i) { return std::string(i.param.name); });

}  // namespace
