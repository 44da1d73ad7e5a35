// The scripted event source of the gateway tests (see scripted_source.h).
#include "scripted_source.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "model/clock.h"
#include "source/device_uri.h"

namespace qm900::gateway::test {

namespace {

struct Step {
  int64_t at_ms = 0;
  enum { enter, leave, offline, online } what = enter;
  std::vector<uint8_t> epc;
  int level = -1;
};

struct Script {
  int64_t start_ms = 0;  // 0: when the watch starts
  std::vector<Step> steps;
};

bool parse_script(const std::string& path, Script& out, std::string& why) {
  std::ifstream in(path);
  if (!in) {
    why = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first)) continue;
    if (first == "start") {
      if (!(words >> out.start_ms)) {
        why = path + ":" + std::to_string(n) + ": start needs a time in ms";
        return false;
      }
      continue;
    }
    Step s;
    try {
      s.at_ms = std::stoll(first);
    } catch (const std::exception&) {
      why = path + ":" + std::to_string(n) + ": expected a time in ms";
      return false;
    }
    if (!(words >> second)) {
      why = path + ":" + std::to_string(n) + ": nothing happens";
      return false;
    }
    if (second == "offline") {
      s.what = Step::offline;
    } else if (second == "online") {
      s.what = Step::online;
    } else if (second[0] == '+' || second[0] == '-') {
      s.what = second[0] == '+' ? Step::enter : Step::leave;
      auto epc = parse_hex(second.substr(1));
      if (!epc || epc->empty()) {
        why = path + ":" + std::to_string(n) + ": bad EPC";
        return false;
      }
      s.epc = *epc;
      words >> s.level;
    } else {
      why = path + ":" + std::to_string(n) + ": unknown step '" + second + "'";
      return false;
    }
    out.steps.push_back(std::move(s));
  }
  return true;
}

class ScriptedSource : public EventSource {
 public:
  ScriptedSource(SourceOptions options, Script script)
      : options_(std::move(options)), script_(std::move(script)) {}
  ~ScriptedSource() override { stop(DepartReason::none); }

  void start(const std::vector<Tag>& initial, EventCallback callback) override {
    callback_ = std::move(callback);
    initial_ = initial;
    thread_ = std::thread([this] { run(); });
  }

