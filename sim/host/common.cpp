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
  static const struct {
    const char* name;
    Fault fault;
  } kFaults[] = {
      {"none", Fault::kNone},     {"drop", Fault::kDrop},     {"corrupt", Fault::kCorrupt},
      {"split", Fault::kSplit},   {"late", Fault::kLate},     {"garbage", Fault::kGarbage},
      {"double", Fault::kDouble}, {"hangup", Fault::kHangup},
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

Fault DueFault(const HostOptions& options, uint64_t& answers, Bytes& answer) {
  ++answers;
  if (options.fault == Fault::kNone || options.fault_every <= 0 ||
      answers % static_cast<uint64_t>(options.fault_every) != 0)
    return Fault::kNone;
  if (options.fault == Fault::kDrop && options.trace) Trace("fault: answer dropped");
  if (options.fault == Fault::kCorrupt && !answer.empty()) answer.back() ^= 0xFF;
  return options.fault;
}

bool IsUnplugOption(const std::string& text) { return text.compare(0, 13, "unplug-after=") == 0; }

bool ParseUnplug(const std::string& text, UnplugPlan* out, std::string* error) {
  UnplugPlan plan;
  size_t at = 0;
  int index = 0;
  auto milliseconds = [&](const std::string& text, int* value) {
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *value = std::stoi(text);
    return *value <= 86400000;  // a day
  };
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    at = end + 1;
    if (index == 0 && part.compare(0, 13, "unplug-after=") == 0) {
      if (!milliseconds(part.substr(13), &plan.after_ms)) {
        *error = "'" + part + "': unplug-after takes milliseconds (0 to 86400000)";
        return false;
      }
    } else if (index == 1 && part.compare(0, 11, "back-after=") == 0) {
      if (!milliseconds(part.substr(11), &plan.back_ms)) {
        *error = "'" + part + "': back-after takes milliseconds (0 to 86400000)";
        return false;
      }
    } else if (index == 2 && part == "repeat" && plan.back_ms >= 0) {
      plan.repeat = true;
    } else {
      *error = "'" + text + "' is not unplug-after=MS[,back-after=MS[,repeat]]";
      return false;
    }
    ++index;
  }
  *out = plan;
  return true;
}

UnplugTimer::UnplugTimer(const UnplugPlan& plan, uint64_t start_ms) : plan_(plan) {
  if (plan_.after_ms >= 0) unplug_at_ = start_ms + static_cast<uint64_t>(plan_.after_ms);
}

bool UnplugTimer::UnplugDue(uint64_t now) {
  if (now < unplug_at_) return false;
  unplug_at_ = UINT64_MAX;
  back_at_ = plan_.back_ms >= 0 ? now + static_cast<uint64_t>(plan_.back_ms) : UINT64_MAX;
  return true;
}

bool UnplugTimer::ReturnDue(uint64_t now) const { return now >= back_at_; }

void UnplugTimer::Returned(uint64_t now) {
  back_at_ = UINT64_MAX;
  if (plan_.repeat) unplug_at_ = now + static_cast<uint64_t>(plan_.after_ms);
}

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
