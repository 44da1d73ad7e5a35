// The gateway's TOML configuration: what it reads, the defaults, and the
// checks that name the offending line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm900::gateway {

struct TlsFiles {
    std::string ca_file;
    std::string ca_path;
    std::string cert_file;
    std::string key_file;
};

// Where events go: qm900/S/R/events for every kind (single), or
// qm900/S/R/events/<arrive|depart|seen|stats|reader> (per-kind).
enum class TopicLayout { single, per_kind };

struct MqttConfig {
    std::string url;  // as written
    std::string host;
    int port = 1883;
    bool tls = false;
    TlsFiles tls_files;
    std::string client_id;
    std::string user;
    std::string password;  // the secret itself: never logged or written anywhere
    int keepalive_s = 30;
    unsigned reconnect_max_s = 10;
    unsigned inflight = 32;  // QoS 1 messages on their way at once
    std::string spool;       // directory of the spool and the watch state
    uint64_t spool_limit = 64ull << 20;
    uint64_t memory_limit = 16ull << 20;  // events held in memory while the disk takes none
    uint32_t sync_ms = 1000;  // 0: every event reaches the disk before the next
    TopicLayout topic_layout = TopicLayout::single;
    uint32_t present_ms = 1000;     // qm900/S/R/present at most this often
    uint32_t present_limit = 1000;  // tags listed in one present message
};

struct ReaderConfig {
    std::string name;
    std::string device;  // handle URI
    uint32_t depart_after_ms = 3000;
    uint32_t interval_ms = 50;  // pause after a pass over the field (the engine's default)
    uint32_t seen_ms = 0;   // 0: no seen events published
    uint32_t stats_ms = 0;  // 0: no stats events published
    std::vector<int32_t> addresses;
    std::vector<uint8_t> filter;
    std::vector<uint8_t> filter_mask;
    std::string filter_text;  // as written ("E2801", "3000/F0FF"), for messages
    int min_level = -1;
    uint32_t offline_hold_ms = 300000;  // an outage holds the field this long; 0 not at all
    bool depart_on_stop = false;        // a stop departs the tags (reason stop) instead of keeping them
    int line = 0;  // of its [[reader]] header

    // Same watch: every setting the watch runs with (depart_on_stop and
    // where it was written aside).
    bool same_watch(const ReaderConfig &o) const;
};

// What differs from `before` to `after`, for the reload's log line:
// "device com:1 -> com:2, depart_after_ms 600 -> 800"; "" when nothing.
std::string describe_changes(const ReaderConfig &before, const ReaderConfig &after);

// [http]: the read-only status page, its JSON and its metrics.
struct HttpConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";  // as written; an IPv6 address without its brackets
    int port = 8900;                  // 0: any free port (the bound one is logged)
    std::string token_file;
    std::string token;  // the secret itself: never logged or written anywhere
    unsigned max_connections = 64;  // at once; the rest of the process's descriptors stay free

    std::string listen() const;  // "HOST:PORT", "[::1]:PORT"
    bool loopback() const;       // host is 127.0.0.0/8, ::1 or localhost
    bool same_listener(const HttpConfig &o) const
    {
        return enabled == o.enabled && host == o.host && port == o.port && max_connections == o.max_connections;
    }
};

// [homeassistant]: MQTT discovery configs for Home Assistant.
struct HomeAssistantConfig {
    bool discovery = false;
    std::string prefix = "homeassistant";  // its discovery_prefix
};

struct GatewayConfig {
    std::string path;  // the file it came from
    std::string site;
    std::string log_level;  // as written; "" not set (--log-level, else info)
    MqttConfig mqtt;
    std::vector<ReaderConfig> readers;
    HttpConfig http;
    HomeAssistantConfig homeassistant;
};

struct ConfigMessage {
    int line = 0;  // 0: the file as a whole
    std::string text;
};

struct ConfigResult {
    GatewayConfig config;
    std::vector<ConfigMessage> errors;  // any: the configuration is not used
    std::vector<ConfigMessage> warnings;
    bool ok() const { return errors.empty(); }
};

// What the configuration may take from outside the file: QM900_MQTT_USER,
// QM900_MQTT_PASSWORD, CREDENTIALS_DIRECTORY (systemd's LoadCredential=).
using EnvLookup = std::function<std::optional<std::string>(const std::string &name)>;
std::optional<std::string> process_env(const std::string &name);

using DeviceCheck = std::function<std::string(const std::string &uri)>;

ConfigResult load_config_file(const std::string &path, const DeviceCheck &check_device,
                              const EnvLookup &env = process_env);
// `path` names the text in messages; relative paths in it resolve against
// its directory.
ConfigResult parse_config(std::string_view text, const std::string &path,
                          const DeviceCheck &check_device, const EnvLookup &env = process_env);

// "PATH:LINE: text", or "PATH: text" for the file as a whole.
std::string format_message(const std::string &path, const ConfigMessage &message);

// "tcp://host:port" and friends into host, port and TLS; empty when fine.
std::string parse_broker_url(const std::string &url, MqttConfig &out);

// [http] listen: HOST:PORT with HOST an IPv4 address, [IPv6] or a host name,
// PORT 0..65535; empty when fine, else what is wrong.
std::string parse_listen(const std::string &text, std::string &host, int &port);

// A topic prefix of one or more levels of A-Z a-z 0-9 _ - split by '/'
// (no wildcard, no empty level), at most 100 characters.
bool valid_topic_prefix(std::string_view prefix);

// A site or reader name: 1 to 64 of A-Z a-z 0-9 . _ - (it is a topic level).
bool valid_name(std::string_view name);

} // namespace qm900::gateway
