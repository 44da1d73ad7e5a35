// EPCs decoded per second on one core, beside a floor measured in the same
// run over the same EPCs: writing each as hex, the least any consumer of a
// read does with its EPC today. The summary prints both rates, their ratio,
// and what decoding every read of 64 readers would take of one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fastest.h"
#include "qm900_reader.h"

namespace {

constexpr size_t kCases = 1024;  // distinct EPCs, cycled through
// A gateway's load for the share of a core: 64 readers, each reporting 1000
// EPCs a second, more than a serial reader at 115200 baud can send (11520
// bytes/s, at least 14 of them per EPC in an inventory answer).
constexpr double kReaders = 64;
constexpr double kReadsPerReader = 1000;

struct Epc {
  uint8_t len;
  uint8_t bytes[QM_EPC_MAX];
};

// What a dock door sees: mostly SGTIN-96, some SSCC-96 and GRAI-96, a few
// long alphanumeric EPCs, and chip makers' raw EPCs.
const std::vector<Epc>& Inputs() {
  static const std::vector<Epc> inputs = [] {
    std::vector<Epc> v(kCases);
    std::mt19937_64 rng(28);
    char uri[QM_EPC_TEXT_MAX];
    for (size_t i = 0; i < kCases; ++i) {
      const unsigned long long serial = rng() % 274877906944ull;
      const unsigned kind = static_cast<unsigned>(i % 10);
      if (kind < 6) {
        std::snprintf(uri, sizeof uri, "urn:epc:tag:sgtin-96:1.0614141.%06u.%llu",
                      static_cast<unsigned>(rng() % 1000000), serial);
      } else if (kind == 6) {
        std::snprintf(uri, sizeof uri, "urn:epc:tag:sscc-96:0.0614141.%010llu",
                      static_cast<unsigned long long>(rng() % 10000000000ull));
      } else if (kind == 7) {
        std::snprintf(uri, sizeof uri, "urn:epc:tag:grai-96:0.0614141.12345.%llu", serial);
      } else if (kind == 8) {
        std::snprintf(uri, sizeof uri, "urn:epc:tag:sgtin-198:1.0614141.812345.A%llu-%%2F", serial);
      } else {
        std::snprintf(uri, sizeof uri, "urn:epc:raw:96.xE2801160%016llX", serial);
      }
      size_t len = 0;
      if (qm_epc_encode(uri, nullptr, -1, v[i].bytes, sizeof v[i].bytes, &len, nullptr) != QM_OK) {
        std::fprintf(stderr, "bench_epc: cannot encode %s\n", uri);
        std::abort();
      }
      v[i].len = static_cast<uint8_t>(len);
    }
    return v;
  }();
  return inputs;
}

void BM_Epc_Decode(benchmark::State& state) {
  const std::vector<Epc>& in = Inputs();
  qm_epc_info info;
  size_t i = 0;
  for (auto _ : state) {
    qm_epc_decode(in[i].bytes, in[i].len, &info);
    benchmark::DoNotOptimize(info);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Epc_Decode);

// The floor: the EPC as hex, as every event carries it.
void BM_Epc_HexFloor(benchmark::State& state) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::vector<Epc>& in = Inputs();
  char hex[2 * QM_EPC_MAX + 1];
  size_t i = 0;
  for (auto _ : state) {
    const Epc& e = in[i];
    for (size_t k = 0; k < e.len; ++k) {
      hex[2 * k] = kHex[e.bytes[k] >> 4];
      hex[2 * k + 1] = kHex[e.bytes[k] & 15];
    }
    hex[2 * e.len] = '\0';
    benchmark::DoNotOptimize(hex);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Epc_HexFloor);

// The summary of the fastest repetitions (bench/fastest.h).
class SummaryReporter : public bench::FastestReporter {
 public:
  void PrintSummary() const override {
    const double decode = Fastest("BM_Epc_Decode");
    const double floor = Fastest("BM_Epc_HexFloor");
    if (decode <= 0 || floor <= 0) return;
    std::printf("\nEPCs per second on one core (fastest repetition)\n");
    std::printf("  decode %.2f M/s (%.1f ns) | hex floor %.2f M/s (%.1f ns) | decode costs %.2fx the floor\n",
                1e3 / decode, decode, 1e3 / floor, floor, decode / floor);
    const double share = kReaders * kReadsPerReader * decode * 1e-9 * 100;
    std::printf("  64 readers x 1000 EPCs/s decoded: %.3f%% of one core\n", share);
    std::printf(
        "summary: decode %.2f M EPCs/s per core, %.2fx the hex floor (%.2f M/s); goal >= 10 M/s; "
        "64 readers' reads take %.3f%% of a core, goal < 1%%\n",
        1e3 / decode, decode / floor, 1e3 / floor, share);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The summary takes the fastest of five repetitions, which keeps the
  // figure steady on a shared machine.
  SummaryReporter reporter;
  return bench::RunFastest(argc, argv, reporter);
}
