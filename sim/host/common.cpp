// Shared host pieces: fault names, the clock, endpoint clean-up, tracing.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "host.h"

namespace sim {
namespace {
struct Endpoint {
  int id;
  std::function<void()> remove;
};
std::vector<Endpoint>& Endpoints() {
  static std::vector<Endpoint> endpoints;
  return endpoints;
}
int g_next_endpoint = 0;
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

int RegisterEndpoint(std::function<void()> remove) {
  Endpoints().push_back({++g_next_endpoint, std::move(remove)});
  return g_next_endpoint;
}

void UnregisterEndpoint(int id) {
  auto& e = Endpoints();
  e.erase(std::remove_if(e.begin(), e.end(), [id](const Endpoint& p) { return p.id == id; }), e.end());
}

void RemoveAllEndpoints() {
  std::vector<Endpoint> all;
  all.swap(Endpoints());
  for (Endpoint& e : all) e.remove();
}

void Trace(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace sim
