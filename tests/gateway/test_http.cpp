// The web face in-process: the live feed's ring, the JSON and metrics
// texts (escaping of whatever a name or an error text holds), and the server
// over loopback with a plain client and raw sockets: methods, paths, the
// token, the Host rule, live feeds and their limit, stopping with feeds open.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway.h"
#include "http_client.h"
#include "model/clock.h"
#include "sink/event_json.h"
#include "web/feed.h"
#include "web/http_server.h"
#include "web/status_render.h"

namespace qm900::gateway {
namespace {

using namespace std::chrono_literals;

// ---- the feed ------------------------------------------------------------------

TEST(EventFeed, ReaderThatFellBehindSkipsWhatWasOverwritten) {
  EventFeed feed(4);
  for (int i = 1; i <= 10; ++i) feed.push("e" + std::to_string(i));
  EXPECT_EQ(feed.next(), 11u);

  EventFeed::Batch b = feed.read(1, 100, 0ms);
  EXPECT_EQ(b.skipped, 6u);
  EXPECT_EQ(b.first, 7u);
  ASSERT_EQ(b.items.size(), 4u);
  EXPECT_EQ(*b.items.front(), "e7");
  EXPECT_EQ(*b.items.back(), "e10");
  EXPECT_EQ(b.next, 11u);

  b = feed.read(8, 2, 0ms);  // at most `max`
  EXPECT_EQ(b.skipped, 0u);
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(*b.items[0], "e8");
  EXPECT_EQ(b.next, 10u);

  // A number from before a restart of the gateway: the oldest kept.
  b = feed.read(1000, 100, 0ms);
  EXPECT_EQ(b.first, 7u);
  EXPECT_EQ(b.skipped, 0u);
  EXPECT_EQ(b.items.size(), 4u);

  // Nothing new: nothing, and no wait asked for.
  b = feed.read(11, 100, 0ms);
  EXPECT_TRUE(b.items.empty());
  EXPECT_EQ(b.next, 11u);
}

TEST(EventFeed, WaitingReaderWakesOnPushAndOnClose) {
  EventFeed feed(8);
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    feed.push("late");
  });
  EventFeed::Batch b = feed.read(1, 10, 10s);
  pusher.join();
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(*b.items[0], "late");
  EXPECT_FALSE(b.closed);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    feed.close();
  });
  b = feed.read(2, 10, 10s);
  closer.join();
  EXPECT_TRUE(b.closed);
  EXPECT_TRUE(b.items.empty());
}

// ---- rendering -----------------------------------------------------------------

// A status whose texts hold what a browser, a JSON parser or a metrics
// scraper could trip over.
GatewayStatus awkward_status() {
  GatewayStatus st;
  st.site = "dock-1";
  st.instance = "0123456789abcdef";
  st.started_us = 1700000000123456;
  st.broker.url = "tcp://127.0.0.1:1883";
  st.broker.connected = false;
  st.broker.last_error = "Connection refused";
  st.broker.published = 42;
  st.broker.disconnects = 5;
  st.spool.pending = 7;
  st.spool.bytes = 4096;
  st.spool.limit = 1 << 20;
  st.spool.dropped = 3;
  st.spool.dropped_memory = 1;
  st.spool.lost = 4;
  st.spool.too_large = 4;
  st.spool.disk_full = true;
  st.spool.at_risk = 2;
  st.spool.memory_bytes = 700;
  st.spool.memory_limit = 16 << 20;
  ReaderStatus a;
  a.name = "door\"a\\b\nc";
  a.device = "serial:/dev/</script><img src=x onerror=alert(1)>";
  a.reported = true;
  a.online = false;
  a.since_us = 1700000001000000;
  a.error = std::string("lost \xff\xfe bytes");  // not UTF-8
  a.rounds_per_s = 12.5;
  a.reads_per_s = 0.1;
  a.rounds = 1000;
  a.reads = 123456789012ull;
  a.failed_rounds = 2;
  a.tags_present = 3;
  a.last_event = "depart";
  a.last_event_us = 1700000000999000;
  a.last_epc = "E2003412";
  a.events = 9;
  a.went_offline = 2;
  a.address = 0;
  a.firmware = "1.5";
  a.resolved_device = "/dev/ttyUSB0";
  a.last_read_us = 1700000000500000;
  a.field = {{"E2003412", 0, 1700000000100000, 1700000000500000, 1900000}};
  a.history = {{true, 1700000000000000, 1000000, ""}, {false, 1700000001000000, -1, "lost \xff\xfe bytes"}};
  ReaderStatus b;
  b.name = "shelf-1";
  b.device = "hid:";
  st.readers = {a, b};
  return st;
}

