// Readers on the network, through the built library: qm900-sim's own TCP
// and RFC 2217 listeners, and ser2net (raw and telnet(rfc2217)) in front of
// the emulator's pty. Reader parameters and Gen2 tag memory through each
// (an EPC full of 0xFF, so every frame carries Telnet's escape byte), a
// baud change that ser2net applies to the pty, one client at a time, and a
// watch across a ser2net restart with every event once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qm900.h"
#include "fault_proxy.h"
#include "qm900_reader.h"
#include "ser2net_process.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kCom = 6;
const Bytes kFfEpc = {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const char kTags[] =
    "FFFF00FFFFFFFFFFFFFFFFFF  E2801105  0000000000000000\n"
    "300833B2DDD9014000000002  E2801105  0000000000000000\n";

struct Path {
  const char* name;
  bool ser2net;  // else the emulator's own listener
  bool rfc2217;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

// The emulator (and ser2net in front of it) for one path; the reader
// listens strictly at 19200 baud, so a line at another rate is not heard.
class NetworkE2E : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    const Path p = GetParam();
    if (p.ser2net && e2e::Ser2netPath().empty()) GTEST_SKIP() << "ser2net is not installed (Debian: ser2net)";
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    std::ofstream(home + "/tags.txt") << kTags;
    std::vector<std::string> args = {"--tags-file", home + "/tags.txt", "--baud", "19200"};
    if (p.ser2net) {
      args.insert(args.end(), {"--com", std::to_string(kCom)});
    } else {
      args.insert(args.end(), {p.rfc2217 ? "--rfc2217" : "--tcp", "0"});
    }
    ASSERT_TRUE(sim.Start(args)) << sim.output;
    if (!p.ser2net) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(sim.output, m, std::regex(R"(((tcp|rfc2217)://127\.0\.0\.1:\d+))")))
          << sim.output;
      uri = m[1].str() + (p.rfc2217 ? "?baud=19200" : "");
      return;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sim.output, m, std::regex(R"(-> (/dev/pts/\d+))"))) << sim.output;
    server = std::make_unique<e2e::Ser2net>(home, m[1].str(), p.rfc2217, 19200);
    ASSERT_TRUE(server->Start()) << "ser2net did not start";
    uri = server->Uri(19200);
  }
  void TearDown() override { qm_close(reader); }

  std::string home, uri;
  e2e::SimProcess sim;
  std::unique_ptr<e2e::Ser2net> server;
  qm_reader* reader = nullptr;
};

