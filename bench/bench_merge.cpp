// Cost of merging one tag sighting into the QMDemo Gen2 list with 100, 1,000
// and 10,000 rows, and the ratio of the 10,000-row cost to the 100-row cost
// (goal: within 2x, i.e. the merge does not grow with the list).
#include "untMain.h"

#include <QApplication>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kSightingsPerTick = 100;

QString TagText(int i) { return QStringLiteral("E20034120000000000%1").arg(i, 6, 10, QLatin1Char('0')); }

// One tick of sightings of tags already in the list, spread over all its rows
// (a stride prime to the row count visits rows far apart).
void BM_MergeKnownTag(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TForm1 form;
  form.show();
  for (int i = 0; i < rows; ++i) form.MergeG2Tag(i % 4, TagText(i));
  std::vector<std::pair<int, QString>> tick;
  for (int k = 0; k < kSightingsPerTick; ++k) {
    const int i = static_cast<int>((k * 7919LL + 13) % rows);
    tick.emplace_back(i % 4, TagText(i));
  }
  QApplication::processEvents();

  for (auto _ : state) {
    for (const auto& [reader, tag] : tick) form.MergeG2Tag(reader, tag);
  }
  state.SetItemsProcessed(state.iterations() * kSightingsPerTick);
  QApplication::processEvents();
}
BENCHMARK(BM_MergeKnownTag)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One tick of first sightings: 100 new rows appended to a list of N rows.
// The list is rebuilt outside the timed part of each iteration.
void BM_MergeNewTag(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TForm1 form;
  form.show();
  for (auto _ : state) {
    state.PauseTiming();
    form.Button6Click();
    for (int i = 0; i < rows; ++i) form.MergeG2Tag(0, TagText(i));
    QApplication::processEvents();
    state.ResumeTiming();
    for (int k = 0; k < kSightingsPerTick; ++k) form.MergeG2Tag(1, TagText(k));
  }
  state.SetItemsProcessed(state.iterations() * kSightingsPerTick);
}
BENCHMARK(BM_MergeNewTag)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(40)->Unit(benchmark::kMicrosecond);

// Keeps the per-iteration time of every run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Tick {
    double real = 0;  // microseconds per tick
    double cpu = 0;
  };
  std::map<std::string, std::map<int, Tick>> ticks;  // benchmark -> rows -> cost

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const int rows = std::stoi(name.substr(slash + 1));
      // Times are in the benchmark's unit, microseconds.
      ticks[name.substr(0, slash)][rows] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const auto& [name, byRows] : reporter.ticks) {
    std::printf("%s\n", name.c_str());
    for (const auto& [rows, tick] : byRows)
      std::printf("  rows %6d: %7.1f ns per sighting (cpu %7.1f), %7.1f us per tick of %d\n", rows,
                  tick.real * 1000.0 / kSightingsPerTick, tick.cpu * 1000.0 / kSightingsPerTick, tick.real,
                  kSightingsPerTick);
    if (byRows.count(100) && byRows.count(10000)) {
      const double ratio = byRows.at(10000).real / byRows.at(100).real;
      const double cpuRatio = byRows.at(10000).cpu / byRows.at(100).cpu;
      std::printf("  ratio 10000-row / 100-row cost: %.2f (cpu %.2f); goal <= 2: %s\n", ratio, cpuRatio,
                  ratio <= 2.0 ? "met" : "NOT met");
    }
  }
  return 0;
}