TEST(StatusRender, JsonCarriesEveryTextAsDataAndSurvivesBadUtf8) {
  HttpStats http;
  http.live_clients = 2;
  http.live_clients_max = 8;
  http.live_dropped = 5;
  const std::string text = api_status_json(awkward_status(), http, 1700000002000000);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: it goes into an event stream";
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["site"], "dock-1");
  EXPECT_EQ(j["time"], "2023-11-14T22:13:22.000Z");
  EXPECT_EQ(j["broker"]["connected"], false);
  EXPECT_EQ(j["broker"]["error"], "Connection refused");
  EXPECT_TRUE(j["broker"]["since"].is_null());
  EXPECT_EQ(j["spool"]["events"], 7);
  EXPECT_EQ(j["spool"]["dropped"], 3);
  EXPECT_EQ(j["spool"]["disk_full"], true);
  EXPECT_EQ(j["spool"]["at_risk"], 2);
  EXPECT_EQ(j["http"]["live_dropped"], 5);
  ASSERT_EQ(j["readers"].size(), 2u);
  const auto& a = j["readers"][0];
  EXPECT_EQ(a["name"], "door\"a\\b\nc");
  EXPECT_EQ(a["device"], "serial:/dev/</script><img src=x onerror=alert(1)>");
  EXPECT_EQ(a["state"], "offline");
  EXPECT_EQ(a["online"], false);
  EXPECT_EQ(a["since"], "2023-11-14T22:13:21.000Z");
  EXPECT_EQ(a["error"], "lost \xEF\xBF\xBD\xEF\xBF\xBD bytes");  // U+FFFD each
  EXPECT_EQ(a["reads"], 123456789012ull);
  EXPECT_EQ(a["tags_present"], 3);
  EXPECT_EQ(a["last_event"]["event"], "depart");
  EXPECT_EQ(a["last_event"]["epc"], "E2003412");
  // Offline: no rates, rather than a 0/s or the last figures before it went.
  EXPECT_TRUE(a["rounds_per_s"].is_null());
  EXPECT_TRUE(a["reads_per_s"].is_null());
  EXPECT_EQ(a["identity"],
            nlohmann::json::parse(R"({"address":0,"firmware":"1.5","device":"/dev/ttyUSB0"})"));
  EXPECT_EQ(a["last_read"], "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(a["tags"], nlohmann::json::parse(R"([{"epc":"E2003412","address":0,
        "first_seen":"2023-11-14T22:13:20.100Z","last_seen":"2023-11-14T22:13:20.500Z","dwell_s":1.9,"gs1":null}])"));
  ASSERT_EQ(a["changes"].size(), 2u);
  EXPECT_EQ(a["changes"][0], nlohmann::json::parse(R"({"state":"online","at":"2023-11-14T22:13:20.000Z",
        "lasted_s":1.0,"error":null})"));
  EXPECT_TRUE(a["changes"][1]["lasted_s"].is_null());  // still offline
  EXPECT_EQ(a["changes"][1]["error"], "lost \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  const auto& b = j["readers"][1];
  EXPECT_EQ(b["state"], "starting");  // nothing heard from its watch yet
  EXPECT_EQ(b["online"], false);
  EXPECT_TRUE(b["since"].is_null());
  EXPECT_TRUE(b["last_event"].is_null());
  EXPECT_TRUE(b["identity"].is_null());
  EXPECT_TRUE(b["last_read"].is_null());
  EXPECT_TRUE(b["reads_per_s"].is_null());

  EXPECT_EQ(j["uptime_s"], 1.877);
  EXPECT_EQ(j["starts"], 0);
  std::vector<std::string> kinds;
  for (const auto& alert : j["alerts"]) kinds.push_back(alert["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"broker-disconnected", "reader-offline", "events-at-risk"}));
  EXPECT_EQ(j["alerts"][1]["reader"], "door\"a\\b\nc");
  EXPECT_EQ(j["alerts"][1]["since"], "2023-11-14T22:13:21.000Z");
}

// The banner's conditions, each alone and at its edge.
TEST(StatusRender, AlertsNameWhatIsWrongAndNothingElse) {
  auto well = [] {
    GatewayStatus st;
    st.broker.url = "tcp://broker:1883";
    st.broker.connected = true;
    st.spool.limit = 1000;
    ReaderStatus r;
    r.name = "door";
    r.reported = true;
    r.online = true;
    ReaderStatus starting;
    starting.name = "new";  // not heard from yet: no alert
    st.readers = {r, starting};
    return st;
  };
  struct Case {
    const char* what;
    void (*change)(GatewayStatus&);
    std::vector<std::string> kinds;
    std::string message;  // of the first alert
  };
  const Case cases[] = {
      {"all well", [](GatewayStatus&) {}, {}, ""},
      {"broker away",
       [](GatewayStatus& st) {
         st.broker.connected = false;
         st.broker.last_error = "Connection refused";
       },
       {"broker-disconnected"},
       "broker tcp://broker:1883 not connected: Connection refused; events wait in the spool"},
      {"reader offline",
       [](GatewayStatus& st) {
         st.readers[0].online = false;
         st.readers[0].error = "the device went away";
       },
       {"reader-offline"},
       "reader door offline: the device went away"},
      {"spool exactly half full", [](GatewayStatus& st) { st.spool.bytes = 500; }, {}, ""},
      {"spool over half full",
       [](GatewayStatus& st) { st.spool.bytes = 501; },
       {"spool-half-full"},
       "spool 50% full (501 B of 1000 B): past its limit the oldest events are dropped"},
      {"events in memory",
       [](GatewayStatus& st) { st.spool.at_risk = 3; },
       {"events-at-risk"},
       "the disk takes no events: 3 held only in memory, which a crash now loses"},
      {"disk full, nothing waiting yet",
       [](GatewayStatus& st) { st.spool.disk_full = true; },
       {"events-at-risk"},
       ""},
  };
  for (const Case& c : cases) {
    GatewayStatus st = well();
    c.change(st);
    std::vector<std::string> kinds;
    for (const Alert& a : status_alerts(st)) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
    if (!c.message.empty() && !kinds.empty()) {
      EXPECT_EQ(status_alerts(st)[0].message, c.message) << c.what;
    }
  }
}

// The samples of an exposition: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != '#') {
      const size_t space = line.rfind(' ');
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  return out;
}

double json_seconds(const nlohmann::json& iso) {
  return iso.is_null() ? 0 : static_cast<double>(*parse_iso_time_ms(iso.get<std::string>())) / 1e6;
}

// /api/status and /metrics from one snapshot: every fact the metrics carry
// is the one the JSON (and so the page) shows.
TEST(StatusRender, JsonAndMetricsCarryTheSameFacts) {
  GatewayStatus st = awkward_status();
  st.starts = 4;
  ReaderStatus& b = st.readers[1];
  b.reported = b.online = true;
  b.since_us = 1700000001500000;
  b.rounds_per_s = 20;
  b.reads_per_s = 40.25;
  b.reads = 80;
  b.last_read_us = 1700000001999000;
  const auto j = nlohmann::json::parse(api_status_json(st, HttpStats(), 1700000002000000));
  const auto m = samples(metrics_text(st, HttpStats()));
  // A sample by name and labels besides the site, which every one has.
  auto at = [&](const std::string& name, const std::string& labels = "") {
    auto it = m.find(name + "{site=\"" + prometheus_label(j["site"].get<std::string>()) + "\"" +
                     (labels.empty() ? "" : ",") + labels + "}");
    return it == m.end() ? std::optional<double>() : std::optional<double>(it->second);
  };

  EXPECT_EQ(at("qm900_gateway_info", "gateway_instance=\"" + j["instance"].get<std::string>() +
                                         "\",version=\"" + j["version"].get<std::string>() + "\""),
            1);
  EXPECT_EQ(at("qm900_broker_connected"), j["broker"]["connected"].get<bool>() ? 1 : 0);
  EXPECT_EQ(at("qm900_broker_disconnects_total"), j["broker"]["disconnects"].get<double>());
  EXPECT_EQ(at("qm900_events_published_total"), j["broker"]["published"].get<double>());
  EXPECT_EQ(at("qm900_gateway_starts_total"), j["starts"].get<double>());
  EXPECT_EQ(at("qm900_gateway_start_time_seconds"), json_seconds(j["started"]));
  EXPECT_EQ(at("qm900_spool_events"), j["spool"]["events"].get<double>());
  EXPECT_EQ(at("qm900_spool_bytes"), j["spool"]["bytes"].get<double>());
  EXPECT_EQ(at("qm900_spool_limit_bytes"), j["spool"]["limit"].get<double>());
  EXPECT_EQ(at("qm900_spool_at_risk_events"), j["spool"]["at_risk"].get<double>());
  EXPECT_EQ(at("qm900_spool_disk_full"), j["spool"]["disk_full"].get<bool>() ? 1 : 0);
  ASSERT_EQ(j["spool"]["drops"].size(), 3u);
  for (const auto& [reason, n] : j["spool"]["drops"].items())
    EXPECT_EQ(at("qm900_events_dropped_total", "reason=\"" + reason + "\""), n.get<double>()) << reason;
  for (const auto& r : j["readers"]) {
    const std::string who = "reader=\"" + prometheus_label(r["name"].get<std::string>()) + "\"";
    SCOPED_TRACE(r["name"].get<std::string>());
    EXPECT_EQ(at("qm900_reader_online", who), r["online"].get<bool>() ? 1 : 0);
    EXPECT_EQ(at("qm900_reader_tags_present", who), r["tags_present"].get<double>());
    EXPECT_EQ(at("qm900_reads_total", who), r["reads"].get<double>());
    EXPECT_EQ(at("qm900_rounds_total", who), r["rounds"].get<double>());
    EXPECT_EQ(at("qm900_failed_rounds_total", who), r["failed_rounds"].get<double>());
    EXPECT_EQ(at("qm900_reader_events_total", who), r["events"].get<double>());
    EXPECT_EQ(at("qm900_reader_offline_total", who), r["went_offline"].get<double>());
    // A fact the JSON has no value for has no sample.
    for (const auto& [key, metric] :
         {std::pair<const char*, const char*>{"reads_per_s", "qm900_reader_reads_per_second"},
          {"rounds_per_s", "qm900_reader_rounds_per_second"},
          {"last_read", "qm900_reader_last_read_timestamp_seconds"},
          {"since", "qm900_reader_state_since_timestamp_seconds"}}) {
      if (r[key].is_null())
        EXPECT_FALSE(at(metric, who)) << metric;
      else
        EXPECT_EQ(at(metric, who), r[key].is_string() ? json_seconds(r[key]) : r[key].get<double>())
            << metric;
    }
    const auto& id = r["identity"];
    auto label = [&](const char* k) {
      return id.is_null() || id[k].is_null() ? std::string()
             : id[k].is_string()             ? id[k].get<std::string>()
                                             : id[k].dump();
    };
    const std::string info = who + ",device=\"" + prometheus_label(r["device"].get<std::string>()) +
                             "\",address=\"" + label("address") + "\",firmware=\"" +
                             prometheus_label(label("firmware")) + "\",resolved_device=\"" +
                             prometheus_label(label("device")) + "\"";
    EXPECT_EQ(at("qm900_reader_info", info), 1) << info;
  }
}

TEST(StatusRender, MetricsFollowTheExpositionFormat) {
  EXPECT_EQ(prometheus_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(prometheus_label("plain-name.1"), "plain-name.1");

  HttpStats http;
  http.live_dropped = 5;
  http.unauthorized = 1;
  const std::string text = metrics_text(awkward_status(), http);
  // The site on every series, before its own labels.
  const std::string site = "site=\"dock-1\"";
  const std::string a = site + ",reader=\"door\\\"a\\\\b\\nc\"";
  const std::string shelf = site + ",reader=\"shelf-1\"";
  for (const std::string& line : std::vector<std::string>{
           "qm900_gateway_info{" + site + ",gateway_instance=\"0123456789abcdef\",version=\"" +
               QM900_GATEWAY_VERSION + "\"} 1",
           "qm900_reader_online{" + a + "} 0",
           "qm900_reader_online{" + shelf + "} 0",
           "qm900_reader_state_since_timestamp_seconds{" + a + "} 1700000001",
           "qm900_reader_offline_total{" + a + "} 2",
           "qm900_reader_offline_total{" + shelf + "} 0",
           "qm900_reads_total{" + a + "} 123456789012",
           "qm900_rounds_total{" + a + "} 1000",
           "qm900_failed_rounds_total{" + a + "} 2",
           "qm900_reader_tags_present{" + a + "} 3",
           "qm900_reader_info{" + a +
               ",device=\"serial:/dev/</script><img src=x onerror=alert(1)>\",address=\"0\",firmware=\"1.5\","
               "resolved_device=\"/dev/ttyUSB0\"} 1",
           "qm900_reader_info{" + shelf +
               ",device=\"hid:\",address=\"\",firmware=\"\",resolved_device=\"\"} 1",
           "qm900_reader_last_read_timestamp_seconds{" + a + "} 1700000000.5",
           "qm900_spool_events{" + site + "} 7",
           "qm900_events_dropped_total{" + site + ",reason=\"spool-limit\"} 2",
           "qm900_events_dropped_total{" + site + ",reason=\"memory-limit\"} 1",
           "qm900_events_dropped_total{" + site + ",reason=\"too-large\"} 4",
           "qm900_spool_disk_full{" + site + "} 1",
           "qm900_spool_at_risk_events{" + site + "} 2",
           "qm900_spool_memory_limit_bytes{" + site + "} 16777216",
           "qm900_broker_connected{" + site + "} 0",
           "qm900_broker_disconnects_total{" + site + "} 5",
           "qm900_events_published_total{" + site + "} 42",
           "qm900_gateway_start_time_seconds{" + site + "} 1700000000.123",
           "qm900_http_live_dropped_total{" + site + "} 5",
           "qm900_http_unauthorized_total{" + site + "} 1",
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // Not known: the rates of a reader that does not answer (a is offline,
  // shelf-1 starting), the last read of one never read, when a reader
  // that has not reported changed.
  for (const std::string& absent :
       {std::string("qm900_reader_reads_per_second{"), std::string("qm900_reader_rounds_per_second{"),
        "qm900_reader_last_read_timestamp_seconds{" + shelf + "}",
        "qm900_reader_state_since_timestamp_seconds{" + shelf + "}"})
    EXPECT_EQ(text.find("\n" + absent), std::string::npos) << absent;

  // Every line: a comment of the format, or name{labels} value. Each
  // family's TYPE comes once, before its samples.
  const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? (-?[0-9.e+]+|NaN|[+-]Inf)$)");
  const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)$)");
  std::set<std::string> typed;
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(typed.insert(m[1]).second) << "TYPE twice: " << line;
    } else if (line.rfind("# HELP ", 0) == 0) {
      continue;
    } else {
      ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
      EXPECT_TRUE(typed.count(m[1])) << "a sample before its TYPE: " << line;
      ++samples;
    }
  }
  EXPECT_GT(samples, 20);
  EXPECT_EQ(text.back(), '\n');
}

