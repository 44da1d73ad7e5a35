// JSON and Prometheus text of the gateway's status (see status_render.h).
#include "status_render.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "event_json.h"

namespace qm900::gateway {

namespace {

using ojson = nlohmann::ordered_json;

ojson time_or_null(int64_t us)
{
    return us ? ojson(iso_time_ms(us)) : ojson(nullptr);
}

ojson text_or_null(const std::string &s)
{
    return s.empty() ? ojson(nullptr) : ojson(s);
}

const char *reader_state(const ReaderStatus &r)
{
    if (!r.reported)
        return "starting";
    return r.online ? "online" : "offline";
}

// A sample value: integers as integers, others in the shortest form that
// reads back the same; the format's own spellings for the special values.
std::string number(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[40];
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.15g", v);
        if (std::strtod(buf, nullptr) != v)
            std::snprintf(buf, sizeof buf, "%.17g", v);
    }
    return buf;
}

class Exposition {
public:
    // HELP and TYPE once per family, before its samples.
    void family(const char *name, const char *type, const char *help)
    {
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
    void sample(const char *name, double value) { out_ += std::string(name) + ' ' + number(value) + '\n'; }
    void sample(const char *name, const std::string &labels, double value)
    {
        out_ += std::string(name) + '{' + labels + "} " + number(value) + '\n';
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

std::string reader_label(const ReaderStatus &r)
{
    return "reader=\"" + prometheus_label(r.name) + "\"";
}

} // namespace

std::string prometheus_label(std::string_view value)
{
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

std::string api_status_json(const GatewayStatus &st, const HttpStats &http, int64_t now_us)
{
    ojson j;
    j["site"] = st.site;
    j["instance"] = st.instance;
    j["version"] = QM900_GATEWAY_VERSION;
    j["time"] = iso_time_ms(now_us);
    j["started"] = iso_time_ms(st.started_us);
    j["broker"] = {{"url", st.broker.url},
                   {"connected", st.broker.connected},
                   {"since", time_or_null(st.broker.since_us)},
                   {"error", text_or_null(st.broker.last_error)},
                   {"published", st.broker.published}};
    j["spool"] = {{"events", st.spool.pending},
                  {"bytes", st.spool.bytes},
                  {"limit", st.spool.limit},
                  {"dropped", st.spool.dropped},
                  {"lost", st.spool.lost},
                  {"disk_full", st.spool.disk_full},
                  {"at_risk", st.spool.at_risk},
                  {"memory_bytes", st.spool.memory_bytes},
                  {"memory_limit", st.spool.memory_limit}};
    ojson readers = ojson::array();
    for (const ReaderStatus &r : st.readers) {
        ojson o;
        o["name"] = r.name;
        o["device"] = r.device;
        o["state"] = reader_state(r);
        o["online"] = r.reported && r.online;
        o["since"] = time_or_null(r.since_us);
        o["error"] = text_or_null(r.error);
        o["rounds_per_s"] = r.rounds_per_s;
        o["reads_per_s"] = r.reads_per_s;
        o["rounds"] = r.rounds;
        o["reads"] = r.reads;
        o["failed_rounds"] = r.failed_rounds;
        o["tags_present"] = r.tags_present;
        o["events"] = r.events;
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

std::string metrics_text(const GatewayStatus &st, const HttpStats &http)
{
    Exposition x;
    x.family("qm900_gateway_info", "gauge", "The gateway: site, instance and version (always 1).");
    x.sample("qm900_gateway_info",
             "site=\"" + prometheus_label(st.site) + "\",instance=\"" + prometheus_label(st.instance) +
                 "\",version=\"" + prometheus_label(QM900_GATEWAY_VERSION) + "\"",
             1);
    x.family("qm900_gateway_start_time_seconds", "gauge", "When the gateway started, seconds since 1970.");
    x.sample("qm900_gateway_start_time_seconds", static_cast<double>(st.started_us / 1000) / 1000.0);

    x.family("qm900_broker_connected", "gauge", "1 while the gateway is connected to its MQTT broker.");
    x.sample("qm900_broker_connected", st.broker.connected ? 1 : 0);
    x.family("qm900_events_published_total", "counter",
             "Events the broker acknowledged since the gateway started.");
    x.sample("qm900_events_published_total", static_cast<double>(st.broker.published));

    x.family("qm900_spool_events", "gauge", "Events in the spool waiting for the broker's acknowledgement.");
    x.sample("qm900_spool_events", static_cast<double>(st.spool.pending));
    x.family("qm900_spool_bytes", "gauge", "Size of the spool on disk.");
    x.sample("qm900_spool_bytes", static_cast<double>(st.spool.bytes));
    x.family("qm900_spool_limit_bytes", "gauge", "Largest size of the spool; beyond it the oldest events go.");
    x.sample("qm900_spool_limit_bytes", static_cast<double>(st.spool.limit));
    x.family("qm900_spool_dropped_total", "counter",
             "Oldest events dropped since start because the spool was full.");
    x.sample("qm900_spool_dropped_total", static_cast<double>(st.spool.dropped));
    x.family("qm900_spool_lost_total", "counter", "Events since start that could not be kept at all.");
    x.sample("qm900_spool_lost_total", static_cast<double>(st.spool.lost));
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

    struct PerReader {
        const char *name;
        const char *type;
        const char *help;
        double (*value)(const ReaderStatus &);
    };
    static const PerReader per_reader[] = {
        {"qm900_reader_online", "gauge", "1 while the reader answers.",
         [](const ReaderStatus &r) { return r.reported && r.online ? 1.0 : 0.0; }},
        {"qm900_reader_state_since_seconds", "gauge",
         "When the reader last went online or offline, seconds since 1970 (0: not yet).",
         [](const ReaderStatus &r) { return static_cast<double>(r.since_us / 1000) / 1000.0; }},
        {"qm900_reads_total", "counter", "Tag reads by the reader's watch.",
         [](const ReaderStatus &r) { return static_cast<double>(r.reads); }},
        {"qm900_rounds_total", "counter", "Inventory rounds by the reader's watch.",
         [](const ReaderStatus &r) { return static_cast<double>(r.rounds); }},
        {"qm900_failed_rounds_total", "counter", "Inventory rounds that failed.",
         [](const ReaderStatus &r) { return static_cast<double>(r.failed_rounds); }},
        {"qm900_reader_reads_per_second", "gauge", "Reads per second over the watch's last period.",
         [](const ReaderStatus &r) { return r.reads_per_s; }},
        {"qm900_reader_rounds_per_second", "gauge", "Rounds per second over the watch's last period.",
         [](const ReaderStatus &r) { return r.rounds_per_s; }},
        {"qm900_reader_tags_present", "gauge", "Tags in the reader's field now.",
         [](const ReaderStatus &r) { return static_cast<double>(r.tags_present); }},
        {"qm900_reader_events_total", "counter", "Events of the reader spooled for publication since start.",
         [](const ReaderStatus &r) { return static_cast<double>(r.events); }},
    };
    x.family("qm900_reader_info", "gauge", "A configured reader and its device (always 1).");
    for (const ReaderStatus &r : st.readers)
        x.sample("qm900_reader_info", reader_label(r) + ",device=\"" + prometheus_label(r.device) + "\"", 1);
    for (const PerReader &m : per_reader) {
        x.family(m.name, m.type, m.help);
        for (const ReaderStatus &r : st.readers)
            x.sample(m.name, reader_label(r), m.value(r));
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
    x.family("qm900_http_connections", "gauge", "Connections to the status page open now, live feeds included.");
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

} // namespace qm900::gateway
