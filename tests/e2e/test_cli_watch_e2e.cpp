// `qm900 watch` as a user runs it, against qm900-sim with a field schedule:
// the keys and values of its JSON lines, the CSV header and quoting, the
// final departures when it is stopped, the EPC filter, its exit status when
// the reader goes away for good and its return otherwise, and the live line
// only on a terminal.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Cli = e2e::CliProcess;

constexpr int kCom = 62;
const char kTag1[] = "300833B2DDD9014000000001";
const char kTag2[] = "E20012340000000000000002";
const char kTag3[] = "E28011700000000000000003";

struct Model {
  const char* name;
  bool hid;
};
// By name: gtest would otherwise print the bytes, padding included.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

std::vector<std::string> SimArgs(const Model& m) {
  if (m.hid) return {"--hid"};
  return {"--com", std::to_string(kCom)};
}

// The tool's arguments: the reader, then `command`.
std::vector<std::string> CliArgs(const Model& m, std::vector<std::string> command) {
  std::vector<std::string> args =
      m.hid ? std::vector<std::string>{"--hid"} : std::vector<std::string>{"--com", std::to_string(kCom)};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every stdout line as JSON (a line that does not parse fails the test).
std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> events;
  for (const std::string& line : Lines(out)) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    if (j.is_object()) events.push_back(std::move(j));
  }
  return events;
}

// Milliseconds since 1970 of an ISO 8601 UTC time with milliseconds; -1
// when it is not one.
long long IsoMs(const Json& value) {
  static const std::regex iso(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z$)");
  std::smatch m;
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (!std::regex_match(text, m, iso)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return static_cast<long long>(timegm(&tm)) * 1000 + std::stoi(m[7]);
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Count(const std::vector<Json>& events, const std::string& kind) {
  int n = 0;
  for (const Json& e : events) n += e["event"] == kind;
  return n;
}

class WatchCli : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
  }
  // A schedule file of `lines`.
  std::string Schedule(const std::string& lines) {
    std::string path = home + "/schedule";
    std::ofstream(path) << lines;
    return path;
  }
  std::string home;
};

class WatchCliModels : public WatchCli, public ::testing::WithParamInterface<Model> {};

TEST_P(WatchCliModels, JsonLinesCarryExactlyTheirKeysAndStopEndsWithTheFinalDepartures) {
  const Model m = GetParam();
  std::vector<std::string> sim_args = SimArgs(m);
  const std::string path = Schedule(std::string("0 +") + kTag1 + "\n0 +" + kTag2 + "\n1500 -" + kTag1 + "\n");
  sim_args.insert(sim_args.end(), {"--schedule", path});
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start(sim_args)) << sim.output;
  Cli cli(CliArgs(m, {"watch", "--format", "json", "--depart-after", "300", "--name", "door"}));
  ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"depart\"", 8000)) << cli.out() << cli.err();
  cli.Signal(SIGINT);
  ASSERT_EQ(cli.Wait(5000), 0) << cli.err();

  const std::vector<Json> events = JsonLines(cli.out());
  const std::set<std::string> keys = {"time", "reader", "event", "epc", "level", "count"};
  std::vector<std::string> sequence;
  std::map<std::string, long long> arrived_ms;
  for (const Json& e : events) {
    SCOPED_TRACE(e.dump());
    std::set<std::string> got;
    for (const auto& item : e.items()) got.insert(item.key());
    const std::string kind = e["event"];
    std::set<std::string> want = keys;
    if (kind == "depart") want.insert("reason");
    if (kind == "reader-online") want.insert({"address", "firmware", "device"});
    EXPECT_EQ(got, want);
    const long long at = IsoMs(e["time"]);
    EXPECT_GT(at, 0);
    EXPECT_LT(std::llabs(at - NowMs()), 60000);
    EXPECT_EQ(e["reader"], "door");
    if (kind == "reader-online") {
      EXPECT_TRUE(e["epc"].is_null() && e["level"].is_null() && e["count"].is_null());
      // Who answered: the emulator's address and firmware, the device the
      // URI reached (the COM link's pseudo-terminal, the HID socket).
      EXPECT_EQ(e["address"], 0);
      EXPECT_EQ(e["firmware"], m.hid ? "2.1" : "1.5");
      ASSERT_TRUE(e["device"].is_string());
      EXPECT_NE(e["device"].get<std::string>().find(m.hid ? ".qm900/hid/" : "/dev/pts/"), std::string::npos);
      sequence.push_back(kind);
      continue;
    }
    ASSERT_TRUE(e["epc"].is_string());
    const std::string epc = e["epc"];
    sequence.push_back(kind + " " + epc.substr(epc.size() - 2));
    if (m.hid) {
      ASSERT_TRUE(e["level"].is_number_integer());
      EXPECT_GE(e["level"].get<int>(), 0);
      EXPECT_LE(e["level"].get<int>(), 255);
    } else {
      EXPECT_TRUE(e["level"].is_null());
    }
    if (kind == "arrive") {
      EXPECT_EQ(e["count"], 1);
      arrived_ms[epc] = at;
    } else {
      ASSERT_EQ(kind, "depart");
      EXPECT_GE(e["count"].get<long long>(), 2);  // read in several rounds
      EXPECT_GE(at - arrived_ms[epc], 300);       // never before --depart-after
    }
  }
  // The two arrivals come in the order the reader reports them.
  ASSERT_EQ(sequence.size(), 5u) << cli.out();
  EXPECT_EQ(sequence[0], "reader-online");
  EXPECT_EQ(std::set<std::string>(sequence.begin() + 1, sequence.begin() + 3),
            (std::set<std::string>{"arrive 01", "arrive 02"}));
  EXPECT_EQ(sequence[3], "depart 01");  // left the field
  EXPECT_EQ(sequence[4], "depart 02");  // the watch stopped
  EXPECT_EQ(events[3]["reason"], "not-read");
  EXPECT_EQ(events[4]["reason"], "stop");
}

