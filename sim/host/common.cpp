// Shared host pieces: fault names, the clock, endpoint clean-up, tracing.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "host.h"

namespace sim {
namespace {
std::vector<std::string>& Endpoints() {
  static std::vector<std::string> paths;
  return paths;
}
}  // namespace

bool ParseFault(const std::string& name, Fault* out) {
  static const struct { const char* name; Fault fault; } kFaults[] = {
      {"none", Fault::kNone},       {"drop", Fault::kDrop},   {"corrupt", Fault::kCorrupt},
      {"split", Fault::kSplit},     {"late", Fault::kLate},   {"garbage", Fault::kGarbage},
      {"double", Fault::kDouble},   {"hangup", Fault::kHangup},
  };
  for (const auto& f : kFaults) {
    if (name == f.name) {
      *out = f.fault;
      return true;
    }
  }
  return false;
}

const char* FaultNames() { return "drop, corrupt, split, late, garbage, double, hangup"; }

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void RegisterEndpoint(const std::string& path) { Endpoints().push_back(path); }

void UnregisterEndpoint(const std::string& path) {
  auto& e = Endpoints();
  e.erase(std::remove(e.begin(), e.end(), path), e.end());
}

void RemoveAllEndpoints() {
  for (const std::string& p : Endpoints()) unlink(p.c_str());
  Endpoints().clear();
}

void Trace(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace sim
