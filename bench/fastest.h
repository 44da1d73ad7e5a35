// What the benchmarks that print ratios share: a console reporter that also
// keeps each benchmark's fastest repetition (the least disturbed by other
// load on the machine), and a main's body that runs five repetitions unless
// the command line names a number, then prints the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench {

class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string& name = run.run_name.function_name;
      const double ns = run.GetAdjustedRealTime();  // one item per iteration, unit ns
      auto it = best_.find(name);
      if (it == best_.end() || ns < it->second) best_[name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The fastest repetition of benchmark `name` in ns per iteration; 0 when
  // it did not run.
  double Fastest(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

  virtual void PrintSummary() const = 0;

 private:
  std::map<std::string, double> best_;
};

// Runs the benchmarks the command line selects through `reporter`, then its
// summary; main's exit status.
inline int RunFastest(int argc, char** argv, FastestReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitionsGiven = true;
  }
  static char defaultRepetitions[] = "--benchmark_repetitions=5";
  if (!repetitionsGiven) args.push_back(defaultRepetitions);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