// ---- the server ----------------------------------------------------------------

// One response: its head and a body of its Content-Length (or all until the
// server closes).
std::string read_response(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    const size_t head = out.find("\r\n\r\n");
    const size_t cl = out.find("Content-Length: ");
    if (head != std::string::npos && cl != std::string::npos && cl < head &&
        out.size() >= head + 4 + std::stoul(out.substr(cl + 16)))
      break;
  }
  return out;
}

// `rcvbuf`: a small receive window, so that what the peer does not read
// soon waits on the server's side.
int connect_to(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // every read in these tests is bounded
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string raw_request(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = read_response(fd);
  ::close(fd);
  return out;
}

int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::atoi(response.c_str() + 9);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(const std::string& token = "", StatusServer::Limits limits = {}) {
    HttpConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = 0;
    c.token = token;
    c.max_connections = max_connections_;
    server_ = std::make_unique<StatusServer>(
        c, [this] { return status_; }, feed_, limits);
    server_->start();
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  test::HttpClient client() const { return test::HttpClient(port_); }

  // Reads a live feed until `done` says enough (or 10 s pass); returns what came.
  std::string read_live(const test::HttpFields& headers,
                        const std::function<bool(const std::string&)>& done) {
    std::string got;
    client().stream("/events", headers, [&](std::string_view data) {
      got.append(data);
      return !done(got);
    });
    return got;
  }

  unsigned max_connections_ = 64;
  GatewayStatus status_ = awkward_status();
  EventFeed feed_{16};
  std::unique_ptr<StatusServer> server_;
  int port_ = 0;
};

TEST_F(ServerTest, MethodsAndPaths) {
  start();
  test::HttpClient cl = client();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;  // "" when not checked
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/?refresh=1", 200, "text/html; charset=utf-8"},
      {"GET", "/api/status", 200, "application/json"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/", 200, "text/html; charset=utf-8"},
      {"HEAD", "/events", 200, "text/event-stream"},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/status/", 404, ""},
      {"GET", "/../etc/passwd", 404, ""},
      {"POST", "/", 405, "text/plain; charset=utf-8"},
      {"POST", "/api/status", 405, ""},
      {"PUT", "/metrics", 405, ""},
      {"DELETE", "/", 405, ""},
      {"PATCH", "/events", 405, ""},
      {"OPTIONS", "/", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::string m = c.method;
    const test::HttpAnswer r = cl.request(m, c.path, {},
                                          m == "POST"                  ? "x=1"
                                          : m == "PUT" || m == "PATCH" ? "x"
                                                                       : "");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (*c.type) {
      EXPECT_EQ(r.header("Content-Type"), c.type);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    }
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.count("Content-Security-Policy"), 1u);
  }
  // The live feed's HEAD took no slot.
  EXPECT_EQ(server_->stats().live_clients, 0u);

  test::HttpAnswer r = cl.get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r.body)["readers"][1]["name"], "shelf-1");
  r = cl.get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_NE(r.body.find("\nqm900_spool_events{site=\"dock-1\"} 7\n"), std::string::npos);
}

