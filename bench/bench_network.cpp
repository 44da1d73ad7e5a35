// Readers on the network, each figure against a floor measured in the same
// run: the version exchange over tcp:// to the emulator's TCP listener
// against a bare TCP client sending the same bytes to an echo server on
// loopback (goal <= 1.2x); the exchange over tcp:// through ser2net against
// a bare client through the same ser2net port (goal <= 1.2x), with
// rfc2217:// beside it; and 16 network readers in one process, inventoried
// from 16 threads, against 16 x one reader's rounds per second (goal >= 0.9).
//
//   bench_network [benchmark flags]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "inventory_rounds.h"
#include "qm900_reader.h"
#include "ser2net_process.h"
#include "sim_process.h"

namespace {

constexpr int kReaders = 16;
// The version request to the broadcast address, and the length of its answer.
const uint8_t kRequest[] = {0x04, 0xFF, 0x21, 0x19, 0x95};
constexpr size_t kAnswerLength = 14;

std::map<std::string, double> g_us;  // benchmark -> microseconds per round
std::map<int, double> g_rates;       // readers -> rounds per second
std::vector<qm_reader*> g_many;
qm_reader* g_sim_tcp = nullptr;
qm_reader* g_ser2net_tcp = nullptr;
qm_reader* g_ser2net_rfc2217 = nullptr;
int g_echo_port = 0, g_ser2net_port = 0, g_bare_sim_port = 0;

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and waits for an answer's worth of bytes: what any
// client of the port does at the least.
bool BareRound(int fd) {
  if (send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest))
    return false;
  size_t got = 0;
  uint8_t buf[64];
  while (got < kAnswerLength) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// An echo server in a process of its own (as the emulator is): each request
// gets an answer of the answer's length.
pid_t StartEcho(int* port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  const pid_t pid = fork();
  if (pid != 0) {
    close(listener);
    return pid;
  }
  // One client after another (the benchmark connects once per run).
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t buf[64], answer[kAnswerLength] = {};
    size_t have = 0;
    for (;;) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      for (; have >= sizeof kRequest; have -= sizeof kRequest) send(fd, answer, sizeof answer, MSG_NOSIGNAL);
    }
    close(fd);
  }
}

// One connection per port for the whole run: a device server (and the
// emulator) takes one client at a time, and a reconnect between runs could
// find the last one not yet gone.
std::map<int, int> g_bare;  // port -> the bare client's connection

void Bare(benchmark::State& state, int port) {
  int& fd = g_bare[port];
  if (fd <= 0) fd = Connect(port);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!BareRound(fd)) {
      state.SkipWithError("no answer");
      break;
    }
  }
}

void Library(benchmark::State& state, qm_reader* r) {
  if (r == nullptr) {
    state.SkipWithError("not opened");
    return;
  }
  int major = 0, minor = 0;
  for (auto _ : state) {
    const int code = qm_get_version(r, QM_ADDRESS_DEFAULT, &major, &minor);
    if (code != QM_OK) {
      state.SkipWithError(qm_strerror(code));
      break;
    }
  }
}

void BM_BareEcho(benchmark::State& state) { Bare(state, g_echo_port); }
void BM_BareToSim(benchmark::State& state) { Bare(state, g_bare_sim_port); }
void BM_LibraryTcpToSim(benchmark::State& state) { Library(state, g_sim_tcp); }
void BM_BareThroughSer2net(benchmark::State& state) { Bare(state, g_ser2net_port); }
void BM_LibraryTcpThroughSer2net(benchmark::State& state) { Library(state, g_ser2net_tcp); }
void BM_LibraryRfc2217ThroughSer2net(benchmark::State& state) { Library(state, g_ser2net_rfc2217); }

void BM_NetworkReaders(benchmark::State& state) { InventoryRounds(state, g_many); }

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      if (name.find("BM_NetworkReaders") == 0) {
        const auto items = r.counters.find("items_per_second");
        if (items != r.counters.end()) g_rates[static_cast<int>(r.threads)] = items->second.value;
        continue;
      }
      g_us[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();  // in the time unit below: us
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Ratio(const char* what, const char* name, const char* floor, double goal) {
  const auto a = g_us.find(name), b = g_us.find(floor);
  if (a == g_us.end() || b == g_us.end() || b->second <= 0) {
    std::printf("%s: not measured\n", what);
    return;
  }
  std::printf("%s: %.1f us against %.1f us, ratio %.3f (goal <= %.1f)\n", what, a->second, b->second,
              a->second / b->second, goal);
}

}  // namespace

