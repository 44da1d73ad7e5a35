// The gateway's configuration: every setting read, every mistake reported
// with its line, secrets taken from files or the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "source/device_uri.h"
#include "temp_dir.h"

namespace qm900::gateway {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  ConfigResult parse(const std::string& text) {
    return parse_config(text, dir_ + "/gateway.toml", check_device_uri, [this](const std::string& n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }

  test::TempDir tmp_{"config"};
  std::string dir_ = tmp_.path();
  std::map<std::string, std::string> env_;
};

const char* kMinimal = R"(site = "dock-1"
[mqtt]
url = "tcp://127.0.0.1:1883"
[[reader]]
name = "door-a"
device = "com:3"
)";

TEST_F(ConfigTest, ReadsEverySetting) {
  write("mqtt.pw", "s3cret\n");
  env_["CREDENTIALS_DIRECTORY"] = dir_;
  const std::string ca = write("ca.pem", "x", 0644);
  const ConfigResult r = parse(R"(site = "dock-1"
[mqtt]
url = "mqtts://broker.example:8884"
client_id = "gw-1"
user = "gateway"
password_file = "mqtt.pw"
keepalive_s = 20
reconnect_max_s = 5
inflight = 8
spool = "spool"
spool_limit = "2MiB"
memory_limit = 1048576
sync_ms = 0
topic_layout = "per-kind"
present_ms = 250
present_limit = 50
[mqtt.tls]
ca_file = ")" + ca + R"("
[[reader]]
name = "door-a"
device = "serial:/dev/ttyUSB0?baud=115200"
depart_after_ms = 2500
interval_ms = 20
seen_ms = 10000
stats_ms = 60000
addresses = [1, 2]
filter = "e200"
filter_mask = "FFF0"
min_level = 40
offline_hold_ms = 60000
depart_on_stop = true
[[reader]]
name = "shelf.3_b"
device = "hid:"
[http]
listen = "127.0.0.2:8901"
max_connections = 32
[homeassistant]
discovery = true
prefix = "ha/site-1"
)");
  ASSERT_TRUE(r.ok()) << r.errors[0].line << ": " << r.errors[0].text;
  EXPECT_TRUE(r.warnings.empty());
  const GatewayConfig& c = r.config;
  EXPECT_EQ(c.site, "dock-1");
  EXPECT_EQ(c.mqtt.host, "broker.example");
  EXPECT_EQ(c.mqtt.port, 8884);
  EXPECT_TRUE(c.mqtt.tls);
  EXPECT_EQ(c.mqtt.tls_files.ca_file, ca);
  EXPECT_EQ(c.mqtt.client_id, "gw-1");
  EXPECT_EQ(c.mqtt.user, "gateway");
  EXPECT_EQ(c.mqtt.password, "s3cret");
  EXPECT_EQ(c.mqtt.keepalive_s, 20);
  EXPECT_EQ(c.mqtt.reconnect_max_s, 5u);
  EXPECT_EQ(c.mqtt.inflight, 8u);
  EXPECT_EQ(c.mqtt.spool, dir_ + "/spool");
  EXPECT_EQ(c.mqtt.spool_limit, 2u << 20);
  EXPECT_EQ(c.mqtt.memory_limit, 1u << 20);
  EXPECT_EQ(c.mqtt.sync_ms, 0u);
  EXPECT_EQ(c.mqtt.topic_layout, TopicLayout::per_kind);
  EXPECT_EQ(c.mqtt.present_ms, 250u);
  EXPECT_EQ(c.mqtt.present_limit, 50u);
  EXPECT_TRUE(c.homeassistant.discovery);
  EXPECT_EQ(c.homeassistant.prefix, "ha/site-1");
  ASSERT_EQ(c.readers.size(), 2u);
  const ReaderConfig& a = c.readers[0];
  EXPECT_EQ(a.device, "serial:/dev/ttyUSB0?baud=115200");
  EXPECT_EQ(a.depart_after_ms, 2500u);
  EXPECT_EQ(a.interval_ms, 20u);
  EXPECT_EQ(a.seen_ms, 10000u);
  EXPECT_EQ(a.stats_ms, 60000u);
  EXPECT_EQ(a.addresses, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(a.filter, (std::vector<uint8_t>{0xE2, 0x00}));
  EXPECT_EQ(a.filter_mask, (std::vector<uint8_t>{0xFF, 0xF0}));
  EXPECT_EQ(a.min_level, 40);
  EXPECT_EQ(a.offline_hold_ms, 60000u);
  EXPECT_TRUE(a.depart_on_stop);
  EXPECT_EQ(a.line, 19);
  EXPECT_EQ(c.readers[1].depart_after_ms, 3000u);  // default
  EXPECT_EQ(c.readers[1].interval_ms, 50u);        // the engine's own default
  EXPECT_EQ(c.readers[1].offline_hold_ms, 300000u);
  EXPECT_FALSE(c.readers[1].depart_on_stop);
  EXPECT_EQ(c.log_level, "");
  EXPECT_TRUE(c.http.enabled);
  EXPECT_EQ(c.http.host, "127.0.0.2");
  EXPECT_EQ(c.http.port, 8901);
  EXPECT_EQ(c.http.max_connections, 32u);
}

TEST_F(ConfigTest, UrlsListTheNodesOfACluster) {
  const ConfigResult r = parse(
      "site = \"s\"\n[mqtt]\nurls = [\"mqtts://a:8884\", \"ssl://b\", \"mqtts://[::1]\"]\n"
      "[[reader]]\nname = \"r\"\ndevice = \"serial:/dev/ttyS0\"\n");
  ASSERT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors[0].text);
  const MqttConfig& m = r.config.mqtt;
  ASSERT_EQ(m.nodes.size(), 3u);
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.nodes[0].host + ":" + std::to_string(m.nodes[0].port), "a:8884");
  EXPECT_EQ(m.nodes[1].host + ":" + std::to_string(m.nodes[1].port), "b:8883");
  EXPECT_EQ(m.nodes[2].host + ":" + std::to_string(m.nodes[2].port), "::1:8883");
  EXPECT_EQ(m.url, "mqtts://a:8884");  // the first node, for what names one broker
  // One url is a cluster of one node.
  EXPECT_EQ(parse(kMinimal).config.mqtt.nodes.size(), 1u);
}