// The page is one self-contained file: nothing from elsewhere, and the
// policy it is served with admits exactly its own script and style.
TEST_F(ServerTest, PageIsSelfContainedAndLockedDown) {
  start();
  test::HttpClient cl = client();
  test::HttpAnswer r = cl.get("/");
  ASSERT_TRUE(r);
  const std::string& page = r.body;
  EXPECT_EQ(page, status_page_html());
  // Links to its own paths and the icon inline: nothing with a scheme but data:.
  const std::regex external(R"((src|href)\s*=\s*["']?\s*((?!data:)[a-z]+:|//))", std::regex::icase);
  EXPECT_FALSE(std::regex_search(page, external)) << "the page loads something from elsewhere";
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("outerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);

  const std::string csp = r.header("Content-Security-Policy");
  EXPECT_EQ(csp, status_page_csp());
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  const std::regex hash(R"('sha256-[A-Za-z0-9+/]{43}=')");
  EXPECT_EQ(std::distance(std::sregex_iterator(csp.begin(), csp.end(), hash), std::sregex_iterator()), 2);
  // One script and one style block: the hashes cover all there is.
  EXPECT_EQ(page.find("<script", page.find("<script") + 1), std::string::npos);
  EXPECT_EQ(page.find("<style", page.find("<style") + 1), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[a-z]+[^>]*\son[a-z]+=)")));

  // Other answers allow nothing at all.
  r = cl.get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
}

TEST_F(ServerTest, TokenIsNeededWhenSet) {
  const std::string token = "0123456789abcdef-token";
  start(token);
  test::HttpClient cl = client();
  struct Case {
    std::vector<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {{"Bearer " + token}, 200},
      {{"bearer  " + token + " "}, 200},  // the scheme in any case, spaces around
      {{"Bearer " + token + "x"}, 401},
      {{"Bearer " + token.substr(1)}, 401},
      {{"Bearer"}, 401},
      {{"Basic " + token}, 401},
      {{token}, 401},
      {{"Bearer " + token, "Bearer " + token}, 401},  // more than one: refused
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.empty() ? "none" : c.authorization[0]);
    test::HttpFields h;
    for (const std::string& a : c.authorization) h.emplace_back("Authorization", a);
    for (const char* path : {"/", "/api/status", "/metrics", "/nope"}) {
      test::HttpAnswer r = cl.get(path, h);
      ASSERT_TRUE(r);
      const int want = c.status == 200 && std::string(path) == "/nope" ? 404 : c.status;
      EXPECT_EQ(r.status, want) << path;
      if (r.status == 401) {
        ++refused;
        EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer realm=\"qm900-gateway\"");
        EXPECT_EQ(r.body.find("shelf-1"), std::string::npos);
      }
    }
    // Methods other than GET and HEAD: 401 without the token, 405 with it.
    test::HttpAnswer r = cl.request("POST", "/", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.status, c.status == 200 ? 405 : 401);
    refused += r.status == 401;
  }
  EXPECT_EQ(server_->stats().unauthorized, refused);

  // A reload takes a new token at once; the old one stops working.
  server_->set_token("another-token-0123456789");
  test::HttpAnswer r = cl.get("/api/status", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 401);
  r = cl.get("/api/status", {{"Authorization", "Bearer another-token-0123456789"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);
  server_->set_token("");
  r = cl.get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);
}

TEST(SameSecret, ComparesWholeContents) {
  EXPECT_TRUE(same_secret("0123456789abcdef", "0123456789abcdef"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("0123456789abcdef", "0123456789abcdeF"));
  EXPECT_FALSE(same_secret("0123456789abcdef", "0123456789abcde"));
  EXPECT_FALSE(same_secret("0123456789abcdef", "0123456789abcdef "));
  EXPECT_FALSE(same_secret("", "x"));
  EXPECT_FALSE(same_secret(std::string("a\0b", 3), "a"));
}

// A loopback listener answers only to loopback names: a page elsewhere whose
// name was made to resolve to 127.0.0.1 cannot read it.
TEST_F(ServerTest, LoopbackListenerAnswersLoopbackNamesOnly) {
  start();
  const std::string port = std::to_string(port_);
  const std::pair<std::string, int> cases[] = {
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {"127.0.0.1:" + port, 200},
      {"127.8.9.10", 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example:" + port, 403},
      {"[::ffff:1.2.3.4]:" + port, 403},
      {"", 200},  // no name at all: no browser sends that
  };
  for (const auto& [host, want] : cases) {
    const std::string answer =
        raw_request(port_, "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), want) << host;
    if (want == 403) {
      EXPECT_EQ(answer.find("shelf-1"), std::string::npos) << host;
    }
  }
  // HTTP/1.0 without Host: nothing to check.
  EXPECT_EQ(status_of(raw_request(port_, "GET /api/status HTTP/1.0\r\nConnection: close\r\n\r\n")), 200);
}

// Malformed and oversized requests get a 4xx and the server goes on.
TEST_F(ServerTest, BadRequestsGet4xx) {
  start();
  const std::string big(20000, 'a');
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"FROB / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: localhost\r\nConnection: close\r\n\r\n", 400},
      {"GET /" + big + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Big: " + big + "\r\n\r\n", 431},
      // A body is refused before it is read.
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999999\r\n\r\n", 405},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: -5\r\n\r\n", 405},
      {"GET /%00%0a%ff HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 404},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       405},
  };
  for (const auto& [request, want] : cases) {
    const std::string answer = raw_request(port_, request);
    const int got = status_of(answer);
    EXPECT_TRUE(got >= 400 && got < 500) << request.substr(0, 60) << " -> " << answer.substr(0, 80);
    EXPECT_EQ(got, want) << request.substr(0, 60);
  }
  test::HttpClient cl = client();
  test::HttpAnswer r = cl.get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);
}

// A body is never read, but it is not left unread either: closing on it
// would reset the connection and throw away the part of the answer the
// peer had not read yet.
TEST_F(ServerTest, AnswerSurvivesTheBodyItIgnores) {
  start();
  const std::string& page = status_page_html();
  const int fd = connect_to(port_, 4096);  // most of the page waits on the server's side
  ASSERT_GE(fd, 0);
  const std::string req =
      "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(200ms);  // the server has answered by now
  const std::string answer = read_response(fd);
  ::close(fd);
  EXPECT_EQ(status_of(answer), 200);
  const bool whole =
      answer.size() >= page.size() && answer.compare(answer.size() - page.size(), page.size(), page) == 0;
  EXPECT_TRUE(whole) << "the page was cut off: " << answer.size() << " bytes came";
}

// Each bound of the header, on both sides of it, and checked before the
// token: a peer without one is cut off at the bound, not read to the end.
TEST_F(ServerTest, HeaderBoundsHoldExactlyAndComeBeforeTheToken) {
  const std::string token = "0123456789abcdef-token";
  start(token);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // A request for `target` with `fields` besides Host, Authorization and Connection.
  auto request = [&](const std::string& target, const std::vector<std::string>& fields) {
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + auth;
    for (const std::string& f : fields) r += f + "\r\n";
    return r + "Connection: close\r\n\r\n";
  };
  auto many = [](size_t n) { return std::vector<std::string>(n, "X-Many: 1"); };
  // Fields of 8000 bytes, the last one padded so that the section (every
  // field line with its CRLF, and the empty line) is `size` bytes.
  auto section_of = [&](size_t size) {
    const size_t fixed = std::string("Host: localhost\r\n" + auth + "Connection: close\r\n\r\n").size();
    std::vector<std::string> fields;
    size_t have = fixed;
    while (size - have > 8002 + 100) {
      fields.push_back("X-Pad: " + std::string(8000 - 7, 'p'));
      have += 8002;
    }
    fields.push_back("X-Pad: " + std::string(size - have - 2 - 7, 'q'));
    return fields;
  };
  const std::string line_target = "/" + std::string(8192 - std::string("GET / HTTP/1.1").size(), 'a');
  const std::string field_value(8192 - std::string("X-Long: ").size(), 'v');
  const std::pair<std::string, int> cases[] = {
      {request(line_target, {}), 404},  // a request line of 8192 bytes: read (and not found)
      {request(line_target + "a", {}), 414},
      {request("/api/status", {"X-Long: " + field_value}), 200},  // one field line of 8192 bytes
      {request("/api/status", {"X-Long: " + field_value + "v"}), 431},
      {request("/api/status", many(97)), 200},  // 100 fields
      {request("/api/status", many(98)), 431},
      {request("/api/status", section_of(64 * 1024)), 200},
      {request("/api/status", section_of(64 * 1024 + 1)), 431},
      // Without the token, too: the bound first.
      {"GET /api/status HTTP/1.1\r\nHost: localhost\r\n" + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      // Lines a server must not take as they are.
      {request("/api/status", {"X-Folded: a", " b"}), 400},
      {request("/api/status", {"No colon here"}), 400},
      {request("/api/status", {"Bad Name: x"}), 400},
      {request("/api/status", {"X-Ctl: a\x01"
                               "b"}),
       400},
      {request("/api/status", {std::string("X-Nul: a\0b", 10)}), 400},
      {request("/api/status", {"X-Cr: a\rb"}), 400},
      {request("/api/status", {"Host: localhost"}), 400},  // two Host fields
      {"GET  /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET http://localhost/api/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      // Bare line feeds are read as line ends.
      {"GET /api/status HTTP/1.1\nHost: localhost\n" + auth.substr(0, auth.size() - 2) +
           "\nConnection: close\n\n",
       200},
  };
  for (const auto& [req, want] : cases) {
    const std::string answer = raw_request(port_, req);
    EXPECT_EQ(status_of(answer), want) << req.substr(0, 60) << "... (" << req.size() << " bytes)";
    if (want >= 400) {
      EXPECT_EQ(answer.find("shelf-1"), std::string::npos);
    }
  }
  EXPECT_EQ(server_->stats().requests_rejected, 15u);
  EXPECT_EQ(server_->stats().unauthorized, 0u);
}

// Range is ignored: every answer is whole, however many ranges are asked for.
TEST_F(ServerTest, RangeIsIgnored) {
  start();
  const test::HttpAnswer whole = client().get("/");
  ASSERT_TRUE(whole);
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2000; ++i) ranges += ",0-";
  for (const std::string& range : {std::string("bytes=0-0"), std::string("bytes=999999-"),
                                   std::string("bytes=-5"), std::string("bytes=0-1,2-3"), ranges}) {
    const test::HttpAnswer r = client().get("/", {{"Range", range}});
    ASSERT_TRUE(r) << range.substr(0, 40);
    EXPECT_EQ(r.status, 200) << range.substr(0, 40);
    EXPECT_EQ(r.count("content-range"), 0u);
    EXPECT_EQ(r.body, whole.body) << range.substr(0, 40);
  }
}

// A connection that says nothing is closed; one whose header is not
// complete in time is answered 408 although it keeps sending; others are
// answered meanwhile.
TEST_F(ServerTest, SilentAndSlowConnectionsAreCut) {
  StatusServer::Limits limits;
  limits.idle_s = 1;
  limits.header_s = 1;
  start("", limits);
  const auto t0 = std::chrono::steady_clock::now();
  const int silent = connect_to(port_);
  const int dripping = connect_to(port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(dripping, 0);
  ::send(dripping, "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
  std::atomic<bool> drip{true};
  std::thread dripper([&] {
    for (int i = 0; i < 50 && drip; ++i) {
      ::send(dripping, "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(status_of(raw_request(port_, "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n")), 200);
  const std::string answer = read_response(dripping);
  drip = false;
  dripper.join();
  EXPECT_EQ(status_of(answer), 408) << answer.substr(0, 80);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "the deadline is for the whole header";
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent connection was not closed";
  ::close(silent);
  ::close(dripping);
  EXPECT_EQ(server_->stats().requests_rejected, 1u);
}

// At the cap a new connection pushes out the oldest one still sending its
// header; when every connection is being answered it is turned away.
TEST_F(ServerTest, ConnectionCapPushesOutSlowSendersAndRefusesBeyond) {
  max_connections_ = 4;
  start();
  auto wait_for = [this](unsigned open) {
    for (int i = 0; i < 250 && server_->stats().connections != open; ++i) std::this_thread::sleep_for(20ms);
    return server_->stats().connections;
  };
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connect_to(port_));
    ::send(slow.back(), "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
    ASSERT_EQ(wait_for(i + 1), i + 1u);  // in order: the first is the oldest
  }
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  EXPECT_EQ(status_of(raw_request(port_, request)), 200);
  EXPECT_EQ(read_response(slow[0]), "") << "the oldest slow sender was not pushed out";
  EXPECT_EQ(server_->stats().connections_refused, 1u);
  for (int fd : slow) ::close(fd);
  ASSERT_EQ(wait_for(0), 0u);

  // Four live feeds: every slot is answering.
  std::vector<int> feeds;
  for (int i = 0; i < 4; ++i) {
    feeds.push_back(connect_to(port_));
    ::send(feeds.back(), "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n", 41, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 250 && server_->stats().live_clients != 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_->stats().live_clients, 4u);
  const std::string refused = raw_request(port_, request);
  EXPECT_EQ(status_of(refused), 503) << refused.substr(0, 80);
  EXPECT_NE(refused.find("too many connections"), std::string::npos);
  EXPECT_EQ(server_->stats().connections_refused, 2u);
  ::close(feeds[0]);  // a closed tab frees its slot at once
  ASSERT_EQ(wait_for(3), 3u);
  EXPECT_EQ(status_of(raw_request(port_, request)), 200);
  for (size_t i = 1; i < feeds.size(); ++i) ::close(feeds[i]);
}

// With no descriptor left for accept(), the server waits instead of
// spinning on the pending connection, and takes it once one is free.
TEST_F(ServerTest, OutOfDescriptorsBacksOffAndRecovers) {
  start();
  const int waiting = connect_to(port_);
  ASSERT_GE(waiting, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Tell the request before the limit: the server must not have accepted yet.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  auto cpu_s = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // UBSan checks a call on a polymorphic object (the logger, the
  // formatter's buffer of the server's warning) with a pipe of its own,
  // which cannot be made now: the warning is not formatted, and the one
  // call on the logger was checked before (UBSan remembers it).
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::err);
  spdlog::default_logger_raw()->should_log(spdlog::level::warn);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int second = ::socket(AF_INET, SOCK_STREAM, 0);  // cannot be made now
  EXPECT_LT(second, 0);
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const double cpu0 = cpu_s();
  std::this_thread::sleep_for(1s);
  const double used = cpu_s() - cpu0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  spdlog::set_level(level);
  EXPECT_LT(used, 0.3) << "the server spun on accept() without descriptors";
  ::send(waiting, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(status_of(read_response(waiting)), 200);
  ::close(waiting);
}

TEST_F(ServerTest, LiveFeedSendsStatusThenEventsAndResumes) {
  feed_.push(R"({"id":"old-1"})");
  feed_.push(R"({"id":"old-2"})");
  start();
  // A new feed: retry hint, a status, then the latest events so far.
  std::string got = read_live({}, [](const std::string& s) { return s.find("old-2") != std::string::npos; });
  EXPECT_EQ(got.rfind("retry: 3000\n\nevent: status\ndata: {", 0), 0u) << got.substr(0, 100);
  EXPECT_NE(got.find("\"shelf-1\""), std::string::npos);
  EXPECT_NE(got.find("id: 1\ndata: {\"id\":\"old-1\"}\n\nid: 2\ndata: {\"id\":\"old-2\"}\n\n"),
            std::string::npos);

  // A new event reaches a waiting feed.
  std::thread later([this] {
    std::this_thread::sleep_for(200ms);
    feed_.push(R"({"id":"new-3"})");
  });
  got = read_live({}, [](const std::string& s) { return s.find("new-3") != std::string::npos; });
  later.join();
  EXPECT_NE(got.find("id: 3\ndata: {\"id\":\"new-3\"}\n\n"), std::string::npos) << got;

  // A browser that reconnects says where it was and gets only what followed.
  got = read_live({{"Last-Event-ID", "2"}},
                  [](const std::string& s) { return s.find("new-3") != std::string::npos; });
  EXPECT_EQ(got.find("old-2"), std::string::npos);
  EXPECT_NE(got.find("id: 3\n"), std::string::npos);

  // One that fell further behind than the feed keeps is told how much it missed.
  for (int i = 4; i <= 40; ++i) feed_.push("{\"id\":\"n-" + std::to_string(i) + "\"}");
  got = read_live({{"Last-Event-ID", "3"}},
                  [](const std::string& s) { return s.find("n-40") != std::string::npos; });
  EXPECT_NE(got.find("event: dropped\ndata: {\"dropped\":21}\n\nid: 25\n"), std::string::npos) << got;
  EXPECT_EQ(server_->stats().live_dropped, 21u);

  // Feeds that ended gave their slot back.
  for (int i = 0; i < 100 && server_->stats().live_clients != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->stats().live_clients, 0u);
}

// Feeds beyond the limit are refused; a feed whose browser reads nothing
// holds nothing up and is dropped once a write waited past the timeout;
// stop() ends open feeds.
TEST_F(ServerTest, LiveFeedLimitStuckReaderAndStop) {
  StatusServer::Limits limits;
  limits.live_clients = 2;
  limits.io_timeout_s = 1;
  start("", limits);

  // A feed whose reader takes nothing after the request, with a small
  // window so that it fills soon.
  const int stuck = connect_to(port_, 4096);
  ASSERT_GE(stuck, 0);
  const std::string req = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(stuck, req.data(), req.size(), MSG_NOSIGNAL);

  // A reading one, on its own thread.
  std::atomic<bool> got_last{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::string got;
    test::HttpClient cl = client();
    cl.stream("/events", {}, [&](std::string_view data) {
      got.append(data);
      if (got.find("\"last\"") != std::string::npos) got_last = true;
      if (got.size() > 1000000) got.erase(0, got.size() - 100);
      return true;
    });
    ended = true;
  });
  for (int i = 0; i < 250 && server_->stats().live_clients < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_->stats().live_clients, 2u);

  test::HttpClient cl = client();
  test::HttpAnswer r = cl.get("/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "10");
  EXPECT_EQ(server_->stats().live_refused, 1u);
  r = cl.get("/api/status");  // the rest still answers
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);

  // Events until the stuck feed's socket is full and its write has waited
  // longer than the timeout: then that feed is dropped and its slot freed.
  // The pushes never wait for it, and the reading feed goes on.
  const std::string pad(1000, 'x');
  for (int round = 0; round < 1000 && server_->stats().live_clients > 1; ++round) {
    for (int i = 0; i < 200; ++i)
      feed_.push("{\"id\":\"e" + std::to_string(round * 200 + i) + "\",\"pad\":\"" + pad + "\"}");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_->stats().live_clients, 1u) << "the stuck feed was never dropped";
  EXPECT_FALSE(ended) << "the reading feed was dropped";
  feed_.push(R"({"id":"last"})");
  for (int i = 0; i < 500 && !got_last; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(got_last);

  server_->stop();  // returns with the reading feed open on the client side
  reader.join();
  EXPECT_TRUE(ended);
  ::close(stuck);
}

// With [http] configured the gateway hands every spooled event to the feed,
// in order, as the JSON it publishes; without it the feed stays empty.
class HandSource : public EventSource {
 public:
  explicit HandSource(EventCallback* out) : out_(out) {}
  void start(const std::vector<Tag>&, EventCallback cb) override { *out_ = std::move(cb); }
  void stop(DepartReason) override {}

 private:
  EventCallback* out_;
};

TEST(GatewayFeed, SpooledEventsReachTheFeedWhenHttpIsOn) {
  for (const bool http : {true, false}) {
    SCOPED_TRACE(http ? "http on" : "http off");
    char tmpl[] = "/tmp/qm900-gw-feed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    GatewayConfig c;
    c.site = "site";
    parse_broker_url("tcp://127.0.0.1:1", c.mqtt);  // no broker: everything stays spooled
    c.mqtt.client_id = "gw-feed";
    c.mqtt.spool = std::string(tmpl) + "/spool";
    c.http.enabled = http;
    ReaderConfig rc;
    rc.name = "door";
    rc.device = "hand:";
    c.readers.push_back(rc);
    EventCallback emit;
    EventSourceFactory f;
    f.check_device = [](const std::string&) { return std::string(); };
    f.create = [&emit](const SourceOptions&) { return std::make_unique<HandSource>(&emit); };
    {
      Gateway g(c, f);
      g.start();
      ASSERT_TRUE(emit);
      WatchEvent e;
      e.kind = EventKind::reader_online;
      e.time_us = now_us();
      emit(e);
      e.kind = EventKind::arrive;
      e.epc = {0xE2, 0x00, 0x01};
      e.first_seen_us = e.last_seen_us = e.time_us;
      e.count = 1;
      emit(e);
      e.kind = EventKind::seen;  // not published (seen_ms 0): not in the feed either
      emit(e);
      const EventFeed::Batch b = g.feed().read(1, 10, 0ms);
      if (http) {
        ASSERT_EQ(b.items.size(), 2u);
        const auto first = nlohmann::json::parse(*b.items[0]);
        const auto second = nlohmann::json::parse(*b.items[1]);
        EXPECT_EQ(first["event"], "reader-online");
        EXPECT_EQ(second["event"], "arrive");
        EXPECT_EQ(second["epc"], "E20001");
        EXPECT_EQ(second["reader"], "door");
        EXPECT_LT(first["id"].get<std::string>(), second["id"].get<std::string>());
      } else {
        EXPECT_TRUE(b.items.empty());
      }
      g.stop(0ms);
    }
    std::filesystem::remove_all(tmpl);
  }
}

}  // namespace
}  // namespace qm900::gateway
