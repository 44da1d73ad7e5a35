// qm900-gateway (the program) on qm900-sim readers, against a private
// mosquitto on loopback; each figure beside a floor measured in the same run:
//
//   latency  a tag entering the emulator's field (its trace line, stamped
//            when it comes) to a subscriber receiving the gateway's arrive;
//            the floor is the watch engine's own callback, in this process,
//            on a twin emulator with the same schedule, run side by side.
//            Both models, paced at their wire rate (serial 115200 baud),
//            rounds back to back.
//            Goal: p99 within one round's wire time + 10 ms.
//   scale    N HID readers (default 64) in one gateway, a tag coming and
//            going on each: the gateway process's CPU per reader; the floor
//            is the bare engine watching the same readers with the same
//            options in this process. Goal: under 0.5% of a core per reader.
//   chaos    the gateway killed with SIGKILL K times (default 100) at random
//            moments while tags come and go on four HID readers, its spool
//            on a 2 MiB tmpfs that another program fills and empties again
//            (root only; elsewhere the disk part is skipped and says so).
//            Goal: every arrival and departure reaches the subscriber
//            exactly once after dropping repeated ids, no id with two events.
//
// A plain program (not a test): it prints what it measured and the ratios.
//
//   bench_gateway_sim [--only latency|scale|chaos] [--readers N] [--seconds S] [--entries N] [--kills K]
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qm900_reader.h"
#include "gateway_bench.h"
#include "sim_process.h"
#include "small_disk.h"

namespace {

using namespace qm900::bench;

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kBaud = 115200;
constexpr int kCom = 7;

std::string g_home;

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string tag_epc(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "E2005A00000000000000%04X", n & 0xFFFF);
  return b;
}

double percentile(std::vector<double> v, double p) {
  // Nearest rank: of 100 values, p99 is the 99th, not the largest.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// ---- processes ----------------------------------------------------------------------

// CPU seconds a process has used so far (utime + stime), from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // After the name: state is field 3, utime 14 and stime 15.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Threads and open descriptors of a process, from /proc.
std::pair<int, int> process_threads_and_fds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  int threads = 0;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  std::error_code ec;
  int fds = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  return {threads, fds};
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The emulator, each output line stamped when it came (a thread reads it).
class Sim {
 public:
  bool start(const std::vector<std::string>& args) {
    return sim_.Start(
        args,
        [this](Clock::time_point at, const std::string& line) {
          // Only the field's changes are kept: "schedule: +EPC enters ...".
          const size_t s = line.find("schedule: ");
          if (s == std::string::npos) return;
          const std::string change = line.substr(s + 10, line.find(' ', s + 10) - s - 10);
          std::lock_guard<std::mutex> lock(mu_);
          seen_.emplace(change, at);
        },
        10000);
  }
  void stop() { sim_.Stop(); }
  // When the first line containing `what` came.
  bool time_of(const std::string& what, Clock::time_point& at) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = seen_.find(what);
    if (it == seen_.end()) return false;
    at = it->second;
    return true;
  }

 private:
  e2e::StampedSim sim_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
};

// ---- an MQTT subscriber ----------------------------------------------------------------

