// Gen2 inventory throughput on the serial model: QM_G2_Inventory rounds per
// second against qm900-sim in another process over a pty, with 1, 10 and 100
// tags, the sim pacing its answers at the wire time of 115200 and 9600 baud.
// Each run adds up the wire time of the very request and answer frames it
// exchanged (10 bits a byte) and prints the ratio wire time / elapsed time:
// 1.0 means the library keeps the line as busy as the baud rate allows.
// The same rounds done by hand on the raw pty (write the request, read the
// frame) are the floor for this machine: what the emulator and the OS's
// timer wake-ups allow whatever the library does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

constexpr int kAddress = 255;
constexpr int kRequestFrame = 5;    // flag set: no data
constexpr int kAnswerOverhead = 7;  // length, address, command, status, count, CRC

struct Line {
  int baud, tags;
  bool raw;
  double rounds_per_s, limit_per_s, ratio;
  long failed;
};
std::vector<Line> g_lines;
std::string g_home;

// The inventory request with the flag set, to the broadcast address, framed
// by hand: 04 FF 01 and the CRC-16/MCRF4XX, low byte first.
std::vector<unsigned char> RawRequest() {
  std::vector<unsigned char> f{0x04, 0xFF, 0x01};
  unsigned crc = 0xFFFF;
  for (unsigned char b : f) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  f.push_back(static_cast<unsigned char>(crc));
  f.push_back(static_cast<unsigned char>(crc >> 8));
  return f;
}

// One round on the raw pty: the record bytes of the answer, or -1.
int32_t RawRound(int fd, const std::vector<unsigned char>& request, int32_t* count) {
  tcflush(fd, TCIFLUSH);
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  unsigned char answer[300];
  int have = 0;
  while (have == 0 || have <= answer[0]) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return -1;
    const ssize_t n = read(fd, answer + have, sizeof answer - static_cast<size_t>(have));
    if (n <= 0) return -1;
    have += static_cast<int>(n);
  }
  if (answer[0] < 6 || answer[3] < 1 || answer[3] > 4) return -1;
  *count = answer[4];
  return answer[0] - 6;
}

void BM_Inventory(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const int tags = static_cast<int>(state.range(1));
  const bool raw = state.range(2) != 0;
  e2e::SimProcess sim;
  if (!sim.Start({"--com", "1", "--tags", std::to_string(tags), "--pace"})) {
    state.SkipWithError("cannot start qm900-sim");
    return;
  }
  // The pty carries bytes at any speed; the reader's baud index sets its
  // pacing, and QM_ChangeBaud is how a host sets that.
  if (QM_ComInitial(1, baud) != 1 || QM_ChangeBaud(kAddress, baud) != 1) {
    state.SkipWithError("cannot open the reader or set its baud rate");
    QM_ComFree();
    return;
  }
  int fd = -1;
  if (raw) {
    QM_ComFree();
    fd = open((g_home + "/.qm900/com1").c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
      state.SkipWithError("cannot open the emulator's pty");
      if (fd >= 0) close(fd);
      return;
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  const std::vector<unsigned char> request = RawRequest();
  double wire_s = 0;
  long rounds = 0, failed = 0, sightings = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int32_t count = 0, bytes = 0;
    unsigned char list[1024];
    const int32_t r = raw ? (bytes = RawRound(fd, request, &count)) >= 0 ? 1 : -1
                          : QM_G2_Inventory(kAddress, 1, 0, 0, &count, &bytes, list);
    ++rounds;
    if (r < 1) {
      ++failed;
      continue;
    }
    sightings += count;
    wire_s += (kRequestFrame + kAnswerOverhead + bytes) * 10.0 / baud;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (raw) close(fd);
  QM_ComFree();
  sim.Stop();
  const long good = rounds - failed;
  const double rate = static_cast<double>(rounds) / elapsed;
  const double limit = wire_s > 0 ? static_cast<double>(good) / wire_s : 0;
  state.counters["rounds/s"] = rate;
  state.counters["wire_limit/s"] = limit;
  state.counters["ratio"] = limit > 0 ? rate / limit : 0;
  state.counters["tags/round"] = good > 0 ? static_cast<double>(sightings) / static_cast<double>(good) : 0;
  state.counters["failed"] = static_cast<double>(failed);
  // The library runs each case more than once while it settles the
  // iteration count; the last run is the one reported.
  const Line line{baud, tags, raw, rate, limit, limit > 0 ? rate / limit : 0, failed};
  for (Line& l : g_lines) {
    if (l.baud == baud && l.tags == tags && l.raw == raw) {
      l = line;
      return;
    }
  }
  g_lines.push_back(line);
}

}  // namespace

BENCHMARK(BM_Inventory)
    ->ArgNames({"baud", "tags", "raw"})
    ->ArgsProduct({{115200, 9600}, {1, 10, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

int main(int argc, char** argv) {
  g_home = e2e::UseTempHome();
  if (g_home.empty()) {
    std::fprintf(stderr, "cannot make a temporary HOME\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_lines.empty()) {
    std::printf("\nGen2 inventory, paced sim: rounds/s against the wire-time limit of the same frames\n");
    std::printf("%8s %5s %10s %10s %7s %7s %10s %9s\n", "baud", "tags", "rounds/s", "limit/s", "ratio",
                "failed", "raw ratio", "lib/raw");
    for (const Line& l : g_lines) {
      if (l.raw) continue;
      const Line* floor = nullptr;
      for (const Line& f : g_lines) {
        if (f.raw && f.baud == l.baud && f.tags == l.tags) floor = &f;
      }
      std::printf("%8d %5d %10.1f %10.1f %7.3f %7ld %10.3f %9.3f%s\n", l.baud, l.tags, l.rounds_per_s,
                  l.limit_per_s, l.ratio, l.failed, floor ? floor->ratio : 0.0,
                  floor && floor->rounds_per_s > 0 ? l.rounds_per_s / floor->rounds_per_s : 0.0,
                  l.ratio >= 0.9 ? "" : "   (goal >= 0.9)");
    }
  }
  return 0;
}
