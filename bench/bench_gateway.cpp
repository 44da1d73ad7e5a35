// Throughput into mosquitto on loopback: events per second through the whole
// gateway (JSON, spool append with its default sync policy, read back,
// QoS 1 publish, acknowledgement) against a bare libmosquitto QoS 1
// publisher of same-sized messages with the same in-flight window, both
// against one private broker in the same run. Goal: gateway >= 0.8x bare.
//
// Latency with a browser on the status page: 64 paced readers, each event
// timed from its reader's callback to a subscriber of the broker, while two
// browsers (one reading the live feed, one reading nothing) come and go in
// turn every 500 ms; events made while they were there against events made
// while they were not, in the same runs. Goal: p50 and p99 with the
// browsers within 1.1x of those without.
//
// EPCIS delivery: the same burst through a gateway with [epcis] to a capture
// server on loopback (a minimal one here that answers 202 to every document),
// every arrival and departure an ObjectEvent; the time until the capture
// server has every event against the time until the broker has every event,
// in the same run. Goal: EPCIS >= 0.8x the MQTT path's rate.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway.h"
#include "gateway_bench.h"
#include "http_client.h"
#include "model/clock.h"
#include "sink/event_json.h"
#include "sink/mqtt.h"
#include "web/http_server.h"

namespace qm900::gateway {
namespace {

constexpr int kEvents = 20000;
constexpr unsigned kInflight = 32;

// The private broker, and the directory its files and the spools go in.
struct Broker : bench::MosquittoBroker {
  std::string dir;
} g_broker;

bool start_broker(const char* exe) {
  char tmpl[] = "/tmp/qm900-gw-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  g_broker.dir = tmpl;
  return g_broker.start(exe, g_broker.dir);
}

void stop_broker() {
  g_broker.stop();
  std::filesystem::remove_all(g_broker.dir);
}

// A gateway of site "bench" on the private broker, its spool `spool` (made
// anew) in the broker's directory; no readers yet.
GatewayConfig bench_config(const std::string& client_id, const std::string& spool) {
  GatewayConfig c;
  c.site = "bench";
  parse_broker_url("tcp://127.0.0.1:" + std::to_string(g_broker.port), c.mqtt);
  c.mqtt.client_id = client_id;
  c.mqtt.spool = g_broker.dir + "/" + spool;
  std::filesystem::remove_all(c.mqtt.spool);
  return c;
}

// A payload as large as a gateway arrival event.
std::string sample_payload() {
  WatchEvent e;
  e.kind = EventKind::arrive;
  e.time_us = now_us();
  e.epc = std::vector<uint8_t>(12, 0xE2);
  e.first_seen_us = e.last_seen_us = e.time_us;
  e.count = 1;
  return event_json(e, "bench", "r1", event_id(0x0123456789abcdef, 1));
}

// ---- bare libmosquitto QoS 1 publisher ---------------------------------------

struct Bare {
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  bool connected = false;
};

void BM_BarePublisher(benchmark::State& state) {
  const std::string payload = sample_payload();
  for (auto _ : state) {
    Bare b;
    mosquitto* m = mosquitto_new("bench-bare", true, &b);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(m, kInflight);
    mosquitto_connect_callback_set(m, [](mosquitto*, void* p, int) {
      auto* bb = static_cast<Bare*>(p);
      std::lock_guard<std::mutex> l(bb->mu);
      bb->connected = true;
      bb->cv.notify_all();
    });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* p, int) {
      auto* bb = static_cast<Bare*>(p);
      std::lock_guard<std::mutex> l(bb->mu);
      if (++bb->acked == kEvents) bb->cv.notify_all();
    });
    mosquitto_connect(m, "127.0.0.1", g_broker.port, 30);
    mosquitto_loop_start(m);
    {
      std::unique_lock<std::mutex> l(b.mu);
      b.cv.wait_for(l, std::chrono::seconds(10), [&] { return b.connected; });
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i)
      mosquitto_publish(m, nullptr, "qm900/bench/bare/events", static_cast<int>(payload.size()),
                        payload.data(), 1, false);
    {
      std::unique_lock<std::mutex> l(b.mu);
      b.cv.wait_for(l, std::chrono::seconds(120), [&] { return b.acked == kEvents; });
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (b.acked != kEvents) state.SkipWithError("the broker did not acknowledge every message");
    state.SetIterationTime(secs);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// ---- the gateway --------------------------------------------------------------

// A reader whose field churns as fast as the gateway takes it: 64 tags
// arriving and departing in turn (the state stays a site's size).
class Burst : public EventSource {
 public:
  void start(const std::vector<Tag>&, EventCallback cb) override {
    thread_ = std::thread([cb] {
      WatchEvent e;
      e.count = 1;
      for (int i = 0; i < kEvents; ++i) {
        const int tag = (i / 2) % 64;
        e.kind = i % 2 == 0 ? EventKind::arrive : EventKind::depart;
        e.time_us = e.last_seen_us = now_us();
        if (e.kind == EventKind::arrive) e.first_seen_us = e.time_us;
        e.epc = {0xE2, 0x00, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(tag)};
        cb(e);
      }
    });
  }
  void stop(DepartReason) override { wait(); }
  void wait()  // every event handed to the gateway
  {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// One reader "r1" of the burst, and the factory that makes it (`burst` is
// set when the gateway starts it).
void add_burst(GatewayConfig& c, EventSourceFactory& f, Burst*& burst) {
  ReaderConfig rc;
  rc.name = "r1";
  rc.device = "burst:";
  c.readers.push_back(rc);
  f.check_device = [](const std::string&) { return std::string(); };
  f.create = [&burst](const SourceOptions&) -> std::unique_ptr<EventSource> {
    auto b = std::make_unique<Burst>();
    burst = b.get();
    return b;
  };
}

void BM_Gateway(benchmark::State& state) {
  for (auto _ : state) {
    GatewayConfig c = bench_config("bench-gateway", "spool");
    c.mqtt.inflight = kInflight;
    EventSourceFactory f;
    Burst* burst = nullptr;
    add_burst(c, f, burst);

    Gateway g(c, f);
    const auto t0 = std::chrono::steady_clock::now();
    g.start();
    burst->wait();
    // drain() returns at once while the connection is still being made.
    for (int i = 0; i < 1000 && !g.status().broker.connected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool all = false;
    for (int i = 0; i < 120 && !all; ++i)
      all = g.drain(std::chrono::seconds(1)) && g.status().broker.published >= kEvents;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!all) {
      const GatewayStatus st = g.status();
      std::fprintf(stderr, "gateway: connected %d, published %llu, pending %llu, error '%s'\n",
                   st.broker.connected, static_cast<unsigned long long>(st.broker.published),
                   static_cast<unsigned long long>(st.spool.pending), st.broker.last_error.c_str());
      state.SkipWithError("the gateway did not publish every event");
    }
    state.SetIterationTime(secs);
    g.stop(std::chrono::seconds(5));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// ---- EPCIS delivery beside MQTT ---------------------------------------------------

// Takes POSTs on loopback, one connection at a time, keeping it alive;
// counts the ObjectEvents of each document and answers 202.
class CaptureSink {
 public:
  CaptureSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error(std::string("capture sink: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CaptureSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  uint64_t events() const { return events_; }

 private:
  void run() {
    while (!stop_) {
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      while (serve_one()) {
      }
      ::close(conn_);
      conn_ = -1;
    }
  }
  // One request of the connection; false when it is closed.
  bool serve_one() {
    char buf[65536];
    auto more = [&] {
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n > 0) in_.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    const size_t cl = in_.find("Content-Length: ");
    const size_t want = end + 4 + (cl < end ? std::stoul(in_.substr(cl + 16)) : 0);
    while (in_.size() < want)
      if (!more()) return false;
    uint64_t n = 0;
    for (size_t at = in_.find("\"ObjectEvent\"", end); at < want; at = in_.find("\"ObjectEvent\"", at + 1))
      ++n;
    in_.erase(0, want);
    static const char ok[] = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    if (::send(conn_, ok, sizeof ok - 1, MSG_NOSIGNAL) < 0) return false;
    events_ += n;
    return true;
  }
  std::string in_;
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> events_{0};
  std::thread thread_;
};

// Rates of the two paths of one run, by run name.
std::map<std::string, std::pair<double, double>> g_epcis_rates;

void BM_GatewayEpcis(benchmark::State& state) {
  for (auto _ : state) {
    CaptureSink capture;
    GatewayConfig c = bench_config("bench-epcis", "spool-epcis");
    c.mqtt.inflight = kInflight;
    c.epcis.enabled = true;
    c.epcis.depart = true;
    c.epcis.capture_url = "http://127.0.0.1:" + std::to_string(capture.port());
    c.epcis.batch_ms = 50;
    EventSourceFactory f;
    Burst* burst = nullptr;
    add_burst(c, f, burst);
    Gateway g(c, f);
    const auto t0 = std::chrono::steady_clock::now();
    double mqtt_s = 0, epcis_s = 0;
    g.start();
    for (int i = 0; i < 120000 && (mqtt_s == 0 || epcis_s == 0); ++i) {
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (mqtt_s == 0 && g.status().broker.published >= kEvents) mqtt_s = now;
      if (epcis_s == 0 && capture.events() >= kEvents) epcis_s = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    burst->wait();
    if (mqtt_s == 0 || epcis_s == 0) {
      state.SkipWithError("the gateway did not deliver every event both ways");
    } else {
      g_epcis_rates[std::to_string(g_epcis_rates.size())] = {kEvents / mqtt_s, kEvents / epcis_s};
      state.counters["mqtt_per_s"] = kEvents / mqtt_s;
      state.counters["epcis_per_s"] = kEvents / epcis_s;
    }
    state.SetIterationTime(std::max(mqtt_s, epcis_s));
    g.stop(std::chrono::seconds(5));
  }
}

// ---- latency with and without a browser on the status page ---------------------

constexpr int kReaders = 64;
constexpr int kPerReader = 90;                                 // events per reader and run
constexpr auto kReaderPeriod = std::chrono::milliseconds(75);  // 64 readers: ~850 events/s
// The browsers come and go in turn within each run, so that both conditions
// meet the same load of a shared machine; events made within kSettle of a
// switch count for neither.
constexpr auto kBrowserSlot = std::chrono::milliseconds(500);
constexpr int64_t kSettleNs = 100'000'000;
constexpr int kLatencyRuns = 8;

// When each event left its reader and reached the subscriber (steady clock,
// ns; 0: not yet); slots are reader * kPerReader + n.
struct LatencyLog {
  std::vector<std::atomic<int64_t>> sent = std::vector<std::atomic<int64_t>>(kReaders * kPerReader);
  std::vector<std::atomic<int64_t>> received = std::vector<std::atomic<int64_t>>(kReaders * kPerReader);
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A reader whose tags come and go at a steady pace, its first event offset
// by its number so that the 64 readers do not all fire at once.
class Paced : public EventSource {
 public:
  Paced(int reader, LatencyLog& log) : reader_(reader), log_(log) {}
  ~Paced() override { stop(DepartReason::none); }
  void start(const std::vector<Tag>&, EventCallback cb) override {
    thread_ = std::thread([this, cb] {
      const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(500) +
                      kReaderPeriod * reader_ / kReaders;
      WatchEvent e;
      e.count = 1;
      for (int n = 0; n < kPerReader; ++n) {
        {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_until(lock, t0 + kReaderPeriod * n, [this] { return stop_; })) return;
        }
        // Tag n/2 arrives (n even) and departs (n odd).
        e.kind = n % 2 == 0 ? EventKind::arrive : EventKind::depart;
        e.epc = {0xE2, static_cast<uint8_t>(reader_), 0, 0, 0, static_cast<uint8_t>(n / 2)};
        e.time_us = e.last_seen_us = now_us();
        if (e.kind == EventKind::arrive) e.first_seen_us = e.time_us;
        log_.sent[static_cast<size_t>(reader_) * kPerReader + static_cast<size_t>(n)] = steady_ns();
        cb(e);
      }
    });
  }
  void stop(DepartReason) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const int reader_;
  LatencyLog& log_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// "event":"arrive"|"depart", "epc":"E2RR000000TT" -> the event's slot, or -1.
int slot_of(const char* payload, int len) {
  const std::string_view text(payload, static_cast<size_t>(len));
  const size_t at = text.find("\"epc\":\"E2");
  if (at == std::string_view::npos || at + 19 > text.size()) return -1;
  auto hex = [&](size_t pos) { return std::stoi(std::string(text.substr(pos, 2)), nullptr, 16); };
  const size_t p = at + 7;
  const bool depart = text.find("\"event\":\"depart\"") != std::string_view::npos;
  return hex(p + 2) * kPerReader + hex(p + 10) * 2 + (depart ? 1 : 0);
}

// Two browsers on the live feed: one reads it as it comes, the other asked
// for it and reads nothing.
class Browsers {
 public:
  explicit Browsers(int port) : port_(port) {}
  ~Browsers() { close(); }

  void open() {
    reading_ = true;
    reader_ = std::thread([this] {
      const test::HttpClient cl(port_);
      const std::string mark = "data: {\"id\":";  // a gateway event, not a status
      std::string text;
      cl.stream("/events", {}, [&](std::string_view data) {
        text.append(data);
        size_t at = 0;
        while ((at = text.find(mark, at)) != std::string::npos) {
          ++events_read;
          at += mark.size();
        }
        text.erase(0, text.size() > mark.size() ? text.size() - mark.size() : 0);
        return reading_.load();
      });
    });
    stuck_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(stuck_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char req[] = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
      ::send(stuck_, req, sizeof req - 1, MSG_NOSIGNAL);
    }
  }

  void close() {
    reading_ = false;  // the reader leaves at its next piece of the feed
    if (reader_.joinable()) reader_.join();
    if (stuck_ >= 0) ::close(stuck_);
    stuck_ = -1;
  }

  std::atomic<uint64_t> events_read{0};

 private:
  const int port_;
  std::atomic<bool> reading_{false};
  std::thread reader_;
  int stuck_ = -1;
};

struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  LatencyLog* log = nullptr;
};

// Every run's latencies, by condition, for the figure over all runs.
std::vector<int64_t> g_with_ns, g_without_ns;

std::pair<double, double> p50_p99_ms(std::vector<int64_t> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {static_cast<double>(v[v.size() / 2]) / 1e6, static_cast<double>(v[v.size() * 99 / 100]) / 1e6};
}

void BM_Latency(benchmark::State& state) {
  for (auto _ : state) {
    LatencyLog log;
    Subscriber sub;
    sub.log = &log;
    mosquitto* m = mosquitto_new("bench-latency-sub", true, &sub);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(
        m, [](mosquitto* mm, void*, int) { mosquitto_subscribe(mm, nullptr, "qm900/bench/+/events", 1); });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* p, int, int, const int*) {
      auto* s = static_cast<Subscriber*>(p);
      std::lock_guard<std::mutex> l(s->mu);
      s->subscribed = true;
      s->cv.notify_all();
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* p, const mosquitto_message* msg) {
      const int64_t now = steady_ns();
      auto* s = static_cast<Subscriber*>(p);
      const int slot = slot_of(static_cast<const char*>(msg->payload), msg->payloadlen);
      if (slot < 0 || slot >= kReaders * kPerReader) return;
      int64_t none = 0;  // at least once: the first copy counts
      if (s->log->received[static_cast<size_t>(slot)].compare_exchange_strong(none, now)) {
        std::lock_guard<std::mutex> l(s->log->mu);
        if (++s->log->count == kReaders * kPerReader) s->log->cv.notify_all();
      }
    });
    mosquitto_connect(m, "127.0.0.1", g_broker.port, 30);
    mosquitto_loop_start(m);
    {
      std::unique_lock<std::mutex> l(sub.mu);
      sub.cv.wait_for(l, std::chrono::seconds(10), [&] { return sub.subscribed; });
    }

    GatewayConfig c = bench_config("bench-latency", "spool-latency");
    c.http.enabled = true;
    c.http.port = 0;
    for (int r = 0; r < kReaders; ++r) {
      char name[16];
      std::snprintf(name, sizeof name, "r%02d", r);
      ReaderConfig rc;
      rc.name = name;
      rc.device = "paced:" + std::to_string(r);
      c.readers.push_back(rc);
    }
    EventSourceFactory f;
    f.check_device = [](const std::string&) { return std::string(); };
    f.create = [&log](const SourceOptions& o) -> std::unique_ptr<EventSource> {
      return std::make_unique<Paced>(std::stoi(o.device.substr(6)), log);
    };

    Gateway g(c, f);
    StatusServer web(
        c.http, [&g] { return g.status(); }, g.feed());
    web.start();
    Browsers browsers(web.port());

    // The browsers' turns: (time of the switch, on) from the start on.
    std::vector<std::pair<int64_t, bool>> turns{{steady_ns(), false}};
    std::mutex turn_mu;
    std::condition_variable turn_cv;
    bool done = false;
    std::thread toggler([&] {
      auto next = std::chrono::steady_clock::now();
      bool on = false;
      std::unique_lock<std::mutex> lock(turn_mu);
      for (;;) {
        next += kBrowserSlot;
        if (turn_cv.wait_until(lock, next, [&] { return done; })) break;
        on = !on;
        lock.unlock();
        if (on)
          browsers.open();
        else
          browsers.close();
        lock.lock();
        turns.emplace_back(steady_ns(), on);
      }
    });

    g.start();
    bool all;
    {
      std::unique_lock<std::mutex> l(log.mu);
      all = log.cv.wait_for(l, std::chrono::seconds(60), [&] { return log.count == kReaders * kPerReader; });
    }
    {
      std::lock_guard<std::mutex> l(turn_mu);
      done = true;
    }
    turn_cv.notify_all();
    toggler.join();
    browsers.close();
    web.stop();
    g.stop(std::chrono::seconds(5));
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    if (!all) {
      state.SkipWithError("not every event reached the subscriber");
      continue;
    }

    std::vector<int64_t> with, without;
    for (size_t i = 0; i < log.sent.size(); ++i) {
      const int64_t t = log.sent[i];
      auto turn = std::upper_bound(turns.begin(), turns.end(), std::make_pair(t, true));
      if (turn == turns.begin()) continue;
      --turn;
      if (t - turn->first < kSettleNs) continue;
      (turn->second ? with : without).push_back(log.received[i] - t);
    }
    g_with_ns.insert(g_with_ns.end(), with.begin(), with.end());
    g_without_ns.insert(g_without_ns.end(), without.begin(), without.end());
    const auto [w50, w99] = p50_p99_ms(with);
    const auto [o50, o99] = p50_p99_ms(without);
    state.counters["with_p50_ms"] = w50;
    state.counters["with_p99_ms"] = w99;
    state.counters["without_p50_ms"] = o50;
    state.counters["without_p99_ms"] = o99;
    state.counters["with_n"] = static_cast<double>(with.size());
    state.counters["without_n"] = static_cast<double>(without.size());
    state.counters["browser_events"] = static_cast<double>(browsers.events_read.load());
    state.SetIterationTime(1);
  }
}

constexpr int kPairs = 7;

// Runs go in pairs, bare then gateway, so that both runs of a pair meet the
// same load on a shared machine; the figure is the median of the pairs' ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;                            // "bare/3" -> events per second
  std::map<std::string, std::map<std::string, double>> latency;  // "latency/2" -> counters
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find("/iterations"));
      if (run.counters.count("items_per_second")) rate[name] = run.counters.at("items_per_second");
      if (run.counters.count("with_p50_ms"))
        for (const auto& [k, c] : run.counters) latency[name][k] = c.value;
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace qm900::gateway

int main(int argc, char** argv) {
  using namespace qm900::gateway;
#ifdef QM900_MOSQUITTO_BROKER
  const char* broker = QM900_MOSQUITTO_BROKER;
#else
  const char* broker = "/usr/sbin/mosquitto";
#endif
  if (!start_broker(broker)) {
    std::fprintf(stderr, "bench_gateway: cannot start %s (Debian: mosquitto)\n", broker);
    return 77;
  }
  spdlog::set_level(spdlog::level::err);
  mqtt_init();
  for (int i = 0; i < kPairs; ++i) {
    benchmark::RegisterBenchmark(("bare/" + std::to_string(i)).c_str(), BM_BarePublisher)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("gateway/" + std::to_string(i)).c_str(), BM_Gateway)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int i = 0; i < kPairs; ++i)
    benchmark::RegisterBenchmark(("epcis/" + std::to_string(i)).c_str(), BM_GatewayEpcis)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (int i = 0; i < kLatencyRuns; ++i)
    benchmark::RegisterBenchmark(("latency/" + std::to_string(i)).c_str(), BM_Latency)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  stop_broker();

  std::vector<double> ratios, bare, gateway;
  for (int i = 0; i < kPairs; ++i) {
    const auto b = reporter.rate.find("bare/" + std::to_string(i));
    const auto g = reporter.rate.find("gateway/" + std::to_string(i));
    if (b == reporter.rate.end() || g == reporter.rate.end()) continue;
    bare.push_back(b->second);
    gateway.push_back(g->second);
    ratios.push_back(g->second / b->second);
  }
  if (!ratios.empty()) {
    const double ratio = median(ratios);
    std::printf(
        "events/s into mosquitto on loopback, median of %zu pairs of runs of %d events "
        "(QoS 1, %u in flight):\n",
        ratios.size(), kEvents, kInflight);
    std::printf("  bare libmosquitto publisher %9.0f\n  qm900-gateway               %9.0f\n", median(bare),
                median(gateway));
    std::printf("  ratio gateway / bare (median of the pairs): %.2f; goal >= 0.8: %s\n", ratio,
                ratio >= 0.8 ? "met" : "NOT met");
  }
  std::vector<double> epcis_ratios, mqtt_rates, epcis_rates;
  for (const auto& [name, r] : g_epcis_rates) {
    mqtt_rates.push_back(r.first);
    epcis_rates.push_back(r.second);
    epcis_ratios.push_back(r.second / r.first);
  }
  if (!epcis_ratios.empty()) {
    const double ratio = median(epcis_ratios);
    std::printf(
        "events/s of one gateway with [epcis], median of %zu runs of %d events (each event both "
        "ways, batches of 100):\n",
        epcis_ratios.size(), kEvents);
    std::printf("  MQTT (broker acknowledged)  %9.0f\n  EPCIS (capture server took) %9.0f\n",
                median(mqtt_rates), median(epcis_rates));
    std::printf("  ratio EPCIS / MQTT in the same run (median): %.2f; goal >= 0.8: %s\n", ratio,
                ratio >= 0.8 ? "met" : "NOT met");
  }

  std::vector<double> r50, r99, w50, w99, o50, o99, fed;
  for (const auto& [name, c] : reporter.latency) {
    const auto& fields = c;  // a lambda cannot capture a structured binding in C++17
    const auto at = [&](const char* k) { return fields.count(k) ? fields.at(k) : 0.0; };
    if (at("without_p50_ms") <= 0 || at("without_p99_ms") <= 0 || at("with_n") == 0) continue;
    w50.push_back(at("with_p50_ms"));
    w99.push_back(at("with_p99_ms"));
    o50.push_back(at("without_p50_ms"));
    o99.push_back(at("without_p99_ms"));
    fed.push_back(at("browser_events"));
    r50.push_back(at("with_p50_ms") / at("without_p50_ms"));
    r99.push_back(at("with_p99_ms") / at("without_p99_ms"));
  }
  if (!r50.empty()) {
    const auto [w50all, w99all] = p50_p99_ms(g_with_ns);
    const auto [o50all, o99all] = p50_p99_ms(g_without_ns);
    const double q50 = w50all / o50all;
    const double q99 = w99all / o99all;
    std::printf(
        "event latency, reader callback -> MQTT subscriber, %d readers, one event every %lld ms each "
        "(%d per reader); two browsers on /events (one reading, one reading nothing) in turn "
        "with none, %lld ms each, within each of %zu runs:\n",
        kReaders, static_cast<long long>(kReaderPeriod.count()), kPerReader,
        static_cast<long long>(kBrowserSlot.count()), r50.size());
    std::printf("  no browser     p50 %6.3f ms  p99 %6.3f ms  (%zu events)\n", o50all, o99all,
                g_without_ns.size());
    std::printf(
        "  browsers open  p50 %6.3f ms  p99 %6.3f ms  (%zu events; the reading browser got %.0f "
        "events a run)\n",
        w50all, w99all, g_with_ns.size(), median(fed));
    std::printf("  ratio browsers / none, all runs: p50 %.2f, p99 %.2f; goal <= 1.1: %s\n", q50, q99,
                q50 <= 1.1 && q99 <= 1.1 ? "met" : "NOT met");
    std::printf("  (the runs one by one: median ratio p50 %.2f, p99 %.2f)\n", median(r50), median(r99));
  }
  return 0;
}
