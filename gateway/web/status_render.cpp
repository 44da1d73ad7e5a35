// JSON and Prometheus text of the gateway's status (see status_render.h).
#include "status_render.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/clock.h"

namespace qm900::gateway {

namespace {

using ojson = nlohmann::ordered_json;

ojson time_or_null(int64_t us) { return us ? ojson(iso_time_ms(us)) : ojson(nullptr); }

ojson text_or_null(const std::string& s) { return s.empty() ? ojson(nullptr) : ojson(s); }

const char* reader_state(const ReaderStatus& r) {
  if (!r.reported) return "starting";
  return r.online ? "online" : "offline";
}

// A sample value: integers as integers, others in the shortest form that
// reads back the same; the format's own spellings for the special values.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", v);
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

// Every sample carries the site, so that the series of several gateways
// in one Prometheus stay apart.
class Exposition {
 public:
  explicit Exposition(const std::string& site) : site_("site=\"" + prometheus_label(site) + "\"") {}
  // HELP and TYPE once per family, before its samples.
  void family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(const char* name, double value) { sample(name, std::string(), value); }
  void sample(const char* name, const std::string& labels, double value) {
    out_ +=
        std::string(name) + '{' + site_ + (labels.empty() ? "" : ",") + labels + "} " + number(value) + '\n';
  }
  std::string take() { return std::move(out_); }

 private:
  const std::string site_;
  std::string out_;
};

bool is_online(const ReaderStatus& r) { return r.reported && r.online; }

// Rates mean something only while the reader answers: none (null) else,
// never a 0/s that reads like an idle field.
ojson rate_or_null(const ReaderStatus& r, double v) { return is_online(r) ? ojson(v) : ojson(nullptr); }

double seconds(int64_t us) {
  return static_cast<double>(us / 1000) / 1000.0;  // NOLINT(bugprone-integer-division): whole ms
}

std::string size_text(uint64_t n) {
  char buf[32];
  if (n < 1024)
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < (1u << 20))
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / 1048576.0);
  return buf;
}

// Every event the gateway drops on purpose, by why: the same reasons on
// /api/status and /metrics.
std::vector<std::pair<const char*, uint64_t>> dropped_by_reason(const SpoolStats& s) {
  return {{"spool-limit", s.dropped - std::min(s.dropped_memory, s.dropped)},
          {"memory-limit", s.dropped_memory},
          {"too-large", s.too_large}};
}

std::string reader_label(const ReaderStatus& r) { return "reader=\"" + prometheus_label(r.name) + "\""; }

}  // namespace

std::string prometheus_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::vector<Alert> status_alerts(const GatewayStatus& st) {
  std::vector<Alert> out;
  if (!st.broker.connected)
    out.push_back({"broker-disconnected", "", st.broker.since_us,
                   "broker " + st.broker.url + " not connected" +
                       (st.broker.last_error.empty() ? "" : ": " + st.broker.last_error) +
                       "; events wait in the spool"});
  for (const ReaderStatus& r : st.readers)
    if (r.reported && !r.online)
      out.push_back({"reader-offline", r.name, r.since_us,
                     "reader " + r.name + " offline" + (r.error.empty() ? "" : ": " + r.error)});
  if (st.spool.limit > 0 && st.spool.bytes > st.spool.limit / 2) {
    const auto percent =
        static_cast<unsigned>(std::min<uint64_t>(st.spool.bytes * 100 / st.spool.limit, 100));
    out.push_back({"spool-half-full", "", 0,
                   "spool " + std::to_string(percent) + "% full (" + size_text(st.spool.bytes) + " of " +
                       size_text(st.spool.limit) + "): past its limit the oldest events are dropped"});
  }
  if (st.spool.at_risk > 0 || st.spool.disk_full)
    out.push_back({"events-at-risk", "", 0,
                   "the disk takes no events: " + std::to_string(st.spool.at_risk) +
                       " held only in memory, which a crash now loses"});
  if (st.epcis.enabled && st.epcis.failing)
    out.push_back({"epcis-failing", "", st.epcis.since_us,
                   "EPCIS capture server " + st.epcis.target + ": " + st.epcis.last_error + "; " +
                       std::to_string(st.epcis.pending) + " events wait in the spool"});
  if (st.epcis.enabled && st.epcis.dead_letters > 0)
    out.push_back({"epcis-dead-letters", "", 0,
                   std::to_string(st.epcis.dead_letters) +
                       " EPCIS events refused by the capture server since start, set aside in " +
                       st.spool_dir + "/epcis-dead-letter.jsonl"});
  return out;
}