struct Outage {
  const char* name;
  std::vector<std::string> options;  // the watch's
  bool returns;                      // the reader comes back within the watch
  bool outlasts_hold;                // it comes back only after --offline-hold
};
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class WatchCliOutage : public WatchCli, public ::testing::WithParamInterface<std::tuple<Model, Outage>> {};

// Without --reconnect the watch ends with status 1 once the reader has been
// offline for --give-up seconds; a reader back sooner, or any time with
// --reconnect, resumes the watch without announcing its tags again, away
// for longer than --depart-after: the outage holds them. Past
// --offline-hold they depart (reader-offline) and arrive again.
TEST_P(WatchCliOutage, GivesUpOrResumes) {
  const Model m = std::get<0>(GetParam());
  const Outage o = std::get<1>(GetParam());
  std::vector<std::string> sim_args = SimArgs(m);
  sim_args.insert(sim_args.end(), {"--tags", "2"});
  auto sim = std::make_unique<e2e::SimProcess>();
  ASSERT_TRUE(sim->Start(sim_args)) << sim->output;
  std::vector<std::string> command = {"watch", "--format", "json", "--depart-after", "400"};
  command.insert(command.end(), o.options.begin(), o.options.end());
  Cli cli(CliArgs(m, command));
  // Both tags in, then the reader goes away (its port or socket with it).
  ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"arrive\"", 8000)) << cli.out() << cli.err();
  ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"arrive\"", 8000, cli.out().find("\"event\":\"arrive\"") + 1))
      << cli.out() << cli.err();
  sim.reset();
  ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"reader-offline\"", 8000)) << cli.out() << cli.err();
  const std::string held_out = "\"reason\":\"reader-offline\"";
  if (o.outlasts_hold) {
    ASSERT_TRUE(cli.WaitFor(0, held_out, 8000)) << cli.out() << cli.err();
    ASSERT_TRUE(cli.WaitFor(0, held_out, 8000, cli.out().find(held_out) + 1)) << cli.out() << cli.err();
  } else if (o.returns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // away for longer than --depart-after
  }
  if (o.returns) {
    sim = std::make_unique<e2e::SimProcess>();
    ASSERT_TRUE(sim->Start(sim_args)) << sim->output;
    ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"reader-online\"", 8000, cli.out().find("reader-offline")))
        << cli.out() << cli.err();
    EXPECT_TRUE(cli.WaitFor(1, "the reader answers again; watch resumed", 2000)) << cli.err();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 0) << cli.err();
    EXPECT_EQ(cli.err().find("no answer from the reader"), std::string::npos) << cli.err();
  } else {
    EXPECT_EQ(cli.Wait(8000), 1) << cli.err();
    EXPECT_NE(cli.err().find("the reader stopped answering; giving up after 1 s of silence"),
              std::string::npos)
        << cli.err();
    EXPECT_NE(cli.err().find("no answer from the reader for 1 s; giving up"), std::string::npos) << cli.err();
  }
  const std::vector<Json> events = JsonLines(cli.out());
  EXPECT_EQ(Count(events, "reader-offline"), 1) << cli.out();
  EXPECT_EQ(Count(events, "reader-online"), o.returns ? 2 : 1) << cli.out();
  // Held: no second arrival, and one departure each when the watch ends.
  std::multiset<std::string> reasons;
  for (const Json& e : events) {
    if (e["event"] == "depart") reasons.insert(e["reason"].get<std::string>());
  }
  if (o.outlasts_hold) {
    EXPECT_EQ(Count(events, "arrive"), 4) << cli.out();
    EXPECT_EQ(reasons, (std::multiset<std::string>{"reader-offline", "reader-offline", "stop", "stop"}))
        << cli.out();
  } else {
    EXPECT_EQ(Count(events, "arrive"), 2) << cli.out();
    EXPECT_EQ(reasons, (std::multiset<std::string>{"stop", "stop"})) << cli.out();
  }
  for (const Json& e : events) {
    if (e["event"] != "reader-offline") continue;
    EXPECT_EQ(e["error"], -12) << e.dump();  // QM_E_GONE
    EXPECT_TRUE(e["message"].is_string() && !e["message"].get<std::string>().empty()) << e.dump();
    EXPECT_TRUE(e["epc"].is_null() && e["count"].is_null()) << e.dump();
  }
  EXPECT_EQ(events.back()["event"], "depart") << cli.out();
}

