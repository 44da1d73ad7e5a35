// --schedule: a host without a device that changes the field on a timer, so
// that tags enter and leave while the readers serve.
#include <algorithm>
#include <memory>

#include "host.h"
#include "schedule.h"

namespace sim {
namespace {

class ScheduleHost final : public Host {
 public:
  ScheduleHost(World& world, std::vector<ScheduleChange> changes, bool trace)
      : world_(world),
        changes_(changes.size()),
        last_ms_(changes.empty() ? 0 : changes.back().at_ms),
        schedule_(std::move(changes)),
        trace_(trace),
        start_(NowMs()) {
    OnTimer();  // changes at 0 ms are in place before the first request
  }

  void AddPollFds(std::vector<pollfd>&) override {}
  void OnPoll(const std::vector<pollfd>&) override {}

  int NextTimeoutMs() override {
    const uint64_t due = schedule_.NextDue();
    if (due == UINT64_MAX) return -1;
    const uint64_t elapsed = NowMs() - start_;
    return due <= elapsed ? 0 : static_cast<int>(std::min<uint64_t>(due - elapsed, 60000));
  }

  void OnTimer() override {
    for (const std::string& line : schedule_.Advance(world_, NowMs() - start_)) {
      if (trace_) Trace("schedule: " + line);
    }
  }

  std::string Describe() const override {
    return "field schedule: " + std::to_string(changes_) + " changes over " + std::to_string(last_ms_) +
           " ms";
  }

 private:
  World& world_;
  size_t changes_;
  uint64_t last_ms_;
  FieldSchedule schedule_;
  bool trace_;
  uint64_t start_;
};

}  // namespace

std::unique_ptr<Host> MakeScheduleHost(World& world, const std::string& path, bool trace,
                                       std::string* error) {
  std::vector<ScheduleChange> changes;
  if (!LoadSchedule(path, &changes, error)) return nullptr;
  return std::make_unique<ScheduleHost>(world, std::move(changes), trace);
}

}  // namespace sim