std::string api_status_json(const GatewayStatus& st, const HttpStats& http, int64_t now_us,
                            const PresentFn& present) {
  ojson j;
  j["site"] = st.site;
  j["instance"] = st.instance;
  j["version"] = QM900_GATEWAY_VERSION;
  j["time"] = iso_time_ms(now_us);
  j["started"] = iso_time_ms(st.started_us);
  // From the two times as shown (to the millisecond), so that they agree.
  j["uptime_s"] = static_cast<double>(std::max<int64_t>(now_us / 1000 - st.started_us / 1000, 0)) / 1000.0;
  j["starts"] = st.starts;
  ojson alerts = ojson::array();
  for (const Alert& a : status_alerts(st))
    alerts.push_back({{"kind", a.kind},
                      {"reader", text_or_null(a.reader)},
                      {"since", time_or_null(a.since_us)},
                      {"message", a.message}});
  j["alerts"] = std::move(alerts);
  j["broker"] = {
      {"url", st.broker.url},
      {"connected", st.broker.connected},
      {"since", time_or_null(st.broker.since_us)},
      {"error", text_or_null(st.broker.last_error)},
      {"published", st.broker.published},
      {"disconnects", st.broker.disconnects},
      {"nodes", st.broker.nodes},
      {"set_aside", st.broker.set_aside},
      {"failovers", st.broker.failovers},
      {"previous", text_or_null(st.broker.previous)},
      {"last_failover", time_or_null(st.broker.last_failover_us)},
      {"last_outage_s",
       st.broker.last_outage_us < 0
           ? ojson(nullptr)
           : ojson(std::floor(static_cast<double>(st.broker.last_outage_us) / 1e3) / 1e3)}};  // to the ms
  if (const EpcisStatus& e = st.epcis; e.enabled)
    j["epcis"] = {{"target", e.target},
                  {"failing", e.failing},
                  {"since", iso_time_ms(e.since_us)},
                  {"error", text_or_null(e.last_error)},
                  {"last_status", e.last_status ? ojson(e.last_status) : ojson(nullptr)},
                  {"last_delivery", time_or_null(e.last_delivery_us)},
                  {"delivered", e.delivered},
                  {"duplicates", e.duplicates},
                  {"documents", e.documents},
                  {"dead_letters", e.dead_letters},
                  {"retries", e.retries},
                  {"skipped", e.skipped},
                  {"pending", e.pending}};
  else
    j["epcis"] = nullptr;
  ojson drops = ojson::object();
  for (const auto& [reason, n] : dropped_by_reason(st.spool)) drops[reason] = n;
  j["spool"] = {{"events", st.spool.pending},
                {"bytes", st.spool.bytes},
                {"limit", st.spool.limit},
                {"dropped", st.spool.dropped},
                {"lost", st.spool.lost},
                {"drops", drops},
                {"disk_full", st.spool.disk_full},
                {"at_risk", st.spool.at_risk},
                {"memory_bytes", st.spool.memory_bytes},
                {"memory_limit", st.spool.memory_limit}};
  ojson readers = ojson::array();
  for (const ReaderStatus& r : st.readers) {
    ojson o;
    o["name"] = r.name;
    o["device"] = r.device;
    o["state"] = reader_state(r);
    o["online"] = r.reported && r.online;
    o["since"] = time_or_null(r.since_us);
    o["error"] = text_or_null(r.error);
    if (r.address >= 0)
      o["identity"] = {{"address", r.address},
                       {"firmware", text_or_null(r.firmware)},
                       {"device", text_or_null(r.resolved_device)}};
    else
      o["identity"] = nullptr;
    o["last_read"] = time_or_null(r.last_read_us);
    o["rounds_per_s"] = rate_or_null(r, r.rounds_per_s);
    o["reads_per_s"] = rate_or_null(r, r.reads_per_s);
    o["rounds"] = r.rounds;
    o["reads"] = r.reads;
    o["failed_rounds"] = r.failed_rounds;
    o["tags_present"] = r.tags_present;
    ojson tags = ojson::array();
    for (const FieldTag& t : r.field)
      tags.push_back({{"epc", t.epc},
                      {"address", t.address},
                      {"first_seen", iso_time_ms(t.first_seen_us)},
                      {"last_seen", iso_time_ms(t.last_seen_us)},
                      {"dwell_s", seconds(t.dwell_us)},
                      {"gs1", nullptr}});
    o["tags"] = std::move(tags);
    if (present) {
      // The same object as the retained topic, less what the entry says already.
      ojson p = ojson::parse(present(r.name), nullptr, false);
      if (p.is_object()) {
        p.erase("site");
        p.erase("reader");
        o["present"] = std::move(p);
      }
    }
    ojson changes = ojson::array();
    for (const ReaderChange& c : r.history)
      changes.push_back({{"state", c.online ? "online" : "offline"},
                         {"at", iso_time_ms(c.at_us)},
                         {"lasted_s", c.lasted_us < 0 ? ojson(nullptr) : ojson(seconds(c.lasted_us))},
                         {"error", c.online ? ojson(nullptr) : text_or_null(c.error)}});
    o["changes"] = std::move(changes);
    o["events"] = r.events;
    o["went_offline"] = r.went_offline;
    if (r.last_event.empty())
      o["last_event"] = nullptr;
    else
      o["last_event"] = {{"event", r.last_event},
                         {"time", time_or_null(r.last_event_us)},
                         {"epc", text_or_null(r.last_epc)}};
    readers.push_back(std::move(o));
  }
  j["readers"] = std::move(readers);
  j["http"] = {{"live_clients", http.live_clients},
               {"live_clients_max", http.live_clients_max},
               {"live_dropped", http.live_dropped}};
  // Texts from readers and the broker are outside input: invalid UTF-8 is
  // replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string metrics_text(const GatewayStatus& st, const HttpStats& http) {
  Exposition x(st.site);
  // Not "instance": that is the label Prometheus gives every target.
  x.family("qm900_gateway_info", "gauge",
           "The gateway: its instance (the spool's identity, as in event ids) and version (always 1).");
  x.sample("qm900_gateway_info",
           "gateway_instance=\"" + prometheus_label(st.instance) + "\",version=\"" +
               prometheus_label(QM900_GATEWAY_VERSION) + "\"",
           1);
  x.family("qm900_gateway_start_time_seconds", "gauge", "When the gateway started, seconds since 1970.");
  x.sample("qm900_gateway_start_time_seconds", seconds(st.started_us));
  x.family("qm900_gateway_starts_total", "counter", "Starts of the gateway on its spool, this one included.");
  x.sample("qm900_gateway_starts_total", static_cast<double>(st.starts));

  x.family("qm900_broker_connected", "gauge", "1 while the gateway is connected to its MQTT broker.");
  x.sample("qm900_broker_connected", st.broker.connected ? 1 : 0);
  x.family("qm900_broker_disconnects_total", "counter",
           "Connections to the broker lost since the gateway started (a flap shorter than a scrape counts).");
  x.sample("qm900_broker_disconnects_total", static_cast<double>(st.broker.disconnects));
  x.family(
      "qm900_events_set_aside_total", "counter",
      "Events the broker refused for good (MQTT 5 reason codes), kept in the spool's dead-letter.jsonl.");
  x.sample("qm900_events_set_aside_total", static_cast<double>(st.broker.set_aside));
  x.family("qm900_broker_failovers_total", "counter",
           "Connections made to another broker node than the last connection's, since the gateway started.");
  x.sample("qm900_broker_failovers_total", static_cast<double>(st.broker.failovers));
  x.family("qm900_events_published_total", "counter",
           "Events the broker acknowledged since the gateway started.");
  x.sample("qm900_events_published_total", static_cast<double>(st.broker.published));

  x.family("qm900_spool_events", "gauge", "Events in the spool waiting for the broker's acknowledgement.");
  x.sample("qm900_spool_events", static_cast<double>(st.spool.pending));
  x.family("qm900_spool_bytes", "gauge", "Size of the spool on disk.");
  x.sample("qm900_spool_bytes", static_cast<double>(st.spool.bytes));
  x.family("qm900_spool_limit_bytes", "gauge", "Largest size of the spool; beyond it the oldest events go.");
  x.sample("qm900_spool_limit_bytes", static_cast<double>(st.spool.limit));
  x.family("qm900_events_dropped_total", "counter",
           "Events the gateway dropped on purpose since it started, by reason: spool-limit (the spool's "
           "limit: its oldest events went), memory-limit (the disk full and the memory's limit reached), "
           "too-large (larger than a record may be).");
  for (const auto& [reason, n] : dropped_by_reason(st.spool))
    x.sample("qm900_events_dropped_total", "reason=\"" + std::string(reason) + "\"", static_cast<double>(n));
  x.family("qm900_spool_disk_full", "gauge", "1 while the disk takes no events and they wait in memory.");
  x.sample("qm900_spool_disk_full", st.spool.disk_full ? 1 : 0);
  x.family("qm900_spool_at_risk_events", "gauge",
           "Events held only in memory (the disk is full): a crash now loses them.");
  x.sample("qm900_spool_at_risk_events", static_cast<double>(st.spool.at_risk));
  x.family("qm900_spool_memory_bytes", "gauge", "Size of the events held in memory.");
  x.sample("qm900_spool_memory_bytes", static_cast<double>(st.spool.memory_bytes));
  x.family("qm900_spool_memory_limit_bytes", "gauge",
           "Largest size of the events held in memory; beyond it the oldest events go.");
  x.sample("qm900_spool_memory_limit_bytes", static_cast<double>(st.spool.memory_limit));

  if (const EpcisStatus& e = st.epcis; e.enabled) {
    x.family("qm900_epcis_failing", "gauge",
             "1 while the EPCIS capture server takes nothing and events wait.");
    x.sample("qm900_epcis_failing", e.failing ? 1 : 0);
    x.family("qm900_epcis_events_delivered_total", "counter",
             "EPCIS events the capture server took since the gateway started (409 duplicates included).");
    x.sample("qm900_epcis_events_delivered_total", static_cast<double>(e.delivered));
    x.family("qm900_epcis_dead_letters_total", "counter",
             "EPCIS events the capture server refused since the gateway started, set aside in the "
             "dead-letter file.");
    x.sample("qm900_epcis_dead_letters_total", static_cast<double>(e.dead_letters));
    x.family("qm900_epcis_retries_total", "counter",
             "Deliveries to the capture server that failed and went again.");
    x.sample("qm900_epcis_retries_total", static_cast<double>(e.retries));
    x.family("qm900_epcis_pending_events", "gauge",
             "Events in the spool the EPCIS delivery has not yet done with.");
    x.sample("qm900_epcis_pending_events", static_cast<double>(e.pending));
  }

  // A sample left out says "not known": a rate of a reader that does not
  // answer, the last read of one never read.
  struct PerReader {
    const char* name;
    const char* type;
    const char* help;
    double (*value)(const ReaderStatus&);
    bool (*known)(const ReaderStatus&) = nullptr;
  };
  static const PerReader per_reader[] = {
      {"qm900_reader_online", "gauge", "1 while the reader answers.",
       [](const ReaderStatus& r) { return r.reported && r.online ? 1.0 : 0.0; }},
      {"qm900_reader_state_since_timestamp_seconds", "gauge",
       "When the reader last went online or offline, seconds since 1970 (none before its watch reported).",
       [](const ReaderStatus& r) { return seconds(r.since_us); },
       [](const ReaderStatus& r) { return r.since_us != 0; }},
      {"qm900_reader_offline_total", "counter",
       "Times the reader went offline since its watch started (a flap shorter than a scrape counts).",
       [](const ReaderStatus& r) { return static_cast<double>(r.went_offline); }},
      {"qm900_reads_total", "counter", "Tag reads by the reader's watch.",
       [](const ReaderStatus& r) { return static_cast<double>(r.reads); }},
      {"qm900_rounds_total", "counter", "Inventory rounds by the reader's watch.",
       [](const ReaderStatus& r) { return static_cast<double>(r.rounds); }},
      {"qm900_failed_rounds_total", "counter", "Inventory rounds that failed.",
       [](const ReaderStatus& r) { return static_cast<double>(r.failed_rounds); }},
      {"qm900_reader_last_read_timestamp_seconds", "gauge",
       "When the reader last read a tag, seconds since 1970 (none before its first read).",
       [](const ReaderStatus& r) { return seconds(r.last_read_us); },
       [](const ReaderStatus& r) { return r.last_read_us != 0; }},
      {"qm900_reader_reads_per_second", "gauge",
       "Reads per second over the watch's last period (none while the reader is offline).",
       [](const ReaderStatus& r) { return r.reads_per_s; }, is_online},
      {"qm900_reader_rounds_per_second", "gauge",
       "Rounds per second over the watch's last period (none while the reader is offline).",
       [](const ReaderStatus& r) { return r.rounds_per_s; }, is_online},
      {"qm900_reader_tags_present", "gauge", "Tags in the reader's field now.",
       [](const ReaderStatus& r) { return static_cast<double>(r.tags_present); }},
      {"qm900_reader_events_total", "counter", "Events of the reader spooled for publication since start.",
       [](const ReaderStatus& r) { return static_cast<double>(r.events); }},
  };
  x.family("qm900_reader_info", "gauge",
           "A configured reader, its device, and who answered there last: address, firmware and the "
           "device the URI reached (\"\" not known yet) (always 1).");
  for (const ReaderStatus& r : st.readers)
    x.sample("qm900_reader_info",
             reader_label(r) + ",device=\"" + prometheus_label(r.device) + "\",address=\"" +
                 (r.address >= 0 ? std::to_string(r.address) : "") + "\",firmware=\"" +
                 prometheus_label(r.firmware) + "\",resolved_device=\"" +
                 prometheus_label(r.resolved_device) + "\"",
             1);
  for (const PerReader& m : per_reader) {
    x.family(m.name, m.type, m.help);
    for (const ReaderStatus& r : st.readers)
      if (!m.known || m.known(r)) x.sample(m.name, reader_label(r), m.value(r));
  }

  x.family("qm900_http_live_clients", "gauge", "Live feeds of the status page open now.");
  x.sample("qm900_http_live_clients", http.live_clients);
  x.family("qm900_http_live_dropped_total", "counter",
           "Events skipped for live feeds that could not keep up.");
  x.sample("qm900_http_live_dropped_total", static_cast<double>(http.live_dropped));
  x.family("qm900_http_live_refused_total", "counter", "Live feeds refused because the limit was reached.");
  x.sample("qm900_http_live_refused_total", static_cast<double>(http.live_refused));
  x.family("qm900_http_unauthorized_total", "counter", "Requests refused for a missing or wrong token.");
  x.sample("qm900_http_unauthorized_total", static_cast<double>(http.unauthorized));
  x.family("qm900_http_connections", "gauge",
           "Connections to the status page open now, live feeds included.");
  x.sample("qm900_http_connections", http.connections);
  x.family("qm900_http_connections_max", "gauge", "Connections beyond this are turned away.");
  x.sample("qm900_http_connections_max", http.connections_max);
  x.family("qm900_http_connections_refused_total", "counter",
           "Connections turned away, or pushed out while still sending their request, at the limit.");
  x.sample("qm900_http_connections_refused_total", static_cast<double>(http.connections_refused));
  x.family("qm900_http_requests_rejected_total", "counter",
           "Requests refused as malformed, too large or too slow (400, 408, 414, 431).");
  x.sample("qm900_http_requests_rejected_total", static_cast<double>(http.requests_rejected));
  return x.take();
}

}  // namespace qm900::gateway