class Subscriber {
 public:
  explicit Subscriber(int port) {
    m_ = mosquitto_new("bench-subscriber", true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "qm900/#", 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* p, int, int, const int*) {
      auto* self = static_cast<Subscriber*>(p);
      std::lock_guard<std::mutex> lock(self->mu_);
      self->subscribed_ = true;
      self->cv_.notify_all();
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* p, const mosquitto_message* msg) {
      static_cast<Subscriber*>(p)->on_message(msg);
    });
    mosquitto_connect(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~Subscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool wait_subscribed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
  }
  // Until `n` readers say online (their retained status), or `seconds` pass.
  bool wait_online(size_t n, int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return online_.size() >= n; });
  }
  bool arrival(const std::string& reader, const std::string& epc, Clock::time_point& at) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = arrivals_.find(reader + "/" + epc);
    if (it == arrivals_.end()) return false;
    at = it->second;
    return true;
  }
  uint64_t events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Every event by its id (the first copy), and how many copies of an id
  // came with another content.
  std::map<std::string, nlohmann::json> by_id(uint64_t& conflicts, uint64_t& repeats) {
    std::lock_guard<std::mutex> lock(mu_);
    conflicts = conflicts_;
    repeats = repeats_;
    return by_id_;
  }

 private:
  void on_message(const mosquitto_message* msg) {
    const Clock::time_point at = Clock::now();
    const std::string topic = msg->topic;
    const auto j =
        nlohmann::json::parse(static_cast<const char*>(msg->payload),
                              static_cast<const char*>(msg->payload) + msg->payloadlen, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    auto ends_with = [&](const char* leaf) {
      const size_t n = std::strlen(leaf);
      return topic.size() > n && topic.compare(topic.size() - n, n, leaf) == 0;
    };
    std::lock_guard<std::mutex> lock(mu_);
    if (ends_with("/status")) {
      if (j.value("status", "") == "online")
        online_.insert(j.value("reader", ""));
      else
        online_.erase(j.value("reader", ""));
    } else if (ends_with("/events")) {
      // Not .../present: it carries the id of the last event it
      // reflects, which is no second event of that id.
      ++events_;
      if (j.value("event", "") == "arrive" && j["epc"].is_string())
        arrivals_.emplace(j.value("reader", "") + "/" + j["epc"].get<std::string>(), at);
      if (j.contains("id") && j["id"].is_string()) {
        auto [it, fresh] = by_id_.emplace(j["id"].get<std::string>(), j);
        if (!fresh) ++(it->second == j ? repeats_ : conflicts_);
      }
    }
    cv_.notify_all();
  }

  mosquitto* m_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::set<std::string> online_;
  std::map<std::string, Clock::time_point> arrivals_;
  uint64_t events_ = 0;
  std::map<std::string, nlohmann::json> by_id_;
  uint64_t conflicts_ = 0;
  uint64_t repeats_ = 0;
};

// ---- the gateway --------------------------------------------------------------------------

struct ReaderLine {
  std::string name, uri;
};

pid_t start_gateway(int port, const std::vector<ReaderLine>& readers, const std::string& options) {
  const std::string spool = g_home + "/spool";
  std::filesystem::remove_all(spool);
  const std::string config = g_home + "/gateway.toml";
  std::ofstream f(config);
  f << "site = \"bench\"\n[mqtt]\nurl = \"tcp://127.0.0.1:" << port << "\"\nclient_id = \"bench-gw\"\n"
    << "spool = \"" << spool << "\"\n";
  for (const ReaderLine& r : readers)
    f << "[[reader]]\nname = \"" << r.name << "\"\ndevice = \"" << r.uri << "\"\n" << options;
  f.close();
  return spawn({QM900_GATEWAY_PATH, "-c", config, "--log-level", "warn"}, g_home + "/gateway.log");
}

// What the gateway logged (the home goes when the program ends).
void show_gateway_log() {
  std::ifstream f(g_home + "/gateway.log");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.size() > 3000) text = text.substr(text.size() - 3000);
  std::fprintf(stderr, "gateway log:\n%s\n", text.c_str());
}

// ---- latency ----------------------------------------------------------------------------------

struct Watch {
  static void QM_CALL on_event(void* user, const qm_event* e) {
    auto* self = static_cast<Watch*>(user);
    const Clock::time_point at = Clock::now();
    std::lock_guard<std::mutex> lock(self->mu);
    if (e->kind == QM_EVENT_ARRIVE) self->arrivals.emplace(hex(e->epc, e->epc_len), at);
    if (e->kind == QM_EVENT_ARRIVE || e->kind == QM_EVENT_DEPART) ++self->events;
  }
  std::mutex mu;
  std::map<std::string, Clock::time_point> arrivals;
  uint64_t events = 0;
};

struct Latencies {
  std::vector<double> ms;
  int expected = 0;
};

std::string write_latency_schedule(int entries, int first_ms) {
  std::string path = g_home + "/latency.schedule";
  std::ofstream f(path);
  for (int i = 0; i < entries; ++i) {
    // 150 ms in the field, entering all over the round's phase.
    const int at = first_ms + i * 200 + (i * 37) % 97;
    f << at << " +" << tag_epc(i) << "\n" << at + 150 << " -" << tag_epc(i) << "\n";
  }
  return path;
}

// Twin emulators with the same schedule, one for the engine alone and one
// for the gateway, run side by side so that both meet the same load.
std::vector<std::string> sim_args(bool hid, int twin, const std::string& schedule) {
  std::vector<std::string> a = {"--schedule", schedule, "--trace", "--pace"};
  if (hid) {
    a.insert(a.end(), {"--hid", "lat" + std::to_string(twin)});
  } else {
    a.insert(a.end(), {"--com", std::to_string(kCom + twin), "--baud", std::to_string(kBaud)});
  }
  return a;
}