BENCHMARK(BM_BareEcho)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareToSim)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryTcpToSim)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryTcpThroughSer2net)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryRfc2217ThroughSer2net)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareThroughSer2net)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetworkReaders)->Threads(1)->Threads(16)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  const std::string home = e2e::UseTempHome();
  const pid_t echo = StartEcho(&g_echo_port);
  std::smatch m;
  // The emulator's own listener, not paced: the round trip is the network's.
  e2e::SimProcess sim;
  if (!sim.Start({"--tcp", "0"}) ||
      !std::regex_search(sim.output, m, std::regex(R"(tcp://127\.0\.0\.1:\d+)")) ||
      qm_open(m[0].str().c_str(), &g_sim_tcp) != QM_OK) {
    std::fprintf(stderr, "cannot reach qm900-sim --tcp: %s\n", sim.output.c_str());
    return 1;
  }
  // A second one for a bare client (each serves one client at a time).
  e2e::SimProcess sim2;
  if (!sim2.Start({"--tcp", "0"}) ||
      !std::regex_search(sim2.output, m, std::regex(R"(tcp://127\.0\.0\.1:(\d+))"))) {
    std::fprintf(stderr, "cannot start qm900-sim --tcp: %s\n", sim2.output.c_str());
    return 1;
  }
  g_bare_sim_port = std::stoi(m[1].str());
  // ser2net in front of an emulator's pty, raw and RFC 2217 (when installed).
  e2e::SimProcess behind;
  std::unique_ptr<e2e::Ser2net> raw, telnet;
  if (!e2e::Ser2netPath().empty() && behind.Start({"--com", "1"}) &&
      std::regex_search(behind.output, m, std::regex(R"(-> (/dev/pts/\d+))"))) {
    raw = std::make_unique<e2e::Ser2net>(home, m[1].str(), false, 115200);
    const std::string own = home + "/rfc2217";  // its configuration beside the raw one's
    mkdir(own.c_str(), 0700);
    telnet = std::make_unique<e2e::Ser2net>(own, m[1].str(), true, 115200);
  }
  if (!raw || !raw->Start()) {
    std::fprintf(stderr, "no ser2net: the figures through it are not measured\n");
    raw.reset();
  } else {
    g_ser2net_port = raw->port();
  }
  // 16 readers paced at 115200 baud, each in an emulator of its own.
  std::vector<std::unique_ptr<e2e::SimProcess>> sims;
  for (int i = 0; i < kReaders; ++i) {
    auto s = std::make_unique<e2e::SimProcess>();
    qm_reader* r = nullptr;
    if (!s->Start(
            {"--tcp", "0", "--tags", "2", "--seed", std::to_string(i + 1), "--pace", "--baud", "115200"}) ||
        !std::regex_search(s->output, m, std::regex(R"(tcp://127\.0\.0\.1:\d+)")) ||
        qm_open(m[0].str().c_str(), &r) != QM_OK) {
      std::fprintf(stderr, "cannot open network reader %d\n", i + 1);
      return 1;
    }
    sims.push_back(std::move(s));
    g_many.push_back(r);
  }

  benchmark::Initialize(&argc, argv);
  Collect reporter;
  // One client at a time on a ser2net port: each benchmark through it runs
  // alone on the port.
  benchmark::RunSpecifiedBenchmarks(&reporter,
                                    "BM_BareEcho|BM_BareToSim|BM_LibraryTcpToSim|BM_NetworkReaders");
  if (raw) {
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_BareThroughSer2net");
    close(g_bare[g_ser2net_port]);  // the port is the library's now
    qm_open(raw->Uri(0).c_str(), &g_ser2net_tcp);
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_LibraryTcpThroughSer2net");
    qm_close(g_ser2net_tcp);
    raw->Stop();
    if (telnet->Start()) {
      qm_open(telnet->Uri(115200).c_str(), &g_ser2net_rfc2217);
      benchmark::RunSpecifiedBenchmarks(&reporter, "BM_LibraryRfc2217ThroughSer2net");
      qm_close(g_ser2net_rfc2217);
    }
  }
  benchmark::Shutdown();
  std::printf("\n");
  Ratio("tcp:// to qm900-sim --tcp vs a bare client to an echo server", "BM_LibraryTcpToSim", "BM_BareEcho",
        1.2);
  Ratio("tcp:// to qm900-sim --tcp vs a bare client to another qm900-sim --tcp", "BM_LibraryTcpToSim",
        "BM_BareToSim", 1.2);
  Ratio("tcp:// through ser2net vs a bare client through it", "BM_LibraryTcpThroughSer2net",
        "BM_BareThroughSer2net", 1.2);
  Ratio("rfc2217:// through ser2net vs a bare raw client through it (for reference)",
        "BM_LibraryRfc2217ThroughSer2net", "BM_BareThroughSer2net", 1.2);
  const auto single = g_rates.find(1), many = g_rates.find(kReaders);
  if (single != g_rates.end() && many != g_rates.end() && single->second > 0) {
    std::printf("%d network readers: %.1f rounds/s against %d x single %.1f, ratio %.3f (goal >= 0.9)\n",
                kReaders, many->second, kReaders, kReaders * single->second,
                many->second / (kReaders * single->second));
  }
  qm_close(g_sim_tcp);
  for (qm_reader* r : g_many) qm_close(r);
  if (echo > 0) {
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
  }
  return 0;
}
