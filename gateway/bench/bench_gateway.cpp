// Throughput into mosquitto on loopback: events per second through the whole
// gateway (JSON, spool append with its default sync policy, read back,
// QoS 1 publish, acknowledgement) against a bare libmosquitto QoS 1
// publisher of same-sized messages with the same in-flight window, both
// against one private broker in the same run. Goal: gateway >= 0.8x bare.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "event_json.h"
#include "gateway.h"
#include "mqtt.h"

extern char **environ;

namespace qm900::gateway {
namespace {

constexpr int kEvents = 20000;
constexpr unsigned kInflight = 32;

struct Broker {
    std::string dir;
    int port = 0;
    pid_t pid = -1;
} g_broker;

int free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool broker_accepts()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(g_broker.port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

bool start_broker(const char *exe)
{
    char tmpl[] = "/tmp/qm900-gw-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return false;
    g_broker.dir = tmpl;
    g_broker.port = free_port();
    const std::string conf = g_broker.dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << g_broker.port << " 127.0.0.1\nallow_anonymous true\n"
                        << "persistence false\nlog_type none\n";
    const char *argv[] = {exe, "-c", conf.c_str(), nullptr};
    if (::posix_spawn(&g_broker.pid, exe, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    for (int i = 0; i < 100 && !broker_accepts(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // bounded: 5 s
    return broker_accepts();
}

void stop_broker()
{
    if (g_broker.pid > 0) {
        ::kill(g_broker.pid, SIGTERM);
        ::waitpid(g_broker.pid, nullptr, 0);
    }
    std::filesystem::remove_all(g_broker.dir);
}

// A payload as large as a gateway arrival event.
std::string sample_payload()
{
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

void BM_BarePublisher(benchmark::State &state)
{
    const std::string payload = sample_payload();
    for (auto _ : state) {
        Bare b;
        mosquitto *m = mosquitto_new("bench-bare", true, &b);
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(m, kInflight);
        mosquitto_connect_callback_set(m, [](mosquitto *, void *p, int) {
            auto *bb = static_cast<Bare *>(p);
            std::lock_guard<std::mutex> l(bb->mu);
            bb->connected = true;
            bb->cv.notify_all();
        });
        mosquitto_publish_callback_set(m, [](mosquitto *, void *p, int) {
            auto *bb = static_cast<Bare *>(p);
            std::lock_guard<std::mutex> l(bb->mu);
            if (++bb->acked == kEvents)
                bb->cv.notify_all();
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
        if (b.acked != kEvents)
            state.SkipWithError("the broker did not acknowledge every message");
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
    void start(const std::vector<Tag> &, EventCallback cb) override
    {
        thread_ = std::thread([cb] {
            WatchEvent e;
            e.count = 1;
            for (int i = 0; i < kEvents; ++i) {
                const int tag = (i / 2) % 64;
                e.kind = i % 2 == 0 ? EventKind::arrive : EventKind::depart;
                e.time_us = e.last_seen_us = now_us();
                if (e.kind == EventKind::arrive)
                    e.first_seen_us = e.time_us;
                e.epc = {0xE2, 0x00, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(tag)};
                cb(e);
            }
        });
    }
    void stop() override { wait(); }
    void wait()  // every event handed to the gateway
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

void BM_Gateway(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string spool = g_broker.dir + "/spool";
        std::filesystem::remove_all(spool);
        GatewayConfig c;
        c.site = "bench";
        parse_broker_url("tcp://127.0.0.1:" + std::to_string(g_broker.port), c.mqtt);
        c.mqtt.client_id = "bench-gateway";
        c.mqtt.spool = spool;
        c.mqtt.inflight = kInflight;
        ReaderConfig rc;
        rc.name = "r1";
        rc.device = "burst:";
        c.readers.push_back(rc);
        EventSourceFactory f;
        f.check_device = [](const std::string &) { return std::string(); };
        Burst *burst = nullptr;
        f.create = [&burst](const SourceOptions &) -> std::unique_ptr<EventSource> {
            auto b = std::make_unique<Burst>();
            burst = b.get();
            return b;
        };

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

constexpr int kPairs = 7;

// Runs go in pairs, bare then gateway, so that both runs of a pair meet the
// same load on a shared machine; the figure is the median of the pairs' ratios.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;  // "bare/3" -> events per second
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                rate[run.benchmark_name().substr(0, run.benchmark_name().find("/iterations"))] =
                    run.counters.at("items_per_second");
    }
};

} // namespace
} // namespace qm900::gateway

int main(int argc, char **argv)
{
    using namespace qm900::gateway;
#ifdef QM900_MOSQUITTO_BROKER
    const char *broker = QM900_MOSQUITTO_BROKER;
#else
    const char *broker = "/usr/sbin/mosquitto";
#endif
    if (!start_broker(broker)) {
        std::fprintf(stderr, "bench_gateway: cannot start %s (Debian: mosquitto)\n", broker);
        return 77;
    }
    spdlog::set_level(spdlog::level::err);
    mqtt_init();
    for (int i = 0; i < kPairs; ++i) {
        benchmark::RegisterBenchmark(("bare/" + std::to_string(i)).c_str(), BM_BarePublisher)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("gateway/" + std::to_string(i)).c_str(), BM_Gateway)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stop_broker();

    std::vector<double> ratios, bare, gateway;
    for (int i = 0; i < kPairs; ++i) {
        const auto b = reporter.rate.find("bare/" + std::to_string(i));
        const auto g = reporter.rate.find("gateway/" + std::to_string(i));
        if (b == reporter.rate.end() || g == reporter.rate.end())
            continue;
        bare.push_back(b->second);
        gateway.push_back(g->second);
        ratios.push_back(g->second / b->second);
    }
    if (!ratios.empty()) {
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double ratio = median(ratios);
        std::printf("events/s into mosquitto on loopback, median of %zu pairs of runs of %d events "
                    "(QoS 1, %u in flight):\n",
                    ratios.size(), kEvents, kInflight);
        std::printf("  bare libmosquitto publisher %9.0f\n  qm900-gateway               %9.0f\n", median(bare),
                    median(gateway));
        std::printf("  ratio gateway / bare (median of the pairs): %.2f; goal >= 0.8: %s\n", ratio,
                    ratio >= 0.8 ? "met" : "NOT met");
    }
    return 0;
}
