// Faults on the wire, for every export family: qm900-sim spoils exactly one
// answer (--fault KIND --fault-every N) and the built library must give the
// family's result, leave the caller's outputs alone when it fails, return
// within its time bound, and work again on the next call. Then repeated opens
// and closes of both models, which the memory check runs as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Scheduling on a shared machine; the bounds themselves are the library's.
constexpr int kSlackMs = 600;
constexpr int kSerialReceiveMs = 200;
constexpr int kHidReportWaitMs = 2000;
constexpr int kTunnelAttempts = 3;
// The sim's late answers come this long after the request.
constexpr int kSerialLateMs = 350;
constexpr int kHidLateMs = 2500;

constexpr uint8_t kCanary = 0xA5;
constexpr int32_t kIntCanary = 0x5A5A5A5A;

// Everything a call may write, filled with canaries before it.
struct Outputs {
  std::array<uint8_t, 1024> bytes;
  int32_t n1, n2;
  Outputs() { Reset(); }
  void Reset() {
    bytes.fill(kCanary);
    n1 = n2 = kIntCanary;
  }
  bool operator==(const Outputs& o) const { return bytes == o.bytes && n1 == o.n1 && n2 == o.n2; }
};

enum class Fault { kDrop, kCorrupt, kSplit, kLate, kGarbage, kDouble, kHangup };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kDrop:
      return "drop";
    case Fault::kCorrupt:
      return "corrupt";
    case Fault::kSplit:
      return "split";
    case Fault::kLate:
      return "late";
    case Fault::kGarbage:
      return "garbage";
    case Fault::kDouble:
      return "double";
    case Fault::kHangup:
      return "hangup";
  }
  return "?";
}

struct Family {
  const char* name;
  bool hid;
  std::vector<std::string> sim_args;  // the reader and its tags
  // Longest a call may take when no valid answer comes.
  int bound_ms;
  std::function<int32_t(Outputs&)> call;
  // Faults after which the family still succeeds (besides split and double,
  // which succeed everywhere): the tunnel receives up to three times, so a
  // late answer or one behind a noise frame is still taken.
  std::vector<Fault> also_succeeds;
  // A failed call may set the first output byte to 0 (the tunnel inventory
  // clears its record list first); every other byte stays.
  bool clears_first_byte = false;
};

// One Gen2 tag whose EPC (48 bytes) makes the tunnel's inventory answer two
// HID reports long, so that a split or a hang-up falls between reports.
std::string WriteLongEpcTag(const std::string& home) {
  std::string path = home + "/long_epc_tag.txt";
  std::ofstream f(path);
  f << "E2801160" << std::string(84, 'A') << "BEEF - - level=200\n";
  return path;
}

std::vector<Family> Families(const std::string& home) {
  const int serial = kSerialReceiveMs + kSlackMs;
  const int hid = kHidReportWaitMs + kSlackMs;
  const int tunnel = kTunnelAttempts * kHidReportWaitMs + kSlackMs;
  return {
      {"ReaderParametersSerial",
       false,
       {"--com", "1"},
       serial,
       [](Outputs& o) { return QM_GetWorkMode(0, o.bytes.data()); },
       {}},
      {"ReaderParametersHid",
       true,
       {"--hid"},
       hid,
       [](Outputs& o) { return QM_GetReaderSerial(0, o.bytes.data()); },
       {}},
      {"Gen2Serial",
       false,
       {"--com", "1", "--tags", "5"},
       serial,
       [](Outputs& o) { return QM_G2_Inventory(0, 1, 0, 0, &o.n1, &o.n2, o.bytes.data()); },
       {}},
      {"Gen2HidTunnel",
       true,
       {"--hid", "--tags-file", WriteLongEpcTag(home)},
       tunnel,
       [](Outputs& o) { return QM_G2_Inventory(0, 1, 0, 0, &o.n1, &o.n2, o.bytes.data()); },
       {Fault::kLate, Fault::kGarbage},
       true},
      {"Iso6BSerial",
       false,
       {"--com", "1", "--tags-6b", "3"},
       serial,
       [](Outputs& o) { return QM_6B_MultiInventory(0, &o.n1, o.bytes.data()); },
       {}},
  };
}

bool Succeeds(const Family& f, Fault fault) {
  if (fault == Fault::kSplit || fault == Fault::kDouble) return true;
  for (Fault s : f.also_succeeds) {
    if (s == fault) return true;
  }
  return false;
}

int32_t Open(const Family& f) { return f.hid ? QM_USBHIDInitial() : QM_ComInitial(1, 19200); }