const Model kModels[] = {{"Serial", false}, {"Hid", true}};

INSTANTIATE_TEST_SUITE_P(BothModels, WatchCliModels, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(
    BothModels, WatchCliOutage,
    ::testing::Combine(
        ::testing::ValuesIn(kModels),
        ::testing::Values(Outage{"GoneForGood", {"--give-up", "1"}, false, false},
                          Outage{"Reconnect", {"--reconnect"}, true, false},
                          Outage{"BackBeforeGivingUp", {"--give-up", "5"}, true, false},
                          Outage{"PastTheHold", {"--reconnect", "--offline-hold", "300"}, true, true})),
    [](const ::testing::TestParamInfo<std::tuple<Model, Outage>>& p) {
      return std::string(std::get<0>(p.param).name) + std::get<1>(p.param).name;
    });

// Each format's header and lines, each way of stopping; nothing meant for a
// terminal reaches a pipe.
TEST_F(WatchCli, FormatsAndWaysOfStopping) {
  e2e::SimProcess sim;
  ASSERT_TRUE(
      sim.Start({"--com", std::to_string(kCom), "--schedule", Schedule(std::string("0 +") + kTag1 + "\n")}))
      << sim.output;
  const std::string name = "door, \"A\"";
  const struct {
    const char* format;
    int stop;  // a signal, or 0: --seconds 1
    const char* header;
    std::string arrive;  // in the arrival's line, after its time
  } cases[] = {
      {"table", SIGTERM, "TIME                      EVENT           EPC                       LEVEL    COUNT",
       std::string("  arrive          ") + kTag1 + "      -        1"},
      {"csv", 0, "time,reader,event,epc,level,count,reason",
       std::string(",\"door, \"\"A\"\"\",arrive,") + kTag1 + ",,1,"},
      {"json", SIGINT, nullptr,
       std::string(R"(","reader":"door, \"A\"","event":"arrive","epc":")") + kTag1 +
           R"(","level":null,"count":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<std::string> args = {"--com", std::to_string(kCom), "watch", "--format", c.format, "--name",
                                     name};
    if (c.stop == 0) args.insert(args.end(), {"--seconds", "1"});
    Cli cli(args);
    ASSERT_TRUE(cli.WaitFor(0, c.arrive, 5000)) << cli.out() << cli.err();
    if (c.stop != 0) cli.Signal(c.stop);
    ASSERT_EQ(cli.Wait(5000), 0) << cli.err();
    const std::vector<std::string> lines = Lines(cli.out());
    ASSERT_EQ(lines.size(), c.header != nullptr ? 4u : 3u) << cli.out();  // online, arrive, depart
    if (c.header != nullptr) {
      EXPECT_EQ(lines[0], c.header);
    }
    EXPECT_NE(lines.back().find("depart"), std::string::npos) << cli.out();
    EXPECT_EQ(cli.out().find('\r'), std::string::npos);
    EXPECT_EQ(cli.err().find('\r'), std::string::npos);
  }
}

TEST_F(WatchCli, FilterTakesTheEpcsThatStartWithItsBits) {
  e2e::SimProcess sim;
  const std::string path = Schedule(std::string("0 +") + kTag1 + "\n0 +" + kTag2 + "\n0 +" + kTag3 + "\n");
  ASSERT_TRUE(sim.Start({"--com", std::to_string(kCom), "--schedule", path})) << sim.output;
  const struct {
    const char* filter;
    std::set<std::string> arrive;
  } cases[] = {
      {"E2", {kTag2, kTag3}},
      {"E2801", {kTag3}},      // an odd digit: the high half of the third byte
      {"3008/F0FF", {kTag1}},  // 3x 08
      {"00/00", {kTag1, kTag2, kTag3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Cli cli(
        {"--com", std::to_string(kCom), "watch", "--format", "csv", "--seconds", "1", "--filter", c.filter});
    ASSERT_EQ(cli.Wait(5000), 0) << cli.err();
    std::set<std::string> arrived;
    for (const std::string& line : Lines(cli.out())) {
      const size_t at = line.find(",arrive,");
      if (at != std::string::npos) arrived.insert(line.substr(at + 8, line.find(',', at + 8) - at - 8));
    }
    EXPECT_EQ(arrived, c.arrive) << cli.out();
  }
}

// On a terminal a live statistics line is rewritten in place on stderr.
TEST_F(WatchCli, LiveLineOnATerminal) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", std::to_string(kCom), "--tags", "1"})) << sim.output;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string com = std::to_string(kCom);
    execl(QM900_CLI_PATH, QM900_CLI_PATH, "--com", com.c_str(), "watch", "--seconds", "2", nullptr);
    _exit(127);
  }
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{master, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);  // EIO once the tool has exited
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(master);
  kill(pid, SIGKILL);  // only if it overran
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex("\r[0-9]+\\.[0-9] rounds/s  [0-9]+\\.[0-9] reads/s  1 present")))
      << text;
}

}  // namespace