TEST_F(ConfigTest, DefaultsFillTheRest) {
  const ConfigResult r = parse(kMinimal);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config.mqtt.port, 1883);
  EXPECT_FALSE(r.config.mqtt.tls);
  EXPECT_EQ(r.config.mqtt.spool, "/var/lib/qm900-gateway");
  EXPECT_EQ(r.config.mqtt.memory_limit, 16u << 20);
  EXPECT_EQ(r.config.mqtt.client_id.rfind("qm900-dock-1@", 0), 0u);
  EXPECT_TRUE(r.config.mqtt.password.empty());
  EXPECT_FALSE(r.config.http.enabled);
  EXPECT_EQ(r.config.mqtt.topic_layout, TopicLayout::single);
  EXPECT_EQ(r.config.mqtt.present_ms, 1000u);
  EXPECT_EQ(r.config.mqtt.present_limit, 1000u);
  EXPECT_FALSE(r.config.homeassistant.discovery);
  EXPECT_EQ(r.config.homeassistant.prefix, "homeassistant");
}

// filter takes the qm900 tool's --filter forms: half bytes, HEX/MASK; and
// filter_mask apart, as before.
TEST_F(ConfigTest, FilterTakesTheToolsForms) {
  const struct {
    std::string lines;
    std::vector<uint8_t> prefix, mask;
  } cases[] = {
      {"filter = \"E2\"\n", {0xE2}, {0xFF}},
      {"filter = \"E2801\"\n", {0xE2, 0x80, 0x10}, {0xFF, 0xFF, 0xF0}},
      {"filter = \"3000/F0FF\"\n", {0x30, 0x00}, {0xF0, 0xFF}},
      {"filter = \"e200\"\nfilter_mask = \"FFF0\"\n", {0xE2, 0x00}, {0xFF, 0xF0}},
      {"filter = \"E28\"\nfilter_mask = \"F0F\"\n", {0xE2, 0x80}, {0xF0, 0xF0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const ConfigResult ok = parse("log_level = \"debug\"\n" + std::string(kMinimal) + c.lines);
    ASSERT_TRUE(ok.ok()) << ok.errors[0].text;
    EXPECT_EQ(ok.config.log_level, "debug");
    EXPECT_EQ(ok.config.readers.at(0).filter, c.prefix);
    EXPECT_EQ(ok.config.readers.at(0).filter_mask, c.mask);
  }
}

// Each mistake is reported on the line where it is written (0: the file as
// a whole) with a message that names the setting.
TEST_F(ConfigTest, MistakesNameTheirLine) {
  const std::string reader = "[[reader]]\nname = \"a\"\ndevice = \"com:1\"\n";
  const std::string reader2 = "[[reader]]\nname = \"b\"\ndevice = \"com:2\"\n";
  const std::string head = "site = \"s\"\n[mqtt]\nurl = \"tcp://h\"\n";  // 3 lines
  struct Case {
    std::string text;
    int line;
    std::string fragment;
  };
  const Case cases[] = {
      {head + "[[reader]]\nname = \"a\"\ndevice = \n", 6, "expected"},  // TOML syntax
      {"site = \"s\"\nsurprise = 1\n[mqtt]\nurl = \"tcp://h\"\n" + reader, 2, "unknown key 'surprise'"},
      {head + "qos = 2\n" + reader, 4, "unknown key 'qos' in [mqtt]"},
      {head + reader + "depart_after = 10\n", 7, "unknown key 'depart_after' in [[reader]]"},
      {head + "[[reader]]\ndevice = \"com:1\"\n", 4, "needs a name"},
      {head + "[[reader]]\nname = \"a\"\n", 4, "needs a device"},
      {head + reader + reader, 8, "'a' is already used on line 5"},
      {head + "[[reader]]\nname = \"a/b\"\ndevice = \"com:1\"\n", 5, "name 'a/b'"},
      {head + "[[reader]]\nname = \"#\"\ndevice = \"com:1\"\n", 5, "name '#'"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"tty:3\"\n", 6, "device 'tty:3': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"com:0\"\n", 6, "device 'com:0': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"com:999\"\n", 6,
       "device 'com:999': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"com:3?baud=1234\"\n", 6,
       "device 'com:3?baud=1234': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"com:3?speed=9600\"\n", 6,
       "device 'com:3?speed=9600': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"serial:ttyUSB0\"\n", 6,
       "device 'serial:ttyUSB0': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"hid:?x=1\"\n", 6,
       "device 'hid:?x=1': the URI is malformed"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"com:3\\u0000x\"\n", 6, "the URI is malformed"},
      // A network reader's refusal says what is wrong with it.
      {head + "[[reader]]\nname = \"a\"\ndevice = \"tcp://10.0.0.7:4001?baud=9600\"\n", 6,
       "the device server's port settings are fixed on the server"},
      {head + "[[reader]]\nname = \"a\"\ndevice = \"rfc2217://10.0.0.7\"\n", 6, "no port: write HOST:PORT"},
      {head + reader + "depart_after_ms = \"3000\"\n", 7, "depart_after_ms must be an integer"},
      {head + reader + "min_level = 300\n", 7, "min_level must be between -1 and 255"},
      {head + reader + "addresses = [1, 256]\n", 7, "addresses must be a list"},
      {head + reader + "filter = \"E2Z0\"\n", 7, "filter 'E2Z0': the prefix is not hex digits"},
      {head + reader + "filter = \"E200\"\nfilter_mask = \"FF\"\n", 8,
       "as many hex digits as the prefix (4)"},
      {head + reader + "filter = \"E2801/FF\"\n", 7, "as many hex digits as the prefix (5)"},
      {head + reader + "filter = \"E2/\"\n", 7, "the mask after '/' is empty"},
      {head + reader + "filter = \"E2/FF\"\nfilter_mask = \"FF\"\n", 8, "already has its mask"},
      {head + reader + "filter_mask = \"FF\"\n", 7, "filter_mask without a filter"},
      {head + reader + "filter = \"" + std::string(125, 'E') + "\"\n", 7, "1 to 124 hex digits"},
      {head + reader + "offline_hold_ms = -1\n", 7, "offline_hold_ms must be between 0 and 86400000"},
      {head + reader + "depart_on_stop = 1\n", 7, "depart_on_stop must be true or false"},
      {"log_level = \"loud\"\n" + head + reader, 1, "log_level 'loud'"},
      {"site = \"s\"\n[mqtt]\nurl = \"http://h\"\n" + reader, 3, "unknown url scheme 'http'"},
      {"site = \"s\"\n[mqtt]\nurl = \"tcp://h:70000\"\n" + reader, 3, "port must be a number"},
      {"site = \"s\"\n[mqtt]\nurl = \"tcp://u:p@h\"\n" + reader, 3, "no credentials in the url"},
      {"site = \"s\"\n[mqtt]\n" + reader, 2, "[mqtt] needs url"},
      {head + "urls = [\"tcp://b\"]\n" + reader, 4, "both url and urls"},
      {head + "protocol = 6\n" + reader, 4, "protocol must be 5 or \"3.1.1\""},
      {head + "protocol = \"3.1\"\n" + reader, 4, "protocol must be 5 or \"3.1.1\""},
      {head + "message_expiry_s = 60\n" + reader, 2, "need protocol = 5"},
      {"site = \"s\"\n[mqtt]\nurls = []\n" + reader, 3, "urls must be a list of 1 to 16"},
      {"site = \"s\"\n[mqtt]\nurls = \"tcp://a\"\n" + reader, 3, "urls must be a list"},
      {"site = \"s\"\n[mqtt]\nurls = [\"tcp://a\", \"ssl://b\"]\n" + reader, 3,
       "urls[1]: mixes tls and plain nodes"},
      {"site = \"s\"\n[mqtt]\nurls = [\"tcp://a\", \"mqtt://a:1883\"]\n" + reader, 3,
       "urls[1]: names the same node twice"},
      {"site = \"s\"\n[mqtt]\nurls = [\"tcp://a\", 5]\n" + reader, 3, "urls[1]: must be a string"},
      {"site = \"s\"\n[mqtt]\nurls = [\"tcp://a\", \"tcp://u:p@b\"]\n" + reader, 3,
       "urls[1]: no credentials in the url"},
      {head + "[[reader]]\nname = \"gateway\"\ndevice = \"serial:/dev/ttyS0\"\n", 5, "is the gateway's own"},
      {head + "spool_limit = \"1KiB\"\n" + reader, 4, "spool_limit must be a size"},
      {head + "spool_limit = \"8 bananas\"\n" + reader, 4, "spool_limit must be a size"},
      // A product that does not fit in 64 bits is refused, not wrapped (to 1 GiB here).
      {head + "spool_limit = \"17179869185GiB\"\n" + reader, 4, "spool_limit must be a size"},
      {head + "spool_limit = \"99999999999999999999999\"\n" + reader, 4, "spool_limit must be a size"},
      {head + "memory_limit = \"17179869185GiB\"\n" + reader, 4, "memory_limit must be a size"},
      {head + "memory_limit = \"64KiB\"\n" + reader, 4, "memory_limit must be a size from 256KiB"},
      {head + "sync_ms = 9223372036854775807\n" + reader, 4, "sync_ms must be between 0 and 60000"},
      {head + reader + "seen_ms = 4294967297\n", 7, "seen_ms must be between 0 and 86400000"},
      {head + "user = \"u\"\npassword = \"p\"\npassword_file = \"f\"\n" + reader, 6,
       "both password and password_file"},
      {head + "password = \"p\"\n" + reader, 2, "a password needs a user"},
      {head + "user = \"u\"\npassword_file = \"/nonexistent/pw\"\n" + reader, 5,
       "password_file /nonexistent/pw"},
      {"site = \"s\"\n[mqtt]\nurl = \"ssl://h\"\n[mqtt.tls]\nca_file = \"/nonexistent/ca\"\n" + reader, 5,
       "ca_file /nonexistent/ca"},
      {head + "[mqtt.tls]\nciphers = \"x\"\n" + reader, 5, "unknown key 'ciphers' in [mqtt.tls]"},
      {head + reader + "[http]\nlisten = \"8900\"\n", 8, "listen '8900': must be HOST:PORT"},
      {head + reader + "[http]\nlisten = \"127.0.0.1:65536\"\n", 8, "port must be a number 0..65535"},
      {head + reader + "[http]\nlisten = \"127.0.0.1:\"\n", 8, "port must be a number"},
      {head + reader + "[http]\nlisten = \"300.0.0.1:80\"\n", 8, "'300.0.0.1' is not an IPv4 address"},
      {head + reader + "[http]\nlisten = \"::1:8900\"\n", 8, "goes in brackets"},
      {head + reader + "[http]\nlisten = \"[::g]:8900\"\n", 8, "'::g' is not an IPv6 address"},
      {head + reader + "[http]\nlisten = \"my host:80\"\n", 8, "neither an address nor a host name"},
      {head + reader + "[http]\nlisten = \":8900\"\n", 8, "neither an address nor a host name"},
      {head + reader + "[http]\nport = 8900\n", 8, "unknown key 'port' in [http]"},
      {head + reader + "[http]\nmax_connections = 1000\n", 8, "max_connections must be between 16 and 512"},
      {head + reader + "[http]\ntoken_file = \"/nonexistent/token\"\n", 8, "token_file /nonexistent/token"},
      {head + "topic_layout = \"per-reader\"\n" + reader, 4, "topic_layout 'per-reader' must be"},
      {head + "present_ms = 10\n" + reader, 4, "present_ms must be between 100 and 3600000"},
      {head + "present_limit = 0\n" + reader, 4, "present_limit must be between 1 and 10000"},
      {head + reader + "[homeassistant]\ndiscovery = \"yes\"\n", 8, "discovery must be true or false"},
      {head + reader + "[homeassistant]\nprefix = \"ha/#\"\n", 8, "prefix 'ha/#'"},
      {head + reader + "[homeassistant]\nprefix = \"/ha\"\n", 8, "prefix '/ha'"},
      {head + reader + "[homeassistant]\nprefix = \"ha//x\"\n", 8, "prefix 'ha//x'"},
      {head + reader + "[homeassistant]\nnode_id = \"x\"\n", 8, "unknown key 'node_id' in [homeassistant]"},
      {"homeassistant = true\n" + head + reader, 1, "homeassistant must be a table"},
      {"read_point = \"dock 1\"\n" + head + reader, 1, "read_point 'dock 1' must be a URI"},
      {head + reader + "biz_step = \"recieving\"\n", 7, "biz_step 'recieving' must be a CBV business step"},
      {head + reader + "disposition = \"receiving\"\n", 7,
       "disposition 'receiving' must be a CBV disposition"},
      {head + reader + "[[portal]]\nname = \"a\"\nouter = \"a\"\ninner = \"b\"\n", 8,
       "'a' is already used on line 5"},
      {head + reader + "[[portal]]\nname = \"door\"\nouter = \"a\"\ninner = \"b\"\n", 10,
       "inner 'b' is no [[reader]]"},
      {head + reader + "[[portal]]\nname = \"door\"\nouter = \"a\"\ninner = \"a\"\n", 10,
       "'a' is a side of portal 'door'"},
      {head + reader + "[[portal]]\nname = \"door\"\nouter = \"a\"\n", 7, "needs inner"},
      {head + reader + reader2 + "[[portal]]\nname = \"door\"\nouter = \"a\"\ninner = \"b\"\nwindow_ms = 0\n",
       14, "window_ms must be between 1 and 600000"},
      {head + reader + reader2 +
           "[[portal]]\nname = \"door\"\nouter = \"a\"\ninner = \"b\"\nbiz_step_in = \"in\"\n",
       14, "biz_step_in 'in' must be a CBV business step"},
      {head + reader + "[epcis]\n", 7, "[epcis] needs a capture_url"},
      {head + reader + "[epcis]\ncapture_url = \"ftp://h/\"\n", 8, "capture_url 'ftp://h/': not an http"},
      {head + reader + "[epcis]\ncapture_url = \"https://u:p@h/\"\n", 8, "user information"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\nevents = [\"seen\"]\n", 9,
       "events must be a list of"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\ntime_zone_offset = \"+15:00\"\n", 9,
       "time_zone_offset '+15:00'"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\ntoken_file = \"/nonexistent/t\"\n", 9,
       "token_file /nonexistent/t"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\nca_file = \"/nonexistent/ca\"\n", 9,
       "ca_file /nonexistent/ca"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\nbatch_events = 0\n", 9,
       "batch_events must be between 1"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\ndead_letter_limit = \"1KiB\"\n", 9,
       "dead_letter_limit '1KiB'"},
      {head + reader + "[epcis]\ncapture_url = \"https://h/\"\ntoken = \"x\"\n", 9,
       "unknown key 'token' in [epcis]"},
      {"[mqtt]\nurl = \"tcp://h\"\n" + reader, 0, "site is missing"},
      {"site = \"s\"\n" + reader, 0, "[mqtt] is missing"},
      {head, 0, "no [[reader]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigResult r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errors[0].line, c.line) << r.errors[0].text;
    EXPECT_NE(r.errors[0].text.find(c.fragment), std::string::npos) << r.errors[0].text;
  }
}

// Where events happen: the top level's settings under every reader's and
// portal's own, a portal's by direction over its own; [epcis] as written.
TEST_F(ConfigTest, PlacesPortalsAndEpcis) {
  write("epcis.token", "0123456789abcdef0123\n");
  const ConfigResult r = parse(R"(site = "dock-1"
read_point = "urn:epc:id:sgln:0614141.00777.0"
biz_step = "arriving"
[mqtt]
url = "tcp://127.0.0.1:1883"
[[reader]]
name = "out-a"
device = "com:3"
[[reader]]
name = "in-a"
device = "com:4"
read_point = "urn:epc:id:sgln:0614141.00777.1"
biz_location = "urn:epc:id:sgln:0614141.00888.0"
disposition = "https://ref.gs1.org/cbv/Disp-in_progress"
[[portal]]
name = "door-a"
outer = "out-a"
inner = "in-a"
window_ms = 1500
unknown = true
biz_location = "urn:epc:id:sgln:0614141.00888.0"
biz_step_in = "receiving"
biz_step_out = "shipping"
disposition_out = "in_transit"
[epcis]
events = ["pass", "depart"]
include_raw = false
time_zone_offset = "+01:00"
capture_url = "https://epcis.example.com/api"
token_file = "epcis.token"
batch_events = 50
batch_ms = 200
dead_letter_limit = "1MiB"
)");
  ASSERT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors[0].text);
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0].text;
  const GatewayConfig& c = r.config;
  ASSERT_EQ(c.readers.size(), 2u);
  EXPECT_EQ(c.readers[0].location, (Location{"urn:epc:id:sgln:0614141.00777.0", "", "arriving", ""}));
  EXPECT_EQ(c.readers[1].location,
            (Location{"urn:epc:id:sgln:0614141.00777.1", "urn:epc:id:sgln:0614141.00888.0", "arriving",
                      "https://ref.gs1.org/cbv/Disp-in_progress"}));
  ASSERT_EQ(c.portals.size(), 1u);
  const PortalConfig& p = c.portals[0];
  EXPECT_EQ(p.name, "door-a");
  EXPECT_EQ(p.outer, "out-a");
  EXPECT_EQ(p.inner, "in-a");
  EXPECT_EQ(p.window_ms, 1500u);
  EXPECT_TRUE(p.unknown);
  const Location door{"urn:epc:id:sgln:0614141.00777.0", "urn:epc:id:sgln:0614141.00888.0", "arriving", ""};
  EXPECT_EQ(p.location, door);
  EXPECT_EQ(p.in, (Location{door.read_point, door.biz_location, "receiving", ""}));
  EXPECT_EQ(p.out, (Location{door.read_point, door.biz_location, "shipping", "in_transit"}));
  const EpcisConfig& e = c.epcis;
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.arrive);
  EXPECT_TRUE(e.depart);
  EXPECT_TRUE(e.pass);
  EXPECT_FALSE(e.include_raw);
  EXPECT_EQ(e.time_zone_offset, "+01:00");
  EXPECT_EQ(e.token, "0123456789abcdef0123");
  EXPECT_EQ(e.batch_events, 50u);
  EXPECT_EQ(e.batch_ms, 200u);
  EXPECT_EQ(e.dead_letter_limit, 1u << 20);

  // Without [epcis] nothing is delivered; plain http is for this machine
  // only, elsewhere with a warning that says why.
  EXPECT_FALSE(parse(kMinimal).config.epcis.enabled);
  const std::string with = std::string(kMinimal) + "[epcis]\ncapture_url = ";
  EXPECT_TRUE(parse(with + "\"http://127.0.0.1:8090\"\n").warnings.empty());
  const ConfigResult plain = parse(with + "\"http://epcis.example.com\"\n");
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain.warnings.size(), 1u);
  EXPECT_NE(plain.warnings[0].text.find("travel unencrypted"), std::string::npos) << plain.warnings[0].text;
}

