// Exchange cost on the serial model: QM_GetReaderVersion and the same on a
// reader handle (qm_get_version) against qm900-sim over a pty, beside the floor of a raw write/read round
// trip of the same bytes to the same emulator, measured in the same run. Also the CPU spent while a receive
// waits out its 200 ms time-out on a silent reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qm900.h"
#include "qm900_reader.h"
#include "sim_process.h"

namespace {

e2e::SimProcess* g_sim = nullptr;
std::string g_home;
double g_floor_us = 0, g_library_us = 0, g_handle_us = 0;

// Opens the emulator's pty directly, raw, for the floor.
int OpenRaw() {
  const std::string link = g_home + "/.qm900/com1";
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void BM_RawRoundTrip(benchmark::State& state) {
  const int fd = OpenRaw();
  if (fd < 0) {
    state.SkipWithError("cannot open the emulator's port");
    return;
  }
  const unsigned char request[5] = {0x04, 0xFF, 0x21, 0x19, 0x95};
  unsigned char answer[64];
  for (auto _ : state) {
    if (write(fd, request, sizeof request) != 5) state.SkipWithError("write failed");
    int have = 0;
    while (have == 0 || have <= answer[0]) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      const ssize_t n = read(fd, answer + have, sizeof answer - static_cast<size_t>(have));
      if (n <= 0) break;
      have += static_cast<int>(n);
    }
    benchmark::DoNotOptimize(have);
  }
  close(fd);
}

void BM_GetReaderVersion(benchmark::State& state) {
  if (QM_ComInitial(1, 19200) != 1) {
    state.SkipWithError("QM_ComInitial failed");
    return;
  }
  for (auto _ : state) {
    const int32_t v = QM_GetReaderVersion(255);
    if (v <= 0) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(v);
  }
  QM_ComFree();
}

void BM_HandleGetVersion(benchmark::State& state) {
  qm_reader* r = nullptr;
  if (qm_open("com:1", &r) != QM_OK) {
    state.SkipWithError("qm_open failed");
    return;
  }
  for (auto _ : state) {
    int major = 0, minor = 0;
    if (qm_get_version(r, QM_ADDRESS_DEFAULT, &major, &minor) != QM_OK) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(minor);
  }
  qm_close(r);
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A receive on a reader that never answers: the CPU it burns while waiting.
void BM_TimeoutWait(benchmark::State& state) {
  if (QM_ComInitial(1, 19200) != 1) {
    state.SkipWithError("QM_ComInitial failed");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds(), w0 = WallSeconds();
    benchmark::DoNotOptimize(QM_GetReaderVersion(77));  // nobody has address 77
    cpu += CpuSeconds() - c0;
    wall += WallSeconds() - w0;
  }
  state.counters["cpu_share_%"] = wall > 0 ? 100.0 * cpu / wall : 0;
  QM_ComFree();
}

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;  // repetitions: the last one counts
      const std::string name = r.benchmark_name();
      if (name.find("BM_RawRoundTrip") == 0) g_floor_us = r.GetAdjustedRealTime();
      if (name.find("BM_GetReaderVersion") == 0) g_library_us = r.GetAdjustedRealTime();
      if (name.find("BM_HandleGetVersion") == 0) g_handle_us = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GetReaderVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandleGetVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TimeoutWait)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  g_home = e2e::UseTempHome();
  e2e::SimProcess sim;
  if (!sim.Start({"--com", "1"})) {
    std::fprintf(stderr, "cannot start qm900-sim: %s\n", sim.output.c_str());
    return 1;
  }
  g_sim = &sim;
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_floor_us > 0 && g_library_us > 0) {
    std::printf("\nserial exchange: library %.1f us, raw floor %.1f us, ratio %.3f (goal <= 1.2)\n",
                g_library_us, g_floor_us, g_library_us / g_floor_us);
  }
  if (g_floor_us > 0 && g_handle_us > 0) {
    std::printf("serial exchange: handle %.1f us, raw floor %.1f us, ratio %.3f (goal <= 1.2)\n", g_handle_us,
                g_floor_us, g_handle_us / g_floor_us);
  }
  return 0;
}
