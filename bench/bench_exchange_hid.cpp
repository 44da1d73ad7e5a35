// Exchange cost on the USB HID model: QM_GetReaderVersion, and the same on a
// reader handle (qm_get_version), against qm900-sim
// over its virtual HID socket, beside floors measured in the same run: a raw
// 65-byte report round trip on a socket pair with an echo thread at the other
// end, the same with an echo process (the exchange crosses a process
// boundary too), and a raw report round trip to the emulator itself. Also
// the CPU spent while a receive waits out its 2000 ms report wait on a
// reader that does not answer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "qm900.h"
#include "qm900_reader.h"
#include "sim_process.h"

namespace {

constexpr size_t kReport = 65;

std::string g_home;
double g_floor_us = 0, g_process_us = 0, g_sim_us = 0, g_library_us = 0, g_handle_us = 0;

void Echo(int fd) {
  unsigned char r[kReport];
  for (;;) {
    const ssize_t n = recv(fd, r, sizeof r, 0);
    if (n <= 0 || send(fd, r, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
  }
}

void RoundTrips(benchmark::State& state, int fd) {
  unsigned char report[kReport] = {0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00};
  unsigned char answer[kReport];
  for (auto _ : state) {
    if (send(fd, report, sizeof report, 0) != static_cast<ssize_t>(kReport) ||
        recv(fd, answer, sizeof answer, 0) != static_cast<ssize_t>(kReport)) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(answer[1]);
  }
}

void BM_RawSocketPairRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo(Echo, sv[1]);
  RoundTrips(state, sv[0]);
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}

void BM_RawSocketPairProcessRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    Echo(sv[1]);
    _exit(0);
  }
  close(sv[1]);
  if (child < 0) {
    state.SkipWithError("fork failed");
  } else {
    RoundTrips(state, sv[0]);
  }
  shutdown(sv[0], SHUT_RDWR);
  close(sv[0]);
  if (child > 0) waitpid(child, nullptr, 0);
}

// One version request as a report straight to the emulator's socket.
void BM_RawSimRoundTrip(benchmark::State& state) {
  const std::string path = g_home + "/.qm900/hid/0471_124a_reader.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect to the emulator");
    if (fd >= 0) close(fd);
    return;
  }
  RoundTrips(state, fd);
  close(fd);
}

void BM_GetReaderVersionHid(benchmark::State& state) {
  if (QM_USBHIDInitial() != 1) {
    state.SkipWithError("QM_USBHIDInitial failed");
    return;
  }
  for (auto _ : state) {
    const int32_t v = QM_GetReaderVersion(0);
    if (v <= 0) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  QM_USBHIDFree();
}

void BM_HandleGetVersionHid(benchmark::State& state) {
  qm_reader* r = nullptr;
  if (qm_open(("hid:" + g_home + "/.qm900/hid/0471_124a_reader.sock").c_str(), &r) != QM_OK) {
    state.SkipWithError("qm_open failed");
    return;
  }
  for (auto _ : state) {
    int major = 0, minor = 0;
    if (qm_get_version(r, QM_ADDRESS_DEFAULT, &major, &minor) != QM_OK) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(minor);
  }
  qm_close(r);
}

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A receive on a reader that stays silent: the CPU burnt during the wait.
void BM_SilentReaderWait(benchmark::State& state) {
  e2e::SimProcess mute;
  // A second emulator under another name, which drops every answer after
  // the open query; the library opens the first socket in name order.
  if (!mute.Start({"--hid", "a_mute", "--fault", "drop", "--fault-every", "2"}) || QM_USBHIDInitial() != 1) {
    state.SkipWithError("cannot open the silent reader");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), w0 = Seconds(CLOCK_MONOTONIC);
    benchmark::DoNotOptimize(QM_GetReaderVersion(0));  // answer 2: dropped
    benchmark::DoNotOptimize(QM_GetReaderVersion(0));  // answer 3: comes
    cpu += Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    wall += Seconds(CLOCK_MONOTONIC) - w0;
  }
  state.counters["cpu_share_%"] = wall > 0 ? 100.0 * cpu / wall : 0;
  QM_USBHIDFree();
}

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      if (name.find("BM_RawSocketPairRoundTrip") == 0) g_floor_us = r.GetAdjustedRealTime();
      if (name.find("BM_RawSocketPairProcessRoundTrip") == 0) g_process_us = r.GetAdjustedRealTime();
      if (name.find("BM_RawSimRoundTrip") == 0) g_sim_us = r.GetAdjustedRealTime();
      if (name.find("BM_GetReaderVersionHid") == 0) g_library_us = r.GetAdjustedRealTime();
      if (name.find("BM_HandleGetVersionHid") == 0) g_handle_us = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_RawSocketPairRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawSocketPairProcessRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawSimRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GetReaderVersionHid)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandleGetVersionHid)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SilentReaderWait)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  g_home = e2e::UseTempHome();
  e2e::SimProcess sim;
  if (!sim.Start({"--hid"})) {
    std::fprintf(stderr, "cannot start qm900-sim: %s\n", sim.output.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_floor_us > 0 && g_library_us > 0) {
    std::printf("\nHID exchange: library %.1f us, raw socket-pair floor %.1f us, ratio %.3f (goal <= 1.2)\n",
                g_library_us, g_floor_us, g_library_us / g_floor_us);
  }
  if (g_floor_us > 0 && g_handle_us > 0) {
    std::printf("HID exchange: handle %.1f us, raw socket-pair floor %.1f us, ratio %.3f (goal <= 1.2)\n",
                g_handle_us, g_floor_us, g_handle_us / g_floor_us);
  }
  if (g_sim_us > 0 && g_handle_us > 0) {
    std::printf("HID exchange: handle / raw report round trip to the emulator %.3f\n",
                g_handle_us / g_sim_us);
  }
  if (g_process_us > 0 && g_library_us > 0) {
    std::printf("HID exchange: socket pair with an echo process %.1f us, library / that %.3f\n", g_process_us,
                g_library_us / g_process_us);
  }
  if (g_sim_us > 0 && g_library_us > 0) {
    std::printf("HID exchange: raw report round trip to the emulator %.1f us, library / that %.3f\n",
                g_sim_us, g_library_us / g_sim_us);
  }
  return 0;
}
