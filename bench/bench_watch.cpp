// The watch engine's figures against qm900-sim, on both models (the serial
// reader at 115200 baud and the HID reader at one report per millisecond,
// both paced at their wire rate):
//
//   accuracy   a schedule of 1,000 arrivals and departures over 100 tags:
//              each reported once, within one depart time plus two rounds
//              of its scheduled time (rounds as measured in the same run)
//   latency    a tag entering the field (as the emulator's trace says) to
//              the callback, with rounds back to back: the rounds it took,
//              and the time against one round's wire time
//   CPU        of this process over a fixed window with the default options:
//              tags in the field, none, the reader unplugged; the floor is
//              the same passes run without the engine in the same process
//   reconnect  the emulator coming back (its own output) to reader-online
//
// A plain program: every line ends in a ratio and the goal it is held to.
//
//   bench_watch [--seconds S] [--interval MS] [--only PART]
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qm900_reader.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kCom = 7;  // no /dev/ttyS6 behind it while the emulator is away
constexpr int kBaud = 115200;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Model {
  const char* name;
  bool hid;
};
const Model kModels[] = {{"serial", false}, {"HID", true}};

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

Bytes TagEpc(int n) {
  return {0x30, 0x08, 0x33, 0xB2, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// The emulator with its output read on a thread of its own, each line
// stamped when it came.
class Sim {
 public:
  bool Start(const Model& m, std::vector<std::string> args) {
    if (m.hid) {
      args.insert(args.begin(), "--hid");
    } else {
      args.insert(args.begin(), {"--com", std::to_string(kCom)});
    }
    args.emplace_back("--pace");
    return sim_.Start(args, [this](Clock::time_point at, const std::string& line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.emplace_back(at, line);
    });
  }
  void Stop() { sim_.Stop(); }

  std::vector<std::pair<Clock::time_point, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  // When each line containing `what` came, in order.
  std::vector<Clock::time_point> Times(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Clock::time_point> out;
    for (const auto& [at, line] : lines_) {
      if (line.find(what) != std::string::npos) out.push_back(at);
    }
    return out;
  }

 private:
  e2e::StampedSim sim_;
  std::mutex m_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

qm_reader* Open(const Model& m) {
  qm_reader* r = nullptr;
  const std::string uri = m.hid ? "hid:" : "com:" + std::to_string(kCom);
  int code = qm_open(uri.c_str(), &r);
  // The emulator paces at the reader's own rate: switch it to 115200.
  if (code == QM_OK && !m.hid) code = qm_change_baud(r, QM_ADDRESS_DEFAULT, kBaud);
  if (code != QM_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), qm_strerror(code));
    qm_close(r);
    return nullptr;
  }
  return r;
}

struct Got {
  qm_event event;
  Clock::time_point at;
};

// The engine's defaults, with the round interval where one is given (>= 0).
qm_watch_options WatchOptions(int interval) {
  qm_watch_options o;
  qm_watch_options_init(&o);
  if (interval >= 0) o.interval_ms = static_cast<uint32_t>(interval);
  return o;
}

class Events {
 public:
  static void QM_CALL Fn(void* user, const qm_event* e) {
    auto* self = static_cast<Events*>(user);
    const Clock::time_point at = Clock::now();
    std::lock_guard<std::mutex> lock(self->m_);
    self->got_.push_back(Got{*e, at});
  }
  std::vector<Got> All() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }
  std::vector<Got> Of(int kind) {
    std::vector<Got> out;
    for (const Got& g : All()) {
      if (g.event.kind == kind) out.push_back(g);
    }
    return out;
  }
  // The mean round over the watch: rounds and time from its last STATS.
  // The mean round from `start` to the last statistics before `until` (the
  // end of the run when it is the default).
  double RoundMs(Clock::time_point start, Clock::time_point until = Clock::time_point::max()) {
    const Got* last = nullptr;
    const std::vector<Got> stats = Of(QM_EVENT_STATS);
    for (const Got& g : stats) {
      if (g.at <= until) last = &g;
    }
    if (last == nullptr || last->event.rounds == 0) return 0;
    return Ms(last->at - start) / static_cast<double>(last->event.rounds);
  }

 private:
  std::mutex m_;
  std::vector<Got> got_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- accuracy ---------------------------------------------------------------------------------

bool Accuracy(const Model& m, const std::string& home, int interval) {
  constexpr int kTags = 100, kVisits = 5;
  constexpr uint32_t kDepart = 1000;
  struct Visit {
    int64_t enter, leave;
  };
  std::vector<std::vector<Visit>> visits(kTags);
  std::mt19937 rng(2024);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::pair<int64_t, std::string>> changes;
  int64_t last = 0;
  for (int t = 0; t < kTags; ++t) {
    const Bytes epc = TagEpc(t);
    int64_t at = uniform(0, 3000);
    for (int v = 0; v < kVisits; ++v) {
      // Long enough present to be read, long enough away to depart.
      const int64_t leave = at + uniform(600, 1500);
      visits[t].push_back(Visit{at, leave});
      changes.emplace_back(at, "+" + Hex(epc.data(), epc.size()));
      changes.emplace_back(leave, "-" + Hex(epc.data(), epc.size()));
      last = std::max(last, leave);
      at = leave + uniform(kDepart + 700, kDepart + 2500);
    }
  }
  std::sort(changes.begin(), changes.end());
  const std::string path = home + "/accuracy.schedule";
  {
    std::ofstream f(path);
    for (const auto& [at, change] : changes) f << at << " " << change << "\n";
  }

  Sim sim;
  // Each change is timed by the emulator's trace line for it, as it comes.
  const Clock::time_point origin = Clock::now();
  if (!sim.Start(m, {"--schedule", path, "--trace"})) return false;
  qm_reader* r = Open(m);
  if (r == nullptr) return false;
  Events ev;
  qm_watch_options o = WatchOptions(interval);
  o.depart_ms = kDepart;
  const Clock::time_point started = Clock::now();
  if (qm_watch_start(r, &o, &Events::Fn, &ev) != QM_OK) return false;
  std::this_thread::sleep_until(origin + std::chrono::milliseconds(last + kDepart + 2000));
  const Clock::time_point stop = Clock::now();
  qm_watch_stop(r);
  // Rounds while the schedule runs: after it the field is empty and rounds
  // are quicker than any the events waited for.
  const double round_ms = ev.RoundMs(started, origin + std::chrono::milliseconds(last));
  qm_close(r);
  sim.Stop();

  std::map<Bytes, std::vector<Clock::time_point>> arrivals, departures;
  int final_departures = 0;
  for (const Got& g : ev.All()) {
    const Bytes epc(g.event.epc, g.event.epc + g.event.epc_len);
    if (g.event.kind == QM_EVENT_ARRIVE) arrivals[epc].push_back(g.at);
    if (g.event.kind == QM_EVENT_DEPART) {
      if (g.at >= stop) {
        ++final_departures;
      } else {
        departures[epc].push_back(g.at);
      }
    }
  }
  int arrived = 0, departed = 0, wrong = 0;
  double max_arrive = 0, max_depart = 0, max_schedule_skew = 0;
  std::vector<double> arrive_lateness, depart_lateness;
  for (int t = 0; t < kTags; ++t) {
    const Bytes epc = TagEpc(t);
    const std::string hex = Hex(epc.data(), epc.size());
    const auto entered = sim.Times("schedule: +" + hex);
    const auto left = sim.Times("schedule: -" + hex);
    const auto& a = arrivals[epc];
    const auto& d = departures[epc];
    arrived += static_cast<int>(a.size());
    departed += static_cast<int>(d.size());
    if (a.size() != visits[t].size() || d.size() != visits[t].size() || entered.size() != a.size() ||
        left.size() != d.size()) {
      ++wrong;
      std::fprintf(
          stderr,
          "accuracy %s: tag %s: %zu visits, %zu entries and %zu exits traced, %zu arrivals, %zu departures\n",
          m.name, hex.c_str(), visits[t].size(), entered.size(), left.size(), a.size(), d.size());
      continue;
    }
    for (size_t v = 0; v < a.size(); ++v) {
      const double la = Ms(a[v] - entered[v]);
      const double ld = Ms(d[v] - left[v]);
      // An event before its change is a mismatch, not an early report. The
      // change's time is when this process read the emulator's trace line,
      // on another pipe than the reader's answer: the two may be read in
      // either order within a moment, hence the tolerance.
      constexpr double kStampToleranceMs = 2.0;
      if (la < -kStampToleranceMs || ld < -kStampToleranceMs) {
        ++wrong;
        std::fprintf(stderr,
                     "accuracy %s: tag %s visit %zu: arrived %.1f ms and departed %.1f ms after its change\n",
                     m.name, hex.c_str(), v, la, ld);
      }
      max_arrive = std::max(max_arrive, la);
      max_depart = std::max(max_depart, ld);
      arrive_lateness.push_back(la);
      depart_lateness.push_back(ld);
      // How late the emulator applied the change (its start included).
      max_schedule_skew =
          std::max(max_schedule_skew, Ms(entered[v] - origin) - static_cast<double>(visits[t][v].enter));
    }
  }
  const double bound = kDepart + 2 * round_ms;
  std::printf(
      "accuracy %-6s: %d/%d arrivals, %d/%d departures (+%d at the stop), %d tags wrong; "
      "round %.2f ms\n",
      m.name, arrived, kTags * kVisits, departed, kTags * kVisits, final_departures, wrong, round_ms);
  std::printf(
      "accuracy %-6s: lateness arrive p50 %.1f max %.1f ms, depart p50 %.1f max %.1f ms; "
      "bound depart + 2 rounds = %.1f ms; ratio %.3f (goal <= 1)\n",
      m.name, Percentile(arrive_lateness, 0.5), max_arrive, Percentile(depart_lateness, 0.5), max_depart,
      bound, std::max(max_arrive, max_depart) / bound);
  (void)max_schedule_skew;
  return arrived == kTags * kVisits && departed == kTags * kVisits && wrong == 0 && final_departures == 0;
}

// ---- latency ----------------------------------------------------------------------------------

bool Latency(const Model& m, const std::string& home, int interval) {
  // One tag at a time, each 200 ms in the field, entering at times that
  // fall all over the round's phase.
  constexpr int kEntries = 60;
  const std::string path = home + "/latency.schedule";
  {
    std::ofstream f(path);
    for (int i = 0; i < kEntries; ++i) {
      const Bytes epc = TagEpc(i);
      const int64_t at = 500 + i * 400 + (i * 37) % 97;
      f << at << " +" << Hex(epc.data(), epc.size()) << "\n"
        << at + 200 << " -" << Hex(epc.data(), epc.size()) << "\n";
    }
  }
  Sim sim;
  if (!sim.Start(m, {"--schedule", path, "--trace"})) return false;
  qm_reader* r = Open(m);
  if (r == nullptr) return false;
  Events ev;
  qm_watch_options o = WatchOptions(interval);
  o.depart_ms = 100;
  const Clock::time_point started = Clock::now();
  if (qm_watch_start(r, &o, &Events::Fn, &ev) != QM_OK) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500 + kEntries * 400 + 500));
  qm_watch_stop(r);
  const double round_ms = ev.RoundMs(started);
  qm_close(r);
  sim.Stop();

  std::vector<double> latency;
  int max_rounds = 0;
  const auto lines = sim.Lines();
  const std::string request = m.hid ? "HID <- " : "COM" + std::to_string(kCom) + " <- ";
  const std::string answer = m.hid ? "HID -> " : "COM" + std::to_string(kCom) + " -> ";
  for (const Got& g : ev.Of(QM_EVENT_ARRIVE)) {
    const std::string epc = Hex(g.event.epc, g.event.epc_len);
    const auto entered = sim.Times("schedule: +" + epc);
    if (entered.size() != 1) continue;
    latency.push_back(Ms(g.at - entered[0]));
    // Rounds: the requests the emulator took from the tag's entry up to the
    // answer that carried it (the trace shows frames spaced, "30 08 ...").
    std::string spaced;
    for (size_t i = 0; i < epc.size(); i += 2) spaced += (i ? " " : "") + epc.substr(i, 2);
    int rounds = 0;
    bool after = false;
    for (const auto& [at, line] : lines) {
      if (!after) {
        after = line.find("schedule: +" + epc) != std::string::npos;
        continue;
      }
      if (line.find(request) != std::string::npos) ++rounds;
      if (line.find(answer) != std::string::npos && line.find(spaced) != std::string::npos) break;
    }
    max_rounds = std::max(max_rounds, rounds);
  }
  // One round on the wire: the plain inventory request (5 bytes) and the
  // answer with one 12-byte EPC (20 bytes) at 10 bits a byte; the HID
  // reader moves one report each way at one per millisecond.
  // A round is the pause and the exchange.
  const double wire_ms = o.interval_ms + (m.hid ? 2.0 : (5 + 20) * 10 * 1000.0 / kBaud);
  const double worst = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
  std::printf(
      "latency  %-6s: %zu/%d arrivals; p50 %.2f ms, p95 %.2f ms, max %.2f ms; one round: wire %.2f ms, "
      "measured %.2f ms\n",
      m.name, latency.size(), kEntries, Percentile(latency, 0.5), Percentile(latency, 0.95), worst, wire_ms,
      round_ms);
  std::printf(
      "latency  %-6s: at most %d round(s) from the entry to the answer with the tag (goal <= 2); "
      "time: p50 / wire round %.2f, p95 %.2f, max %.2f (goal <= 2)\n",
      m.name, max_rounds, Percentile(latency, 0.5) / wire_ms, Percentile(latency, 0.95) / wire_ms,
      worst / wire_ms);
  return latency.size() == static_cast<size_t>(kEntries);
}