TEST_F(ConfigTest, TlsNeedsATlsUrlAndPairedCertificate) {
  const std::string cert = write("c.pem", "x", 0644);
  const std::string key = write("k.pem", "x", 0644);
  ConfigResult r = parse(std::string("site = \"s\"\n[mqtt]\nurl = \"tcp://h\"\n[mqtt.tls]\nca_file = \"") +
                         cert + "\"\n[[reader]]\nname = \"a\"\ndevice = \"hid:\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.errors[0].text.find("not ssl://"), std::string::npos);

  r = parse(std::string("site = \"s\"\n[mqtt]\nurl = \"ssl://h\"\n[mqtt.tls]\ncert_file = \"") + cert +
            "\"\n[[reader]]\nname = \"a\"\ndevice = \"hid:\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.errors[0].text.find("cert_file and key_file go together"), std::string::npos);

  // A private key others may read is used, with a warning.
  r = parse(std::string("site = \"s\"\n[mqtt]\nurl = \"ssl://h\"\n[mqtt.tls]\ncert_file = \"") + cert +
            "\"\nkey_file = \"" + key + "\"\n[[reader]]\nname = \"a\"\ndevice = \"hid:\"\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].text.find("readable by other users"), std::string::npos);
}

// Where the password comes from, and what is said about it. The secret
// itself never appears in a message.
TEST_F(ConfigTest, PasswordSources) {
  const std::string head = "site = \"s\"\n[mqtt]\nurl = \"tcp://h\"\nuser = \"u\"\n";
  const std::string reader = "[[reader]]\nname = \"a\"\ndevice = \"hid:\"\n";

  // In the clear: accepted, with a warning on its line.
  ConfigResult r = parse(head + "password = \"in-clear\"\n" + reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config.mqtt.password, "in-clear");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].line, 5);
  EXPECT_NE(r.warnings[0].text.find("in the clear"), std::string::npos);
  EXPECT_EQ(r.warnings[0].text.find("in-clear\""), std::string::npos);

  // From a file relative to the configuration; the line end is not part of it.
  write("pw", "from-file\r\n");
  r = parse(head + "password_file = \"pw\"\n" + reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config.mqtt.password, "from-file");
  EXPECT_TRUE(r.warnings.empty());

  // A file others may read works, with a warning.
  write("pw-open", "open\n", 0644);
  r = parse(head + "password_file = \"pw-open\"\n" + reader);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].text.find("chmod 600"), std::string::npos);

  // An empty or multi-line file is refused.
  write("pw-empty", "\n");
  EXPECT_FALSE(parse(head + "password_file = \"pw-empty\"\n" + reader).ok());
  write("pw-two", "a\nb\n");
  EXPECT_FALSE(parse(head + "password_file = \"pw-two\"\n" + reader).ok());

  // Nothing in the file: the environment.
  env_["QM900_MQTT_PASSWORD"] = "from-env";
  env_["QM900_MQTT_USER"] = "env-user";
  r = parse("site = \"s\"\n[mqtt]\nurl = \"tcp://h\"\n" + reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config.mqtt.user, "env-user");
  EXPECT_EQ(r.config.mqtt.password, "from-env");
}

