// The gateway's TOML configuration: what it reads, the defaults, and the
// checks that name the offending line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.h"
#include "sink/mqtt_config.h"
#include "web/http_config.h"

namespace qm900::gateway {

struct ReaderConfig {
  std::string name;
  std::string device;  // handle URI
  uint32_t depart_after_ms = 3000;
  uint32_t interval_ms = 50;  // pause after a pass over the field (the engine's default)
  uint32_t seen_ms = 0;       // 0: no seen events published
  uint32_t stats_ms = 0;      // 0: no stats events published
  std::vector<int32_t> addresses;
  std::vector<uint8_t> filter;
  std::vector<uint8_t> filter_mask;
  std::string filter_text;  // as written ("E2801", "3000/F0FF"), for messages
  int min_level = -1;
  uint32_t offline_hold_ms = 300000;  // an outage holds the field this long; 0 not at all
  bool depart_on_stop = false;        // a stop departs the tags (reason stop) instead of keeping them
  // Where its events happen: its own settings over the top level's.
  Location location;
  int line = 0;  // of its [[reader]] header

  // Same watch: every setting the watch runs with (depart_on_stop and
  // where it was written aside).
  bool same_watch(const ReaderConfig& o) const;
};

// What differs from `before` to `after`, for the reload's log line:
// "device com:1 -> com:2, depart_after_ms 600 -> 800"; "" when nothing.
std::string describe_changes(const ReaderConfig& before, const ReaderConfig& after);

// [[portal]]: the two readers of one door. Its passes are events of their
// own, on qm900/<site>/<name>/events like a reader's.
struct PortalConfig {
  std::string name;
  std::string outer;  // reader names
  std::string inner;
  uint32_t window_ms = 2000;
  bool unknown = false;  // a tag seen on one side only: a pass of direction unknown
  // Its own settings over the top level's; biz_step_in/_out and
  // disposition_in/_out over biz_step and disposition by direction.
  Location location;
  Location in;
  Location out;
  int line = 0;
};

// [epcis]: ObjectEvents from the spool, to a capture server and/or MQTT.
struct EpcisConfig {
  bool enabled = false;
  bool arrive = true;  // events = ["arrive", "pass"]: which become ObjectEvents
  bool depart = false;
  bool pass = true;
  bool include_raw = true;
  std::string time_zone_offset;  // "" the gateway's local zone
  std::string capture_url;       // "": none
  std::string token_file;
  std::string token;  // the secret itself: never logged or written anywhere
  std::string ca_file;
  uint32_t batch_events = 100;
  uint32_t batch_ms = 1000;
  uint32_t timeout_ms = 30000;
  uint32_t retry_max_ms = 30000;
  bool mqtt = false;  // each document also on qm900/<site>/epcis
  uint64_t dead_letter_limit = 16ull << 20;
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
  Location location;  // the top level's read_point ...: every reader's and portal's default
  std::vector<ReaderConfig> readers;
  std::vector<PortalConfig> portals;
  EpcisConfig epcis;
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
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

using DeviceCheck = std::function<std::string(const std::string& uri)>;

ConfigResult load_config_file(const std::string& path, const DeviceCheck& check_device,
                              const EnvLookup& env = process_env);
// `path` names the text in messages; relative paths in it resolve against
// its directory.
ConfigResult parse_config(std::string_view text, const std::string& path, const DeviceCheck& check_device,
                          const EnvLookup& env = process_env);

// A business step or disposition as EPCIS takes it: a CBV 2.0 word
// ("receiving") or a URI.
bool valid_cbv(std::string_view value, bool disposition);
// An absolute URI (scheme ":" and no space), as read points and business
// locations are.
bool valid_uri(std::string_view value);

// Whether a reload changes what only a restart takes.
bool same_portals(const std::vector<PortalConfig>& a, const std::vector<PortalConfig>& b);
bool same_epcis(const EpcisConfig& a, const EpcisConfig& b);

// "PATH:LINE: text", or "PATH: text" for the file as a whole.
std::string format_message(const std::string& path, const ConfigMessage& message);

// "tcp://host:port" and friends into host, port and TLS; empty when fine.
std::string parse_broker_url(const std::string& url, MqttConfig& out);

// [http] listen: HOST:PORT with HOST an IPv4 address, [IPv6] or a host name,
// PORT 0..65535; empty when fine, else what is wrong.
std::string parse_listen(const std::string& text, std::string& host, int& port);

}  // namespace qm900::gateway