std::string sim_uri(bool hid, int twin) {
  return hid ? "hid:" + g_home + "/.qm900/hid/0471_124a_lat" + std::to_string(twin) + ".sock"
             : "com:" + std::to_string(kCom + twin) + "?baud=" + std::to_string(kBaud);
}

// Entry to the engine's callback (twin 0, in this process) and entry to the
// subscriber's arrive (twin 1, through the gateway), the same schedule.
bool latency_pair(bool hid, int entries, int port, Latencies& engine, Latencies& gateway) {
  constexpr int kFirst = 2500;  // the gateway is up and subscribed by then
  Subscriber sub(port);
  if (!sub.wait_subscribed()) {
    std::fprintf(stderr, "latency: the subscriber did not subscribe\n");
    return false;
  }
  const std::string schedule = write_latency_schedule(entries, kFirst);
  Sim sims[2];
  if (!sims[0].start(sim_args(hid, 0, schedule)) || !sims[1].start(sim_args(hid, 1, schedule))) return false;
  const Clock::time_point t0 = Clock::now();
  const pid_t gw =
      start_gateway(port, {{"lat", sim_uri(hid, 1)}}, "interval_ms = 0\ndepart_after_ms = 100\n");
  qm_reader* r = nullptr;
  int rc = qm_open(sim_uri(hid, 0).c_str(), &r);
  Watch w;
  qm_watch_options o;
  qm_watch_options_init(&o);
  o.interval_ms = 0;
  o.depart_ms = 100;
  if (rc == QM_OK) rc = qm_watch_start(r, &o, &Watch::on_event, &w);
  const bool online = sub.wait_online(1, 5);
  if (rc != QM_OK || !online || Clock::now() - t0 > std::chrono::milliseconds(kFirst - 200)) {
    if (rc != QM_OK)
      std::fprintf(stderr, "latency: %s: %s\n", sim_uri(hid, 0).c_str(), qm_strerror(rc));
    else
      std::fprintf(stderr, "latency: the gateway's reader was not online in time\n");
    qm_close(r);
    end_process(gw);
    show_gateway_log();
    return false;
  }
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(kFirst + entries * 200 + 800));
  qm_close(r);  // stops the watch
  end_process(gw);
  for (Sim& s : sims) s.stop();
  engine.expected = gateway.expected = entries;
  for (int i = 0; i < entries; ++i) {
    const std::string epc = tag_epc(i);
    Clock::time_point entered, arrived;
    if (sims[0].time_of("+" + epc, entered) && w.arrivals.count(epc))
      engine.ms.push_back(Ms(w.arrivals[epc] - entered));
    if (sims[1].time_of("+" + epc, entered) && sub.arrival("lat", epc, arrived))
      gateway.ms.push_back(Ms(arrived - entered));
  }
  return true;
}

bool latency(int entries, int port) {
  bool ok = true;
  for (const bool hid : {false, true}) {
    const char* model = hid ? "HID" : "serial";
    Latencies engine, gateway;
    if (!latency_pair(hid, entries, port, engine, gateway)) return false;
    // One round on the wire: the plain inventory request (5 bytes) and
    // an answer with one 12-byte EPC (20 bytes) at 10 bits a byte; the
    // HID reader moves one report each way at one per millisecond.
    const double wire = hid ? 2.0 : (5 + 20) * 10 * 1000.0 / kBaud;
    const double e50 = percentile(engine.ms, 0.5), e99 = percentile(engine.ms, 0.99);
    const double g50 = percentile(gateway.ms, 0.5), g99 = percentile(gateway.ms, 0.99);
    std::printf(
        "latency %-6s: entry -> engine callback  %zu/%d, p50 %6.2f ms, p99 %6.2f ms, max %6.2f ms (floor)\n",
        model, engine.ms.size(), engine.expected, e50, e99, percentile(engine.ms, 1.0));
    std::printf(
        "latency %-6s: entry -> MQTT subscriber  %zu/%d, p50 %6.2f ms, p99 %6.2f ms, max %6.2f ms; "
        "gateway / engine: p50 %.2f, p99 %.2f; added p50 %+.2f ms\n",
        model, gateway.ms.size(), gateway.expected, g50, g99, percentile(gateway.ms, 1.0),
        e50 > 0 ? g50 / e50 : 0.0, e99 > 0 ? g99 / e99 : 0.0, g50 - e50);
    std::printf(
        "latency %-6s: one round's wire time %.2f ms; gateway p99 / (wire + 10 ms) %.2f (goal <= 1)\n", model,
        wire, g99 / (wire + 10.0));
    ok = ok && engine.ms.size() == static_cast<size_t>(engine.expected) &&
         gateway.ms.size() == static_cast<size_t>(gateway.expected);
  }
  return ok;
}

