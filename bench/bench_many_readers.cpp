// Many readers in one process: N emulated serial readers (qm900-sim paced at
// the wire speed of 115200 baud) inventoried through N handles from N
// threads, N = 1, 4, 16; and the same for N HID readers (paced at one report
// per millisecond, as an interrupt endpoint moves them). The floor is the
// single-reader figure of the same run: N readers should give at least
// 0.9 x N times its rounds per second, since handles never wait for each
// other.
//
//   bench_many_readers [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inventory_rounds.h"
#include "qm900_reader.h"
#include "sim_process.h"

namespace {

constexpr int kMaxReaders = 16;

std::vector<qm_reader*> g_serial, g_hid;
std::map<int, double> g_serial_rate, g_hid_rate;  // readers -> rounds per second

void BM_SerialReaders(benchmark::State& state) { InventoryRounds(state, g_serial); }
void BM_HidReaders(benchmark::State& state) { InventoryRounds(state, g_hid); }

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto items = r.counters.find("items_per_second");
      if (items == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      auto& table = name.find("BM_SerialReaders") == 0 ? g_serial_rate : g_hid_rate;
      table[static_cast<int>(r.threads)] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Report(const char* what, const std::map<int, double>& rates) {
  const auto single = rates.find(1);
  if (single == rates.end() || single->second <= 0) return;
  for (const auto& [n, rate] : rates) {
    std::printf("%s: %2d readers %8.1f rounds/s, %2d x single %8.1f, ratio %.3f (goal >= 0.9)\n", what, n,
                rate, n, n * single->second, rate / (n * single->second));
  }
}

}  // namespace

BENCHMARK(BM_SerialReaders)->Threads(1)->Threads(4)->Threads(16)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HidReaders)->Threads(1)->Threads(4)->Threads(16)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  const std::string home = e2e::UseTempHome();
  std::vector<std::unique_ptr<e2e::SimProcess>> sims;
  for (int i = 0; i < kMaxReaders; ++i) {
    const std::string com = std::to_string(i + 1);
    char name[8];
    std::snprintf(name, sizeof name, "r%02d", i);
    auto sim = std::make_unique<e2e::SimProcess>();
    if (!sim->Start({"--com", com, "--hid", name, "--tags", "2", "--seed", com, "--pace"})) {
      std::fprintf(stderr, "cannot start qm900-sim %s: %s\n", com.c_str(), sim->output.c_str());
      return 1;
    }
    sims.push_back(std::move(sim));
    qm_reader* serial = nullptr;
    qm_reader* hid = nullptr;
    const std::string hid_uri = "hid:" + home + "/.qm900/hid/0471_124a_" + name + ".sock";
    // The emulator paces at its own rate: the readers are switched to 115200.
    if (qm_open(("com:" + com).c_str(), &serial) != QM_OK ||
        qm_change_baud(serial, QM_ADDRESS_DEFAULT, 115200) != QM_OK ||
        qm_open(hid_uri.c_str(), &hid) != QM_OK) {
      std::fprintf(stderr, "cannot open reader %d\n", i + 1);
      return 1;
    }
    g_serial.push_back(serial);
    g_hid.push_back(hid);
  }
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  Report("serial (115200, paced)", g_serial_rate);
  Report("HID (1 report/ms)", g_hid_rate);
  for (qm_reader* r : g_serial) qm_close(r);
  for (qm_reader* r : g_hid) qm_close(r);
  return 0;
}