TEST(HttpListen, AddressesAndPorts) {
  struct Case {
    const char* listen;
    const char* host;
    int port;
    bool loopback;
  };
  const Case good[] = {
      {"127.0.0.1:8900", "127.0.0.1", 8900, true},
      {"127.1.2.3:0", "127.1.2.3", 0, true},
      {"[::1]:8900", "::1", 8900, true},
      {"localhost:80", "localhost", 80, true},
      {"0.0.0.0:8900", "0.0.0.0", 8900, false},
      {"[::]:8900", "::", 8900, false},
      {"gateway.dock-1.example:443", "gateway.dock-1.example", 443, false},
      {"10.0.0.7:65535", "10.0.0.7", 65535, false},
  };
  for (const Case& c : good) {
    HttpConfig h;
    EXPECT_EQ(parse_listen(c.listen, h.host, h.port), "") << c.listen;
    EXPECT_EQ(h.host, c.host) << c.listen;
    EXPECT_EQ(h.port, c.port) << c.listen;
    EXPECT_EQ(h.loopback(), c.loopback) << c.listen;
    EXPECT_EQ(h.listen(), c.listen);
  }
}

// The token guards the site's feed: it is read only from a private file of
// the gateway's own user, and it never appears in a message.
TEST_F(ConfigTest, HttpTokenFile) {
  const std::string head = std::string(kMinimal) + "[http]\n";  // [http] is line 7
  const std::string secret = "0123456789abcdef-not-for-logs";
  write("token", secret + "\n");
  ConfigResult r = parse(head + "token_file = \"token\"\n");
  ASSERT_TRUE(r.ok()) << r.errors[0].text;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.config.http.token, secret);
  EXPECT_EQ(r.config.http.token_file, dir_ + "/token");
  EXPECT_EQ(r.config.http.listen(), "127.0.0.1:8900");  // the default

  // Relative to $CREDENTIALS_DIRECTORY when systemd gives one; the
  // directory keeps it private, whatever its mode bits say (systemd may
  // grant the service's user through an ACL, which shows as group bits).
  const std::string creds = dir_ + "/creds";
  ::mkdir(creds.c_str(), 0700);
  write("creds/web", "fedcba9876543210fedcba\n", 0440);
  env_["CREDENTIALS_DIRECTORY"] = creds;
  r = parse(head + "token_file = \"web\"\n");
  ASSERT_TRUE(r.ok()) << r.errors[0].text;
  EXPECT_EQ(r.config.http.token, "fedcba9876543210fedcba");
  EXPECT_EQ(r.config.http.token_file, creds + "/web");
  env_.clear();

  struct Bad {
    const char* content;
    mode_t mode;
    const char* fragment;
  };
  const Bad bad[] = {
      {"0123456789abcdef\n", 0640, "chmod 600"},
      {"0123456789abcdef\n", 0604, "chmod 600"},
      {"0123456789abcdef\n", 0620, "chmod 600"},
      {"\n", 0600, "16 to 1024 characters"},
      {"short\n", 0600, "16 to 1024 characters"},
      {"0123456789abcdef\nsecond line\n", 0600, "on one line"},
      {"0123456789 abcdef\n", 0600, "without spaces"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.content);
    write("bad-token", b.content, b.mode);
    r = parse(head + "token_file = \"bad-token\"\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errors[0].line, 8);
    EXPECT_NE(r.errors[0].text.find(b.fragment), std::string::npos) << r.errors[0].text;
    EXPECT_EQ(r.errors[0].text.find("0123456789abcdef"), std::string::npos) << "the token is in the message";
    EXPECT_TRUE(r.config.http.token.empty());
  }
  ::mkdir((dir_ + "/a-dir").c_str(), 0700);
  r = parse(head + "token_file = \"a-dir\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.errors[0].text.find("not a regular file"), std::string::npos);
}

TEST_F(ConfigTest, HttpTokenFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  const std::string path = write("token", "0123456789abcdef0123\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const ConfigResult r = parse(std::string(kMinimal) + "[http]\ntoken_file = \"token\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.errors[0].text.find("belongs to another user (uid 65534)"), std::string::npos)
      << r.errors[0].text;
}

// Beyond loopback without a token the page is open to whoever reaches it:
// allowed, with a warning on the [http] line.
TEST_F(ConfigTest, HttpOpenToTheNetworkWarns) {
  ConfigResult r = parse(std::string(kMinimal) + "[http]\nlisten = \"0.0.0.0:8900\"\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].line, 7);
  EXPECT_NE(r.warnings[0].text.find("no token_file"), std::string::npos);
  r = parse(std::string(kMinimal) + "[http]\nlisten = \"[::1]:0\"\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.config.http.port, 0);
}

TEST(BrokerUrl, HostsAndPorts) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
  };
  const Case good[] = {
      {"tcp://127.0.0.1:1883", "127.0.0.1", 1883, false},
      {"mqtt://broker", "broker", 1883, false},
      {"ssl://broker", "broker", 8883, true},
      {"mqtts://broker:9000/", "broker", 9000, true},
      {"tcp://[::1]:1884", "::1", 1884, false},
  };
  for (const Case& c : good) {
    MqttConfig m;
    EXPECT_EQ(parse_broker_url(c.url, m), "") << c.url;
    EXPECT_EQ(m.host, c.host) << c.url;
    EXPECT_EQ(m.port, c.port) << c.url;
    EXPECT_EQ(m.tls, c.tls) << c.url;
  }
  for (const char* bad : {"127.0.0.1:1883", "tcp://", "tcp://h:", "tcp://h:0", "tcp://h/x", "tcp://[::1",
                          "tcp://h h", "ws://h"}) {
    MqttConfig m;
    EXPECT_NE(parse_broker_url(bad, m), "") << bad;
  }
}

TEST_F(ConfigTest, FileThatCannotBeReadIsAnError) {
  const ConfigResult r = load_config_file(dir_ + "/missing.toml", check_device_uri);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(format_message(dir_ + "/missing.toml", r.errors[0]),
            dir_ + "/missing.toml: cannot read the file: No such file or directory");
}

}  // namespace
}  // namespace qm900::gateway