// ---- scale ------------------------------------------------------------------------------------

// A tag coming (1 s) and going (1 s) on every reader for the whole run, beside
// two that stay.
std::string write_churn_schedule(int seconds) {
  std::string path = g_home + "/churn.schedule";
  std::ofstream f(path);
  for (int s = 0; s + 1 < seconds; s += 2)
    f << s * 1000 + 500 << " +" << tag_epc(0x1000 + s) << "\n"
      << s * 1000 + 1500 << " -" << tag_epc(0x1000 + s) << "\n";
  return path;
}

// The engine's options as the gateway sets them for a reader of the
// default configuration (its seen and stats periods keep its state fresh).
void gateway_like(qm_watch_options& o) {
  qm_watch_options_init(&o);
  o.interval_ms = 50;
  o.depart_ms = 3000;
  o.seen_ms = 1000;
  o.stats_ms = 1000;
}

bool scale(int readers, int seconds, int port) {
  // Long enough for both runs and their warm-ups.
  const std::string churn = write_churn_schedule(2 * seconds + 30);
  std::vector<std::unique_ptr<Sim>> sims;
  std::vector<ReaderLine> lines;
  for (int i = 0; i < readers; ++i) {
    const std::string name = "r" + std::to_string(i);
    sims.push_back(std::make_unique<Sim>());
    if (!sims.back()->start(
            {"--hid", name, "--tags", "2", "--seed", std::to_string(i + 1), "--schedule", churn}))
      return false;
    lines.push_back({name, "hid:" + g_home + "/.qm900/hid/0471_124a_" + name + ".sock"});
  }

  // The gateway process.
  Subscriber sub(port);
  if (!sub.wait_subscribed()) return false;
  const pid_t gw = start_gateway(port, lines, "");
  if (!sub.wait_online(static_cast<size_t>(readers), 30)) {
    std::fprintf(stderr, "scale: not every reader came online\n");
    end_process(gw);
    show_gateway_log();
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t events0 = sub.events();
  const double c0 = process_cpu_seconds(gw), idle0 = self_cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = Ms(Clock::now() - t0) / 1000.0;
  const double gateway_cpu = 100.0 * (process_cpu_seconds(gw) - c0) / wall;
  // What this process takes meanwhile (reading the emulators' output, the
  // subscriber) is taken off the floor below.
  const double idle = 100.0 * (self_cpu_seconds() - idle0) / wall;
  const double events_per_s = static_cast<double>(sub.events() - events0) / wall;
  const auto [threads, fds] = process_threads_and_fds(gw);
  const int status = end_process(gw);

  // The floor: the engine alone on the same readers, in this process.
  std::vector<qm_reader*> handles;
  std::vector<std::unique_ptr<Watch>> watches;
  for (const ReaderLine& l : lines) {
    qm_reader* r = nullptr;
    int rc = qm_open(l.uri.c_str(), &r);
    watches.push_back(std::make_unique<Watch>());
    qm_watch_options o;
    gateway_like(o);
    if (rc == QM_OK) rc = qm_watch_start(r, &o, &Watch::on_event, watches.back().get());
    if (rc != QM_OK) {
      std::fprintf(stderr, "scale: %s: %s\n", l.uri.c_str(), qm_strerror(rc));
      qm_close(r);
      for (qm_reader* h : handles) qm_close(h);
      return false;
    }
    handles.push_back(r);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double s0 = self_cpu_seconds();
  const Clock::time_point e0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double engine_cpu = 100.0 * (self_cpu_seconds() - s0) / (Ms(Clock::now() - e0) / 1000.0) - idle;
  uint64_t engine_events = 0;
  for (size_t i = 0; i < handles.size(); ++i) {
    qm_close(handles[i]);
    engine_events += watches[i]->events;
  }
  for (auto& s : sims) s->stop();

  const double per_reader = gateway_cpu / readers;
  std::printf(
      "scale   %d HID readers (2 tags each, one coming and going every 2 s), interval 50 ms, "
      "over %d s:\n",
      readers, seconds);
  std::printf(
      "scale   gateway process %.2f%% of a core, %.3f%% per reader, %.1f events/s published; "
      "%d threads, %d descriptors (exit status %d)\n",
      gateway_cpu, per_reader, events_per_s, threads, fds, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf(
      "scale   engine alone    %.2f%% of a core, %.3f%% per reader (floor, %llu tag events; "
      "this process's own %.2f%% taken off)\n",
      engine_cpu, engine_cpu / readers, static_cast<unsigned long long>(engine_events), idle);
  std::printf("scale   gateway / engine %.2f; per reader / 0.5%% %.3f (goal <= 1)\n",
              engine_cpu > 0 ? gateway_cpu / engine_cpu : 0.0, per_reader / 0.5);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- chaos ------------------------------------------------------------------------------------

bool chaos(int kills, int port) {
  constexpr int kReaders = 4;
  constexpr int kFirstMs = 2000;  // after the first gateway is up
  constexpr int kEveryMs = 400;   // a tag enters each reader's field this often
  constexpr int kDwellMs = 3000;  // and stays this long: longer than any outage of the gateway
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> alive_ms(300, 1500);
  std::vector<int> alive;
  int total_ms = 0;
  for (int k = 0; k < kills; ++k) {
    alive.push_back(alive_ms(rng));
    total_ms += alive.back() + 300;  // and the start of the next one
  }
  const int entries = (total_ms + kDwellMs) / kEveryMs;
  const std::string schedule = g_home + "/chaos.schedule";
  {
    std::ofstream f(schedule);
    for (int n = 0; n < entries; ++n)
      f << kFirstMs + n * kEveryMs << " +" << tag_epc(0x2000 + n) << "\n"
        << kFirstMs + n * kEveryMs + kDwellMs << " -" << tag_epc(0x2000 + n) << "\n";
  }
  std::vector<std::unique_ptr<Sim>> sims;
  std::vector<ReaderLine> lines;
  for (int i = 0; i < kReaders; ++i) {
    const std::string name = "c" + std::to_string(i);
    sims.push_back(std::make_unique<Sim>());
    if (!sims.back()->start({"--hid", name, "--tags", "0", "--schedule", schedule})) return false;
    lines.push_back({name, "hid:" + g_home + "/.qm900/hid/0471_124a_" + name + ".sock"});
  }
  const Clock::time_point sim_start = Clock::now();
  Subscriber sub(port);
  if (!sub.wait_subscribed()) return false;

  // The spool's disk, which the bench fills and empties again.
  qm900::gateway::test::SmallDisk disk(g_home + "/disk", 2 << 20);
  const bool mounted = disk.why().empty();
  if (!mounted)
    std::printf("chaos   no small filesystem (%s): the disk part is skipped\n", disk.why().c_str());
  const std::string config = g_home + "/chaos.toml";
  {
    std::ofstream f(config);
    f << "site = \"bench\"\n[mqtt]\nurl = \"tcp://127.0.0.1:" << port << "\"\nclient_id = \"chaos-gw\"\n"
      << "spool = \"" << g_home << "/disk/spool\"\nreconnect_max_s = 1\n";
    for (const ReaderLine& r : lines)
      f << "[[reader]]\nname = \"" << r.name << "\"\ndevice = \"" << r.uri << "\"\ndepart_after_ms = 500\n";
  }
  auto start = [&] {
    return spawn({QM900_GATEWAY_PATH, "-c", config, "--log-level", "info"}, g_home + "/chaos-gateway.log");
  };

  int full_runs = 0;
  for (int k = 0; k < kills; ++k) {
    // The disk is full for four runs of every ten, and the kill comes in any of them.
    if (mounted && k % 10 == 5) disk.fill();
    if (k % 10 == 9) disk.empty();
    const bool full = mounted && k % 10 >= 5 && k % 10 < 9;
    full_runs += full;
    const pid_t gw = start();
    if (full) {  // what its start freed (old bookkeeping, acknowledged segments) is taken again
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      disk.fill();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(alive[static_cast<size_t>(k)] - (full ? 150 : 0)));
    ::kill(gw, SIGKILL);
    ::waitpid(gw, nullptr, 0);
  }
  disk.empty();
  const pid_t gw = start();
  // Until the last entry has left (and departed), then the spool drains.
  const auto done =
      sim_start + std::chrono::milliseconds(kFirstMs + (entries - 1) * kEveryMs + kDwellMs + 2000);
  std::this_thread::sleep_until(done);
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  uint64_t conflicts = 0, repeats = 0;
  std::map<std::string, int> arrive, depart;  // reader/epc -> distinct ids
  for (;;) {
    arrive.clear();
    depart.clear();
    for (const auto& [id, j] : sub.by_id(conflicts, repeats)) {
      if (!j["epc"].is_string()) continue;
      const std::string key = j.value("reader", "") + "/" + j["epc"].get<std::string>();
      if (j.value("event", "") == "arrive")
        ++arrive[key];
      else if (j.value("event", "") == "depart")
        ++depart[key];
    }
    if (depart.size() >= static_cast<size_t>(entries) * kReaders || Clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int status = end_process(gw);
  const double seconds = Ms(Clock::now() - sim_start) / 1000.0;
  for (auto& s : sims) s->stop();

  int missing = 0, twice = 0;
  for (const ReaderLine& r : lines)
    for (int n = 0; n < entries; ++n) {
      const std::string key = r.name + "/" + tag_epc(0x2000 + n);
      for (const auto* counts : {&arrive, &depart}) {
        const auto it = counts->find(key);
        const int c = it == counts->end() ? 0 : it->second;
        missing += c == 0;
        twice += c > 1;
      }
    }
  std::ifstream log(g_home + "/chaos-gateway.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  int episodes = 0;
  for (size_t at = 0; (at = text.find("events cannot be written to the disk", at)) != std::string::npos; ++at)
    ++episodes;
  std::printf(
      "chaos   %d kill -9s over %.0f s, %d of the runs on a full disk (%d episodes of events held in "
      "memory in the log)\n",
      kills, seconds, full_runs, episodes);
  std::printf(
      "chaos   %d readers x %d tag entries: %d arrivals or departures missing, %d announced twice; "
      "%llu ids with two different events; %llu repeated copies dropped by id (exit status %d)\n",
      kReaders, entries, missing, twice, static_cast<unsigned long long>(conflicts),
      static_cast<unsigned long long>(repeats), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("chaos   every event once: %s\n", missing == 0 && twice == 0 && conflicts == 0 ? "yes" : "NO");
  return missing == 0 && twice == 0 && conflicts == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int readers = 64, seconds = 10, entries = 100, kills = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--readers" && i + 1 < argc) {
      readers = std::clamp(std::atoi(argv[++i]), 1, 256);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::clamp(std::atoi(argv[++i]), 1, 600);
    } else if (a == "--entries" && i + 1 < argc) {
      entries = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else if (a == "--kills" && i + 1 < argc) {
      kills = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else {
      std::fprintf(stderr,
                   "usage: bench_gateway_sim [--only latency|scale|chaos] [--readers N] [--seconds S] "
                   "[--entries N] [--kills K]\n"
                   "  latency: a tag entering a qm900-sim field to an MQTT subscriber, against the\n"
                   "           engine's own callback (both models, N entries each, default 100)\n"
                   "  scale:   CPU of the gateway process per HID reader (N readers, default 64),\n"
                   "           against the engine alone, over S seconds (default 10)\n"
                   "  chaos:   the gateway killed K times (default 100) while tags come and go, its\n"
                   "           spool on a small disk that fills and empties (root); every event once\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  g_home = e2e::UseTempHome();
  if (g_home.empty()) return 1;
  (void)signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  bool ok = true;
  {
    MosquittoBroker broker;
    if (!broker.start(QM900_MOSQUITTO_BROKER, g_home)) {
      std::fprintf(stderr, "bench_gateway_sim: cannot start %s (Debian: mosquitto)\n",
                   QM900_MOSQUITTO_BROKER);
      return 77;
    }
    if (only.empty() || only == "latency") ok = latency(entries, broker.port) && ok;
    if (only.empty() || only == "scale") ok = scale(readers, seconds, broker.port) && ok;
    if (only.empty() || only == "chaos") ok = chaos(kills, broker.port) && ok;
  }
  mosquitto_lib_cleanup();
  if (!ok) std::printf("bench_gateway_sim: some arrivals were missing or a part failed (see above)\n");
  return ok ? 0 : 1;
}