// The reader comes back: the HID socket is still listened on; the serial
// reader's pty returns after a moment under the same ~/.qm900/com1. Until
// then COM1 would name /dev/ttyS0, which is no reader.
bool Reopen(const Family& f, const std::string& home) {
  if (f.hid) return QM_USBHIDInitial() == 1;
  const std::string link = home + "/.qm900/com1";
  const auto t0 = Clock::now();
  while (MsSince(t0) < 5000) {
    if (access(link.c_str(), F_OK) == 0) return QM_ComInitial(1, 19200) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class FaultsE2E : public ::testing::TestWithParam<std::tuple<int, Fault>> {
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

TEST_P(FaultsE2E, ResultOutputsTimeAndTheNextCall) {
  const auto [index, fault] = GetParam();
  const Family f = Families(home)[static_cast<size_t>(index)];
  // The faulted answer is the one to the second call: on the HID reader the
  // open query's answer comes first.
  const int faulted = f.hid ? 3 : 2;
  std::vector<std::string> args = f.sim_args;
  args.insert(args.end(), {"--fault", FaultName(fault), "--fault-every", std::to_string(faulted)});
  ASSERT_TRUE(sim.Start(args)) << sim.output;
  ASSERT_EQ(Open(f), 1);

  Outputs baseline;
  const int32_t expected = f.call(baseline);
  ASSERT_GT(expected, 0) << "the unspoilt answer must succeed";

  Outputs out;
  const auto t0 = Clock::now();
  const int32_t r = f.call(out);
  const long long took = MsSince(t0);
  EXPECT_LE(took, f.bound_ms) << "the call overran its time bound";
  std::printf("[ outcome  ] %s, %s: %d in %lld ms\n", f.name, FaultName(fault), r, took);
  if (Succeeds(f, fault)) {
    EXPECT_EQ(r, expected);
    EXPECT_TRUE(out == baseline) << "outputs differ from the unspoilt call's";
  } else {
    EXPECT_EQ(r, -1);
    Outputs untouched;
    if (f.clears_first_byte) untouched.bytes[0] = 0;
    EXPECT_TRUE(out == untouched) << "a failed call wrote into the caller's outputs";
  }

  if (fault == Fault::kHangup) {
    // Gone: every call fails at once, nothing waits on a dead device.
    const auto t1 = Clock::now();
    Outputs gone;
    EXPECT_EQ(f.call(gone), -1);
    EXPECT_LE(MsSince(t1), f.bound_ms);
    ASSERT_TRUE(Reopen(f, home)) << "the reader came back but could not be opened again";
  } else if (fault == Fault::kLate) {
    // Let the late answer arrive: the next request must not take it for its
    // own (the receive queue is emptied before each request).
    const int late = f.hid ? kHidLateMs : kSerialLateMs;
    const long long left = late + 150 - MsSince(t0);
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
  }

  Outputs next;
  EXPECT_EQ(f.call(next), expected) << "the call after the fault failed";
  EXPECT_TRUE(next == baseline);
  sim.Drain();
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, Fault>>& info) {
  static const char* const kNames[] = {"ReaderParametersSerial", "ReaderParametersHid", "Gen2Serial",
                                       "Gen2HidTunnel", "Iso6BSerial"};
  std::string fault = FaultName(std::get<1>(info.param));
  fault[0] = static_cast<char>(fault[0] - 'a' + 'A');
  return std::string(kNames[std::get<0>(info.param)]) + "_" + fault;
}

INSTANTIATE_TEST_SUITE_P(EveryFamilyEveryFault, FaultsE2E,
                         ::testing::Combine(::testing::Range(0, 5),
                                            ::testing::Values(Fault::kDrop, Fault::kCorrupt, Fault::kSplit,
                                                              Fault::kLate, Fault::kGarbage, Fault::kDouble,
                                                              Fault::kHangup)),
                         CaseName);

// A late answer that arrives while the next request waits for its own must
// not pass for that request's answer when it answers another command: the
// next call fails with its outputs untouched, or gets its own answer, but
// never the earlier command's data as a success.
// A late answer that has arrived by the time of the next request is thrown
// away before that request goes out, so the next call gets its own answer.
TEST(LateAnswerE2E, IsDiscardedBeforeTheNextRequest) {
  struct Case {
    const char* name;
    bool hid;
    int late_ms;                            // when the emulator sends a late answer, with some slack
    std::function<int32_t(Outputs&)> call;  // a command other than the version query
  } cases[] = {
      {"serial", false, 600, [](Outputs& o) { return QM_GetWorkMode(0, o.bytes.data()); }},
      {"HID", true, 800, [](Outputs& o) { return QM_GetReaderSerial(0, o.bytes.data()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(e2e::UseTempHome().empty());
    e2e::SimProcess sim;
    // The version query's answer is the one that comes late: it follows the
    // open query's (HID) and two unspoilt ones, and the two after it are
    // unspoilt again.
    ASSERT_TRUE(sim.Start({c.hid ? "--hid" : "--com", c.hid ? "reader" : "1", "--fault", "late",
                           "--fault-every", c.hid ? "4" : "3"}))
        << sim.output;
    ASSERT_EQ(c.hid ? QM_USBHIDInitial() : QM_ComInitial(1, 19200), 1);
    Outputs baseline, again;
    ASSERT_GT(c.call(baseline), 0);
    ASSERT_GT(c.call(again), 0);
    ASSERT_TRUE(again == baseline);
    EXPECT_EQ(QM_GetReaderVersion(0), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.late_ms));  // the late answer is in

    Outputs out;
    EXPECT_GT(c.call(out), 0);
    EXPECT_TRUE(out == baseline) << "took the late answer to another command for its own";
    QM_ComFree();
    QM_USBHIDFree();
  }
}

// Both models opened and closed over and over, alone and side by side: each
// open works, the connection answers, and nothing is left behind (the memory
// check runs this too).
TEST(OpenCloseE2E, BothModelsRepeatedly) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "1", "--hid"})) << sim.output;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
    EXPECT_EQ(QM_GetReaderVersion(0), 0x0105);
    ASSERT_EQ(QM_USBHIDInitial(), 1);  // the serial port stays open, idle
    EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);  // closes and reopens the port
    EXPECT_EQ(QM_GetReaderVersion(0), 0x0105);
    EXPECT_EQ(QM_USBHIDFree(), 0);
    EXPECT_EQ(QM_GetReaderVersion(0), -1);  // mode closed, though the port is open
    EXPECT_EQ(QM_ComFree(), 1);
    ASSERT_EQ(QM_USBHIDInitial(), 1);  // a second HID open in a row replaces the first
    ASSERT_EQ(QM_USBHIDInitial(), 1);
    EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);
    EXPECT_EQ(QM_USBHIDFree(), 0);
    EXPECT_EQ(QM_USBHIDFree(), 0);
    EXPECT_EQ(QM_ComFree(), 1);
  }
}

}  // namespace