// ---- CPU ---------------------------------------------------------------------------------------

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Per cent of a core this process used over `seconds`.
double CpuPercent(int seconds) {
  const double c0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 100.0 * (CpuSeconds() - c0) / (Ms(Clock::now() - t0) / 1000.0);
}

// The same passes without the engine: qm_inventory in a loop on this
// thread, a pass at a time (serial: until the reader says it has said all;
// HID: until a tag comes round again or none answers), then the pause; per
// cent of a core and rounds per second over `seconds`.
std::pair<double, double> BarePasses(qm_reader* r, bool hid, uint32_t interval_ms, int seconds) {
  std::vector<qm_tag> tags(QM_INVENTORY_MAX);
  const double c0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now(), until = t0 + std::chrono::seconds(seconds);
  long rounds = 0;
  while (Clock::now() < until) {
    std::vector<std::string> pass;
    for (;;) {
      size_t count = 0;
      int status = 0;
      const int code =
          qm_inventory(r, QM_ADDRESS_DEFAULT, nullptr, tags.data(), tags.size(), &count, &status);
      ++rounds;
      if (code != QM_OK) break;
      if (!hid) {
        if (status == 2 || status == 3) continue;
        break;
      }
      const std::string epc = Hex(tags[0].epc, tags[0].epc_len);
      if (count == 0 || std::find(pass.begin(), pass.end(), epc) != pass.end()) break;
      pass.push_back(epc);
    }
    if (interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  const double wall = Ms(Clock::now() - t0) / 1000.0;
  return {100.0 * (CpuSeconds() - c0) / wall, static_cast<double>(rounds) / wall};
}

bool Cpu(const Model& m, int seconds, double idle, int interval) {
  bool ok = true;
  enum Case { kTags, kEmpty, kAbsent };
  for (const Case c : {kTags, kEmpty, kAbsent}) {
    Sim sim;
    std::vector<std::string> args;
    if (c == kTags) args = {"--tags", "5"};
    if (c == kAbsent) args = {"--tags", "5", "--fault", "unplug-after=500"};  // and never back
    if (!sim.Start(m, args)) return false;
    qm_reader* r = Open(m);
    if (r == nullptr) return false;
    Events ev;
    qm_watch_options o = WatchOptions(interval);
    if (qm_watch_start(r, &o, &Events::Fn, &ev) != QM_OK) return false;
    // Present: past the start. Absent: offline, and the back-off at its cap.
    std::this_thread::sleep_for(std::chrono::milliseconds(c == kAbsent ? 4000 : 1000));
    auto rounds = [&ev] {
      const auto stats = ev.Of(QM_EVENT_STATS);
      return stats.empty() ? 0.0 : static_cast<double>(stats.back().event.rounds);
    };
    const double rounds0 = rounds();
    const double cpu = CpuPercent(seconds);
    const double rate = (rounds() - rounds0) / seconds;
    qm_watch_stop(r);
    const int offline = static_cast<int>(ev.Of(QM_EVENT_READER_OFFLINE).size());
    const char* what = c == kTags ? "5 tags" : c == kEmpty ? "no tag" : "absent";
    if (c == kAbsent) {
      std::printf(
          "CPU      %-6s: reader absent  %.3f%% of a core over %d s (idle floor %.3f%%), "
          "ratio to 0.2%% %.3f (goal <= 1)%s\n",
          m.name, cpu, seconds, idle, cpu / 0.2, offline != 1 ? " [offline events != 1]" : "");
      ok = ok && offline == 1;
    } else {
      // The floor: the same passes without the engine.
      const auto [bare, bare_rate] = BarePasses(r, m.hid, o.interval_ms, seconds);
      std::printf(
          "CPU      %-6s: %-6s, interval %u ms: %.3f%% of a core, %.0f rounds/s, %.1f us a round; "
          "without the engine %.3f%% at %.0f rounds/s: %.2f of it per round; ratio to 1%% %.3f "
          "(goal <= 1)\n",
          m.name, what, o.interval_ms, cpu, rate, rate > 0 ? cpu * 1e4 / rate : 0.0, bare, bare_rate,
          (rate > 0 && bare > 0) ? (cpu / rate) / (bare / bare_rate) : 0.0, cpu / 1.0);
    }
    qm_close(r);
    sim.Stop();
  }
  return ok;
}

// ---- reconnect --------------------------------------------------------------------------------

bool Reconnect(const Model& m, int interval) {
  Sim sim;
  if (!sim.Start(m, {"--tags", "2", "--fault", "unplug-after=1200,back-after=800,repeat"})) return false;
  qm_reader* r = Open(m);
  if (r == nullptr) return false;
  Events ev;
  qm_watch_options o = WatchOptions(interval);
  if (qm_watch_start(r, &o, &Events::Fn, &ev) != QM_OK) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(9500));
  qm_watch_stop(r);
  qm_close(r);
  sim.Stop();
  const auto returns = sim.Times("plugged in again");
  const std::vector<Got> online = ev.Of(QM_EVENT_READER_ONLINE);
  std::vector<double> delays;
  for (const Clock::time_point back : returns) {
    for (const Got& g : online) {
      if (g.at >= back) {
        delays.push_back(Ms(g.at - back));
        break;
      }
    }
  }
  const double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  std::string list;
  for (double d : delays) list += (list.empty() ? "" : ", ") + std::to_string(static_cast<int>(d));
  const size_t offline = ev.Of(QM_EVENT_READER_OFFLINE).size();
  const size_t arrivals = ev.Of(QM_EVENT_ARRIVE).size();
  std::printf(
      "reconnect %-5s: %zu returns, reader-online after %s ms; %zu offline events, %zu arrivals "
      "(2 tags); max / 2000 ms %.3f (goal <= 1)\n",
      m.name, returns.size(), list.c_str(), offline, arrivals, worst / 2000.0);
  return !returns.empty() && delays.size() == returns.size() && arrivals == 2 &&
         (offline == returns.size() || offline == returns.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int interval = -1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc) {
      interval = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: bench_watch [--seconds S] [--interval MS] [--only accuracy|latency|cpu|reconnect]\n"
          "  --seconds   length of each CPU window (default 10)\n"
          "  --interval  the watch's pause between rounds (default: the library's)\n");
      return 2;
    }
  }
  auto run = [&only](const char* part) { return only.empty() || only == part; };
  const std::string home = e2e::UseTempHome();
  if (home.empty()) return 1;
  bool ok = true;
  for (const Model& m : kModels) ok = (!run("accuracy") || Accuracy(m, home, interval)) && ok;
  // Latency at the wire rate: rounds back to back, unless told otherwise.
  for (const Model& m : kModels)
    ok = (!run("latency") || Latency(m, home, interval >= 0 ? interval : 0)) && ok;
  if (run("cpu")) {
    const double idle = CpuPercent(seconds);
    for (const Model& m : kModels) ok = Cpu(m, seconds, idle, interval) && ok;
  }
  for (const Model& m : kModels) ok = (!run("reconnect") || Reconnect(m, interval)) && ok;
  if (!ok) std::printf("bench_watch: some events were missing or doubled (see above)\n");
  return ok ? 0 : 1;
}
