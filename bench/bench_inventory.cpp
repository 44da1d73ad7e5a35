// Gen2 inventory throughput on the serial model: QM_G2_Inventory rounds per
// second against qm900-sim in another process over a pty, with 1, 10 and 100
// tags, the sim pacing its answers at the wire time of 115200 and 9600 baud.
// Each run adds up the wire time of the very request and answer frames it
// exchanged (10 bits a byte) and prints the ratio wire time / elapsed time:
// 1.0 means the library keeps the line as busy as the baud rate allows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

constexpr int kAddress = 255;
constexpr int kRequestFrame = 5;  // flag set: no data
constexpr int kAnswerOverhead = 7;  // length, address, command, status, count, CRC

struct Line {
  int baud, tags;
  double rounds_per_s, limit_per_s, ratio;
  long failed;
};
std::vector<Line> g_lines;

void BM_Inventory(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const int tags = static_cast<int>(state.range(1));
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
  double wire_s = 0;
  long rounds = 0, failed = 0, sightings = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int32_t count = 0, bytes = 0;
    unsigned char list[1024];
    const int32_t r = QM_G2_Inventory(kAddress, 1, 0, 0, &count, &bytes, list);
    ++rounds;
    if (r < 1) {
      ++failed;
      continue;
    }
    sightings += count;
    wire_s += (kRequestFrame + kAnswerOverhead + bytes) * 10.0 / baud;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  const Line line{baud, tags, rate, limit, limit > 0 ? rate / limit : 0, failed};
  for (Line& l : g_lines) {
    if (l.baud == baud && l.tags == tags) {
      l = line;
      return;
    }
  }
  g_lines.push_back(line);
}

}  // namespace

BENCHMARK(BM_Inventory)
    ->ArgNames({"baud", "tags"})
    ->Args({115200, 1})
    ->Args({115200, 10})
    ->Args({115200, 100})
    ->Args({9600, 1})
    ->Args({9600, 10})
    ->Args({9600, 100})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

int main(int argc, char** argv) {
  if (e2e::UseTempHome().empty()) {
    std::fprintf(stderr, "cannot make a temporary HOME\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_lines.empty()) {
    std::printf("\nGen2 inventory, paced sim: rounds/s against the wire-time limit of the same frames\n");
    std::printf("%8s %5s %10s %10s %7s %7s\n", "baud", "tags", "rounds/s", "limit/s", "ratio", "failed");
    for (const Line& l : g_lines) {
      std::printf("%8d %5d %10.1f %10.1f %7.3f %7ld%s\n", l.baud, l.tags, l.rounds_per_s, l.limit_per_s,
                  l.ratio, l.failed, l.ratio >= 0.9 ? "" : "   (goal >= 0.9)");
    }
  }
  return 0;
}
