// ns per block of DES and DES3 beside OpenSSL's DES on the same keys and
// blocks, in the same run, with the ratio ours / OpenSSL printed at the end.
//
// Our exports take the raw key and build the key schedule on every call;
// DES_ecb_encrypt takes a schedule made beforehand. Both comparisons are shown:
// against the bare OpenSSL block call, and against DES_set_key_unchecked plus
// the block call, which is the same work as one call of ours.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fastest.h"
#include "qm900.h"

#ifdef QM900_HAVE_OPENSSL
// The DES_* block API is deprecated in OpenSSL 3 but is the reference we want.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#endif

namespace {

constexpr size_t kCases = 256;  // distinct keys and blocks, cycled through

struct Inputs {
  std::vector<std::array<unsigned char, 16>> keys;
  std::vector<std::array<unsigned char, 8>> blocks;
  Inputs() : keys(kCases), blocks(kCases) {
    std::mt19937 rng(1);
    for (auto& k : keys)
      for (auto& b : k) b = static_cast<unsigned char>(rng());
    for (auto& blk : blocks)
      for (auto& b : blk) b = static_cast<unsigned char>(rng());
  }
};

const Inputs& Data() {
  static const Inputs inputs;
  return inputs;
}

void BM_Des_Ours(benchmark::State& state) {
  const Inputs& d = Data();
  unsigned char out[8];
  size_t i = 0;
  for (auto _ : state) {
    DES(0, d.keys[i].data(), d.blocks[i].data(), out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Des_Ours);

void BM_Des3_Ours(benchmark::State& state) {
  const Inputs& d = Data();
  unsigned char out[8];
  size_t i = 0;
  for (auto _ : state) {
    DES3(0, d.keys[i].data(), d.blocks[i].data(), out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Des3_Ours);

#ifdef QM900_HAVE_OPENSSL
struct Schedules {
  std::vector<DES_key_schedule> k1, k2;
  Schedules() : k1(kCases), k2(kCases) {
    const Inputs& d = Data();
    for (size_t i = 0; i < kCases; ++i) {
      DES_cblock a, b;
      std::memcpy(a, d.keys[i].data(), 8);
      std::memcpy(b, d.keys[i].data() + 8, 8);
      DES_set_key_unchecked(&a, &k1[i]);
      DES_set_key_unchecked(&b, &k2[i]);
    }
  }
};

// OpenSSL's const_DES_cblock is not const-qualified; its functions only read.
const_DES_cblock* AsCblock(const unsigned char* p) {
  return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(p));
}

// Not const: OpenSSL 3.0 takes the schedules through non-const pointers.
Schedules& PreparedSchedules() {
  static Schedules schedules;
  return schedules;
}

void BM_Des_OpenSsl(benchmark::State& state) {
  const Inputs& d = Data();
  Schedules& s = PreparedSchedules();
  DES_cblock out;
  size_t i = 0;
  for (auto _ : state) {
    DES_ecb_encrypt(AsCblock(d.blocks[i].data()), &out, &s.k1[i], DES_ENCRYPT);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Des_OpenSsl);

void BM_Des_OpenSslWithKeySetup(benchmark::State& state) {
  const Inputs& d = Data();
  DES_cblock out;
  DES_key_schedule ks;
  size_t i = 0;
  for (auto _ : state) {
    DES_set_key_unchecked(AsCblock(d.keys[i].data()), &ks);
    DES_ecb_encrypt(AsCblock(d.blocks[i].data()), &out, &ks, DES_ENCRYPT);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Des_OpenSslWithKeySetup);

void BM_Des3_OpenSsl(benchmark::State& state) {
  const Inputs& d = Data();
  Schedules& s = PreparedSchedules();
  DES_cblock out;
  size_t i = 0;
  for (auto _ : state) {
    // Two-key EDE: the third key is the first.
    DES_ecb3_encrypt(AsCblock(d.blocks[i].data()), &out, &s.k1[i], &s.k2[i], &s.k1[i], DES_ENCRYPT);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Des3_OpenSsl);

void BM_Des3_OpenSslWithKeySetup(benchmark::State& state) {
  const Inputs& d = Data();
  DES_cblock out;
  DES_key_schedule ks1, ks2;
  size_t i = 0;
  for (auto _ : state) {
    DES_set_key_unchecked(AsCblock(d.keys[i].data()), &ks1);
    DES_set_key_unchecked(AsCblock(d.keys[i].data() + 8), &ks2);
    DES_ecb3_encrypt(AsCblock(d.blocks[i].data()), &out, &ks1, &ks2, &ks1, DES_ENCRYPT);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kCases;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Des3_OpenSslWithKeySetup);
#endif

// The summary of the fastest repetitions (bench/fastest.h).
class SummaryReporter : public bench::FastestReporter {
 public:
  void PrintSummary() const override {
    std::printf("\nns per block (fastest repetition); ratio = ours / OpenSSL, goal <= 1.00\n");
    std::string line = "summary:";
    for (const char* cipher : {"Des", "Des3"}) {
      const double ours = Fastest(std::string("BM_") + cipher + "_Ours");
      const double bare = Fastest(std::string("BM_") + cipher + "_OpenSsl");
      const double setup = Fastest(std::string("BM_") + cipher + "_OpenSslWithKeySetup");
      const char* label = std::string(cipher) == "Des" ? "DES" : "DES3";
      if (ours <= 0) continue;
      std::printf("  %-4s ours %7.1f", label, ours);
      char part[160];
      if (bare > 0 && setup > 0) {
        std::printf(" | OpenSSL block only %7.1f  ratio %.2f | OpenSSL set_key+block %7.1f  ratio %.2f\n",
                    bare, ours / bare, setup, ours / setup);
        std::snprintf(part, sizeof part, " %s %.1f ns (x%.2f of OpenSSL block, x%.2f of set_key+block);",
                      label, ours, ours / bare, ours / setup);
      } else {
        std::printf(" | no OpenSSL figure in this run\n");
        std::snprintf(part, sizeof part, " %s %.1f ns (no OpenSSL figure);", label, ours);
      }
      line += part;
    }
    std::printf("%s\n", line.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The summary takes the fastest of five repetitions, which keeps the ratio
  // steady on a shared machine.
  SummaryReporter reporter;
  return bench::RunFastest(argc, argv, reporter);
}