  void stop(DepartReason reason) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    const int64_t now = now_us();
    if (reason != DepartReason::none) {
      for (auto& [k, t] : present_) emit_tag(EventKind::depart, t, now, reason);
    }
    present_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }

 private:
  struct Present {
    std::vector<uint8_t> epc;
    int level = -1;
    int64_t first_us = 0;
    int64_t last_us = 0;
    uint64_t count = 0;
  };

  void emit_tag(EventKind kind, const Present& t, int64_t now, DepartReason reason = DepartReason::not_read) {
    WatchEvent e;
    e.kind = kind;
    if (kind == EventKind::depart) e.reason = reason;
    e.time_us = now;
    e.epc = t.epc;
    e.level = t.level;
    e.first_seen_us = t.first_us;
    e.last_seen_us = t.last_us;
    e.count = t.count;
    callback_(e);
  }

  void emit_reader(bool online, int64_t now) {
    WatchEvent e;
    e.kind = online ? EventKind::reader_online : EventKind::reader_offline;
    e.time_us = now;
    if (!online) {
      e.error = -12;
      e.message = "the device went away";
    } else {
      e.firmware = 0x0105;
      e.device = options_.device.substr(7);
    }
    callback_(e);
  }

  void apply(const Step& s, int64_t now) {
    const std::string key(s.epc.begin(), s.epc.end());
    switch (s.what) {
      case Step::enter:
        if (!present_.count(key)) {
          Present& t = present_[key];
          t = {s.epc, s.level, now, now, 1};
          emit_tag(EventKind::arrive, t, now);
        }
        break;
      case Step::leave:
        if (auto it = present_.find(key); it != present_.end()) {
          emit_tag(EventKind::depart, it->second, now);
          present_.erase(it);
        }
        break;
      case Step::offline:
        if (online_) emit_reader(false, now);
        online_ = false;
        break;
      case Step::online:
        if (!online_) emit_reader(true, now);
        online_ = true;
        break;
    }
  }

  void run() {
    const int64_t started = now_us();
    const int64_t anchor_us = script_.start_ms ? script_.start_ms * 1000 : started;
    // What the script says about the field now.
    std::map<std::string, std::pair<std::vector<uint8_t>, int>> field;
    bool online = true;
    size_t i = 0;
    for (; i < script_.steps.size() && anchor_us + script_.steps[i].at_ms * 1000 <= started; ++i) {
      const Step& s = script_.steps[i];
      const std::string key(s.epc.begin(), s.epc.end());
      if (s.what == Step::enter)
        field[key] = {s.epc, s.level};
      else if (s.what == Step::leave)
        field.erase(key);
      else
        online = s.what == Step::online;
    }
    online_ = online;
    emit_reader(online, started);
    for (const Tag& t : initial_) {
      const std::string key(t.epc.begin(), t.epc.end());
      Present p{t.epc, t.level, t.first_seen_us, t.last_seen_us, t.count};
      if (field.count(key))
        present_[key] = p;
      else
        emit_tag(EventKind::depart, p, started);
    }
    for (const auto& [key, tag] : field)
      if (!present_.count(key)) apply(Step{0, Step::enter, tag.first, tag.second}, started);

    int64_t next_seen = options_.seen_ms ? started + options_.seen_ms * 1000 : INT64_MAX;
    int64_t next_stats = options_.stats_ms ? started + options_.stats_ms * 1000 : INT64_MAX;
    uint64_t rounds = 0;
    uint64_t reads = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      const int64_t next_step =
          i < script_.steps.size() ? anchor_us + script_.steps[i].at_ms * 1000 : INT64_MAX;
      const int64_t wake = std::min({next_step, next_seen, next_stats});
      if (wake == INT64_MAX) {
        cv_.wait(lock, [this] { return stopping_; });
        break;
      }
      if (cv_.wait_until(lock, wall_time(wake), [this] { return stopping_; })) break;
      lock.unlock();
      const int64_t now = now_us();
      while (i < script_.steps.size() && anchor_us + script_.steps[i].at_ms * 1000 <= now)
        apply(script_.steps[i++], now);
      if (now >= next_seen) {
        next_seen += options_.seen_ms * 1000;
        if (online_) {
          ++rounds;
          for (auto& [k, t] : present_) {
            ++t.count;
            ++reads;
            t.last_us = now;
            emit_tag(EventKind::seen, t, now);
          }
        }
      }
      if (now >= next_stats) {
        next_stats += options_.stats_ms * 1000;
        WatchEvent e;
        e.kind = EventKind::stats;
        e.time_us = now;
        e.rounds = rounds;
        e.reads = reads;
        e.rounds_per_s = options_.seen_ms ? 1000.0 / options_.seen_ms : 0;
        e.reads_per_s = e.rounds_per_s * static_cast<double>(present_.size());
        e.tags_present = static_cast<uint32_t>(present_.size());
        callback_(e);
      }
      lock.lock();
    }
  }

  const SourceOptions options_;
  const Script script_;
  EventCallback callback_;
  std::vector<Tag> initial_;
  std::map<std::string, Present> present_;  // the source thread's, then stop()'s
  bool online_ = true;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// A device the test build cannot watch: it says so as a reader would.
class NoEngineSource : public EventSource {
 public:
  void start(const std::vector<Tag>&, EventCallback callback) override {
    WatchEvent e;
    e.kind = EventKind::reader_offline;
    e.time_us = now_us();
    e.error = -3;
    e.message = "this test build watches script: devices only";
    callback(e);
  }
  void stop(DepartReason) override {}
};

}  // namespace

std::string check_script(const std::string& uri) {
  Script script;
  std::string why;
  if (!parse_script(uri.substr(7), script, why)) return why;
  return {};
}

std::unique_ptr<EventSource> make_scripted_source(const SourceOptions& options) {
  Script script;
  std::string why;
  parse_script(options.device.substr(7), script, why);
  return std::make_unique<ScriptedSource>(options, std::move(script));
}

EventSourceFactory scripted_factory() {
  EventSourceFactory f;
  f.check_device = [](const std::string& uri) {
    return uri.rfind("script:", 0) == 0 ? check_script(uri) : check_device_uri(uri);
  };
  f.create = [](const SourceOptions& o) -> std::unique_ptr<EventSource> {
    if (o.device.rfind("script:", 0) == 0) return make_scripted_source(o);
    return std::make_unique<NoEngineSource>();
  };
  return f;
}

}  // namespace qm900::gateway::test