TEST_P(NetworkE2E, ParametersAndTagMemory) {
  ASSERT_EQ(qm_open(uri.c_str(), &reader), QM_OK) << uri;
  EXPECT_STREQ(qm_uri(reader), uri.c_str());
  int major = 0, minor = 0, power = 0;
  ASSERT_EQ(qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK);
  EXPECT_EQ(major * 100 + minor, 105);
  ASSERT_EQ(qm_set_power(reader, QM_ADDRESS_DEFAULT, 17), QM_OK);
  ASSERT_EQ(qm_get_power(reader, QM_ADDRESS_DEFAULT, &power), QM_OK);
  EXPECT_EQ(power, 17);
  uint8_t mode[6] = {1, 0, 0, 0, 0, 0}, back[6] = {};
  ASSERT_EQ(qm_set_work_mode(reader, QM_ADDRESS_DEFAULT, mode), QM_OK);
  ASSERT_EQ(qm_get_work_mode(reader, QM_ADDRESS_DEFAULT, back), QM_OK);
  EXPECT_EQ(Bytes(back, back + 6), Bytes(mode, mode + 6));

  qm_tag tags[8];
  size_t count = 0;
  ASSERT_EQ(qm_inventory(reader, QM_ADDRESS_DEFAULT, nullptr, tags, 8, &count, nullptr), QM_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(Bytes(tags[0].epc, tags[0].epc + tags[0].epc_len), kFfEpc);
  // User memory of the 0xFF tag: 0xFF bytes written, read back, both ways
  // through the escape.
  const Bytes data = {0xFF, 0xFF, 0x12, 0xFF};
  ASSERT_EQ(
      qm_write(reader, QM_ADDRESS_DEFAULT, kFfEpc.data(), kFfEpc.size(), 3, 1, 0, data.data(), data.size()),
      QM_OK);
  uint8_t got[16];
  size_t length = 0;
  ASSERT_EQ(
      qm_read(reader, QM_ADDRESS_DEFAULT, kFfEpc.data(), kFfEpc.size(), 3, 1, 2, 0, got, sizeof got, &length),
      QM_OK);
  EXPECT_EQ(Bytes(got, got + length), data);
  // The reader's own refusal comes through as on a serial line.
  EXPECT_EQ(qm_read(reader, QM_ADDRESS_DEFAULT, kFfEpc.data(), kFfEpc.size(), 3, 200, 2, 0, got, sizeof got,
                    &length),
            QM_E_STATUS(0xF8));
}

// RFC 2217 carries the rate: the reader switches and the line follows (the
// emulator hears only its own rate). Behind a raw port the server's rate is
// fixed, so the library refuses to switch the reader away from it.
TEST_P(NetworkE2E, BaudChange) {
  ASSERT_EQ(qm_open(uri.c_str(), &reader), QM_OK) << uri;
  int major = 0, minor = 0;
  if (!GetParam().rfc2217) {
    EXPECT_EQ(qm_change_baud(reader, QM_ADDRESS_DEFAULT, 57600), QM_E_NOT_SUPPORTED);
    EXPECT_EQ(qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK);
    return;
  }
  ASSERT_EQ(qm_change_baud(reader, QM_ADDRESS_DEFAULT, 57600), QM_OK);
  EXPECT_NE(std::string(qm_uri(reader)).find("?baud=57600"), std::string::npos) << qm_uri(reader);
  EXPECT_EQ(qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK) << sim.output;
  // Opened at the old rate, the reader is not heard.
  qm_reader* old_rate = nullptr;
  qm_close(reader);
  reader = nullptr;
  ASSERT_EQ(qm_open(uri.c_str(), &old_rate), QM_OK);
  EXPECT_EQ(qm_get_version(old_rate, QM_ADDRESS_DEFAULT, &major, &minor), QM_E_TIMEOUT);
  qm_close(old_rate);
}

// One client at a time, as a device server: the second is turned away
// (rfc2217 during the Telnet set-up, raw at its first request), and the
// first goes on unharmed.
TEST_P(NetworkE2E, SecondClientIsTurnedAway) {
  ASSERT_EQ(qm_open(uri.c_str(), &reader), QM_OK) << uri;
  int major = 0, minor = 0;
  qm_reader* second = nullptr;
  const int opened = qm_open(uri.c_str(), &second);
  if (GetParam().rfc2217) {
    EXPECT_EQ(opened, QM_E_BUSY);
  } else {
    ASSERT_EQ(opened, QM_OK);
    EXPECT_EQ(qm_get_version(second, QM_ADDRESS_DEFAULT, &major, &minor), QM_E_GONE);
  }
  qm_close(second);
  EXPECT_EQ(qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK);
}

INSTANTIATE_TEST_SUITE_P(Paths, NetworkE2E,
                         ::testing::Values(Path{"sim_tcp", false, false}, Path{"sim_rfc2217", false, true},
                                           Path{"ser2net_raw", true, false},
                                           Path{"ser2net_rfc2217", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 42 reach a network reader by its COM number: the user's own link
// names the URI (made by qm900 ports link, which first checks its form),
// and QM_ComInitial's rate is the one rfc2217 sets.
TEST(NetworkComLinkE2E, TheFortyTwoReachANetworkReaderThroughACOMLink) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--rfc2217", "0", "--baud", "38400", "--version", "2.10"})) << sim.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sim.output, m, std::regex(R"((rfc2217://127\.0\.0\.1:\d+))"))) << sim.output;
  std::string out;
  EXPECT_EQ(
      e2e::RunCommand(std::string(QM900_CLI_PATH) + " ports link 9 '" + m[1].str() + "?baud=1234'", &out), 2)
      << out;
  EXPECT_NE(out.find("none of the reader's"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " ports link 9 " + m[1].str(), &out), 0) << out;
  EXPECT_NE(out.find("a reader on the network"), std::string::npos) << out;
  ASSERT_EQ(QM_ComInitial(9, 38400), 1);
  EXPECT_EQ(QM_GetReaderVersion(255), 0x020A);
  QM_ComFree();
  ASSERT_EQ(QM_ComInitial(9, 19200), 1);  // the line at another rate than the reader's
  EXPECT_EQ(QM_GetReaderVersion(255), -1);
  QM_ComFree();
}

// The doctor probes a network reader: RFC 2217 finds the rate the reader
// listens at; a port nothing listens on is said to refuse.
TEST(NetworkDoctorE2E, ProbeFindsTheRateOrSaysWhatFailed) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--rfc2217", "0", "--baud", "57600", "--address", "3"})) << sim.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sim.output, m, std::regex(R"((rfc2217://127\.0\.0\.1:\d+))"))) << sim.output;
  const std::string cli = QM900_CLI_PATH;
  std::string out;
  EXPECT_EQ(e2e::RunCommand(cli + " doctor --probe " + m[1].str(), &out), 0) << out;
  EXPECT_NE(out.find(m[1].str() + ": reader address 3 answered at 57600 baud"), std::string::npos) << out;
  out.clear();
  const std::string nobody = "tcp://127.0.0.1:" + std::to_string(e2e::FreeLoopbackPort());
  EXPECT_EQ(e2e::RunCommand(cli + " doctor --probe " + nobody, &out), 1) << out;
  EXPECT_NE(out.find(nobody + ": refused"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " doctor --probe tcp://127.0.0.1", &out), 2) << out;
  EXPECT_NE(out.find("no port"), std::string::npos) << out;
}

class Events {
 public:
  static void QM_CALL Fn(void* user, const qm_event* e) {
    auto* self = static_cast<Events*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m_);
      // The stop's own departures are the watch's end, not the field's.
      if (e->kind == QM_EVENT_DEPART && e->depart_reason == QM_DEPART_STOP) return;
      self->kinds_.push_back(e->kind);
      if (e->kind == QM_EVENT_ARRIVE) self->arrived_.emplace_back(e->epc, e->epc + e->epc_len);
    }
    self->cv_.notify_all();
  }
  bool WaitFor(int kind, int n, int seconds) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return Count(kind) >= n; });
  }
  int Count(int kind) const {
    int n = 0;
    for (int k : kinds_) n += k == kind;
    return n;
  }
  std::vector<int> kinds() {
    std::lock_guard<std::mutex> lock(m_);
    return kinds_;
  }
  std::vector<Bytes> arrived() {
    std::lock_guard<std::mutex> lock(m_);
    return arrived_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> kinds_;
  std::vector<Bytes> arrived_;
};

// The network between the library and the reader misbehaves (the fault
// proxy): answers cut into a segment a byte or held back a little still
// parse; a dropped one is a time-out and the next goes through; a
// connection closed halfway through an answer is a reader gone, and a watch
// over it reconnects and reports every tag once.
TEST(NetworkFaultsE2E, TheLinkMisbehaves) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  std::ofstream(home + "/tags.txt") << kTags;
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--tcp", "0", "--tags-file", home + "/tags.txt"})) << sim.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sim.output, m, std::regex(R"(tcp://127\.0\.0\.1:(\d+))"))) << sim.output;
  e2e::FaultProxy proxy(std::stoi(m[1].str()));
  ASSERT_NE(proxy.port(), 0);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(proxy.port());
  qm_reader* reader = nullptr;
  ASSERT_EQ(qm_open(uri.c_str(), &reader), QM_OK);
  using F = e2e::FaultProxy::Fault;
  const struct {
    const char* name;
    F fault;
    int delay_ms;
    int code;
  } cases[] = {
      {"split", F::kSplit, 0, QM_OK},
      {"delayed within the time-out", F::kDelay, 80, QM_OK},
      {"dropped", F::kDrop, 0, QM_E_TIMEOUT},
      {"passed again", F::kNone, 0, QM_OK},
      {"closed mid-frame", F::kCloseMidFrame, 0, QM_E_GONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.Set(c.fault, c.delay_ms);
    int major = 0, minor = 0;
    EXPECT_EQ(qm_get_version(reader, QM_ADDRESS_DEFAULT, &major, &minor), c.code);
  }
  qm_close(reader);
  reader = nullptr;

  proxy.Set(F::kNone);
  ASSERT_EQ(qm_open(uri.c_str(), &reader), QM_OK);
  qm_watch_options o;
  qm_watch_options_init(&o);
  o.depart_ms = 400;
  o.stats_ms = 0;
  o.reconnect_max_ms = 200;
  Events events;
  ASSERT_EQ(qm_watch_start(reader, &o, &Events::Fn, &events), QM_OK);
  ASSERT_TRUE(events.WaitFor(QM_EVENT_ARRIVE, 2, 5));
  const int before = proxy.connections();
  proxy.Set(F::kCloseMidFrame);
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (proxy.connections() == before && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(proxy.connections(), before);                       // the watch came back on a new connection
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past depart_ms
  ASSERT_EQ(qm_watch_stop(reader), QM_OK);
  qm_close(reader);
  EXPECT_EQ(events.arrived().size(), 2u);
  for (int kind : events.kinds()) EXPECT_NE(kind, QM_EVENT_DEPART);
}

// ser2net restarts in the middle of a watch: one outage, then the reader
// is back; each tag arrives once and none departs (the outage holds the
// field), nothing duplicated or invented.
TEST(NetworkWatchE2E, WatchSurvivesASer2netRestart) {
  if (e2e::Ser2netPath().empty()) GTEST_SKIP() << "ser2net is not installed (Debian: ser2net)";
  for (const bool rfc2217 : {true, false}) {
    SCOPED_TRACE(rfc2217 ? "rfc2217" : "raw");
    const std::string home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    std::ofstream(home + "/tags.txt") << kTags;
    e2e::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--com", std::to_string(kCom), "--tags-file", home + "/tags.txt"})) << sim.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sim.output, m, std::regex(R"(-> (/dev/pts/\d+))"))) << sim.output;
    e2e::Ser2net server(home, m[1].str(), rfc2217, 19200);
    ASSERT_TRUE(server.Start());
    qm_reader* reader = nullptr;
    ASSERT_EQ(qm_open(server.Uri(19200).c_str(), &reader), QM_OK);
    qm_watch_options o;
    qm_watch_options_init(&o);
    o.depart_ms = 400;
    o.stats_ms = 0;
    o.reconnect_max_ms = 200;
    Events events;
    ASSERT_EQ(qm_watch_start(reader, &o, &Events::Fn, &events), QM_OK);
    ASSERT_TRUE(events.WaitFor(QM_EVENT_ARRIVE, 2, 5));
    server.Stop();
    ASSERT_TRUE(events.WaitFor(QM_EVENT_READER_OFFLINE, 1, 5));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(events.WaitFor(QM_EVENT_READER_ONLINE, 2, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past depart_ms: rounds go on
    ASSERT_EQ(qm_watch_stop(reader), QM_OK);
    qm_close(reader);
    EXPECT_EQ(events.kinds(), (std::vector<int>{QM_EVENT_READER_ONLINE, QM_EVENT_ARRIVE, QM_EVENT_ARRIVE,
                                                QM_EVENT_READER_OFFLINE, QM_EVENT_READER_ONLINE}));
    const std::vector<Bytes> arrived = events.arrived();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_NE(arrived[0], arrived[1]);
  }
}

}  // namespace
