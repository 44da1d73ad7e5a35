// Reads the TOML configuration with toml++ and checks every value, so that a
// mistake is reported with its line before anything starts. Secrets are read
// here (password file, environment) and never echoed in a message.
#include "config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "epc_filter.h"
#include "model/event.h"
#include "sink/epcis.h"
#include "sink/http_client.h"
#include "sink/topics.h"

namespace qm900::gateway {

// Turns configuration text into a GatewayConfig plus lists of errors and warnings.
// load_config_file reads the file and passes its text to parse_config, which walks the top level
// and hands each table to the read_ function for that section. Those functions take values through
// a Reader, which notes the keys asked for and adds messages to the shared ConfigResult, so
// parsing goes on after a bad value and one run can report several mistakes. Order matters: site
// and location come before the sections that use them, readers before portals, and unknown_keys
// last in each table. The comparison helpers near the top tell two parsed configurations apart.
std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable that is set but empty comes back as an empty string, not as nullopt. Callers that
  // need a real value, such as those asking for CREDENTIALS_DIRECTORY, test for empty as well.
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
// CBV 2.0's business steps and dispositions, the bare words EPCIS takes
// besides URIs.
const std::set<std::string, std::less<>> kBizSteps = {"accepting",
                                                      "arriving",
                                                      "assembling",
                                                      "collecting",
                                                      "commissioning",
                                                      "consigning",
                                                      "creating_class_instance",
                                                      "cycle_counting",
                                                      "decommissioning",
                                                      "departing",
                                                      "destroying",
                                                      "disassembling",
                                                      "dispensing",
                                                      "encoding",
                                                      "entering_exiting",
                                                      "holding",
                                                      "inspecting",
                                                      "installing",
                                                      "killing",
                                                      "loading",
                                                      "other",
                                                      "packing",
                                                      "picking",
                                                      "receiving",
                                                      "removing",
                                                      "repackaging",
                                                      "repairing",
                                                      "replacing",
                                                      "reserving",
                                                      "retail_selling",
                                                      "sampling",
                                                      "sensor_reporting",
                                                      "shipping",
                                                      "staging_outbound",
                                                      "stock_taking",
                                                      "stocking",
                                                      "storing",
                                                      "transporting",
                                                      "unloading",
                                                      "unpacking",
                                                      "void_shipping"};
const std::set<std::string, std::less<>> kDispositions = {"active",
                                                          "available",
                                                          "completeness_inferred",
                                                          "completeness_verified",
                                                          "conformant",
                                                          "container_closed",
                                                          "container_open",
                                                          "damaged",
                                                          "destroyed",
                                                          "dispensed",
                                                          "disposed",
                                                          "encoded",
                                                          "expired",
                                                          "in_progress",
                                                          "in_transit",
                                                          "inactive",
                                                          "mismatch_instance",
                                                          "mismatch_class",
                                                          "mismatch_quantity",
                                                          "needs_replacement",
                                                          "no_pedigree_match",
                                                          "non_conformant",
                                                          "non_sellable_other",
                                                          "partially_dispensed",
                                                          "recalled",
                                                          "reserved",
                                                          "retail_sold",
                                                          "returned",
                                                          "sellable_accessible",
                                                          "sellable_not_accessible",
                                                          "stolen",
                                                          "unavailable",
                                                          "unknown"};
}  // namespace

// Checks the form only: a scheme up to the first colon, something after it, at most 1024 bytes,
// and none of the characters refused below. In "urn:epc:id:sgln:0614141.00777.0" the first colon
// is at index 3, so "urn" is the scheme and the later colons are ordinary content.
bool valid_uri(std::string_view v) {
  const size_t colon = v.find(':');
  // Refuses text without a colon, an empty scheme (":x") and an empty remainder ("urn:"). Since
  // colon is above 0 after this line, v[0] below exists.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size() || v.size() > 1024) return false;
  // The cast matters: std::isalpha is undefined for a negative char, which a byte from 0x80 up is
  // where char is signed.
  if (!std::isalpha(static_cast<unsigned char>(v[0]))) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(v[i])) && v[i] != '+' && v[i] != '-' && v[i] != '.')
      return false;
  // Compared as unsigned, bytes from 0x80 up are not taken for control characters, so non-ASCII
  // UTF-8 passes.
  for (char c : v)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return false;
  return true;
}

// The flag chooses the one list that applies, so "receiving" is accepted as a business step but
// refused as a disposition: it is not in that list and has no colon to make it a URI.
bool valid_cbv(std::string_view v, bool disposition) {
  const auto& words = disposition ? kDispositions : kBizSteps;
  // The sets use std::less<>, which lets count take the string_view directly without building a
  // std::string.
  if (words.count(v)) return true;
  // A URI, but not a word of the list misspelt ("recieving" is no URI anyway).
  return valid_uri(v);
}

// Order counts: the same portals listed in another order compare as different, and so do lists of
// unequal length. The line number is not compared, so a portal that only moved within the file
// stays the same.
bool same_portals(const std::vector<PortalConfig>& a, const std::vector<PortalConfig>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PortalConfig& x, const PortalConfig& y) {
    return x.name == y.name && x.outer == y.outer && x.inner == y.inner && x.window_ms == y.window_ms &&
           x.unknown == y.unknown && x.location == y.location && x.in == y.in && x.out == y.out;
  });
}

// The token's text is compared besides its path, so new content in the same token file counts as a
// change. A field added to EpcisConfig must be added here too, or a change to it goes unnoticed.
bool same_epcis(const EpcisConfig& a, const EpcisConfig& b) {
  return a.enabled == b.enabled && a.arrive == b.arrive && a.depart == b.depart && a.pass == b.pass &&
         a.include_raw == b.include_raw && a.time_zone_offset == b.time_zone_offset &&
         a.capture_url == b.capture_url && a.token_file == b.token_file && a.token == b.token &&
         a.ca_file == b.ca_file && a.batch_events == b.batch_events && a.batch_ms == b.batch_ms &&
         a.timeout_ms == b.timeout_ms && a.retry_max_ms == b.retry_max_ms && a.mqtt == b.mqtt &&
         a.dead_letter_limit == b.dead_letter_limit;
}

// The filter is compared as parsed bytes and mask, not as the text in the file. depart_on_stop,
// location and line are left out, so readers that differ only in those still count as the same
// watch.
bool ReaderConfig::same_watch(const ReaderConfig& o) const {
  return name == o.name && device == o.device && depart_after_ms == o.depart_after_ms &&
         interval_ms == o.interval_ms && seen_ms == o.seen_ms && stats_ms == o.stats_ms &&
         addresses == o.addresses && filter == o.filter && filter_mask == o.filter_mask &&
         min_level == o.min_level && offline_hold_ms == o.offline_hold_ms;
}

// Builds one line such as "interval_ms 0 -> 50, addresses 0 -> 0,1" from the settings that differ,
// and returns an empty string when none of the listed ones do. The name and the location are not
// among them.
std::string describe_changes(const ReaderConfig& before, const ReaderConfig& after) {
  std::string out;
  // Both values arrive as text, and equal ones add nothing. An empty value is written as (none),
  // so a filter that was added reads "filter (none) -> E200".
  auto note = [&out](const char* key, const std::string& from, const std::string& to) {
    if (from == to) return;
    out += (out.empty() ? "" : ", ") + std::string(key) + " " + (from.empty() ? "(none)" : from) + " -> " +
           (to.empty() ? "(none)" : to);
  };
  // Joins with a bare comma, while separate changes are joined with a comma and a space, so a list
  // stays readable as one value. The order of the addresses counts as a difference.
  auto list = [](const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
  };
  auto filter = [](const ReaderConfig& r) { return r.filter.empty() ? std::string() : r.filter_text; };
  note("device", before.device, after.device);
  note("depart_after_ms", std::to_string(before.depart_after_ms), std::to_string(after.depart_after_ms));
  note("interval_ms", std::to_string(before.interval_ms), std::to_string(after.interval_ms));
  note("seen_ms", std::to_string(before.seen_ms), std::to_string(after.seen_ms));
  note("stats_ms", std::to_string(before.stats_ms), std::to_string(after.stats_ms));
  note("addresses", list(before.addresses), list(after.addresses));
  note("filter", filter(before), filter(after));
  note("min_level", std::to_string(before.min_level), std::to_string(after.min_level));
  note("offline_hold_ms", std::to_string(before.offline_hold_ms), std::to_string(after.offline_hold_ms));
  note("depart_on_stop", before.depart_on_stop ? "true" : "false", after.depart_on_stop ? "true" : "false");
  return out;
}

std::string format_message(const std::string& path, const ConfigMessage& m) {
  if (m.line > 0) return path + ":" + std::to_string(m.line) + ": " + m.text;
  return path + ": " + m.text;
}

std::string parse_broker_url(const std::string& url, MqttConfig& out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return "url must look like tcp://HOST:PORT (or mqtt://, ssl://, mqtts://)";
  const std::string scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  if (scheme == "tcp" || scheme == "mqtt") {
    out.tls = false;
    out.port = 1883;
  } else if (scheme == "ssl" || scheme == "mqtts") {
    out.tls = true;
    out.port = 8883;
  } else {
    return "unknown url scheme '" + scheme + "' (tcp://, mqtt://, ssl:// or mqtts://)";
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The message leaves the url out on purpose of content: what stands before the @ may be a
  // password. Testing this before host and port are split also keeps such text out of both.
  if (rest.find('@') != std::string::npos) return "no credentials in the url: use user and password_file";
  if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos)
    return "the url names a broker only: no path or query";
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {  // [IPv6]:port
    // For "[::1]:8883" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port starts at index 6. The brackets are not part of the stored host.
    const size_t close = rest.find(']');
    if (close == std::string::npos) return "unclosed [ in the url's host";
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "expected :PORT after the url's ]";
      port = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return "empty port in the url";
  }
  if (host.empty()) return "the url names no host";
  // The unsigned comparison refuses spaces and control characters but lets bytes from 0x80 up
  // through.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return "spaces or control characters in the url's host";
  if (!port.empty()) {
    // At most five digits reach atoi, so the largest value is 99999 and cannot overflow an int.
    // The range test after it then refuses 0 and 65536 to 99999.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return "the url's port must be a number 1..65535";
    const int p = std::atoi(port.c_str());
    if (p < 1 || p > 65535) return "the url's port must be a number 1..65535";
    out.port = p;
  }
  out.url = url;
  out.host = host;
  return {};
}

// Returns an empty string or the reason, and writes host and port only at the very end, so on
// failure the caller keeps the values it had. The host is stored without brackets.
std::string parse_listen(const std::string& text, std::string& host, int& port) {
  std::string h;
  std::string p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // Also refuses "[::1]" with no port: there close + 1 equals the size, and testing that first
    // keeps the index that follows inside the text.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return "must be [IPv6]:PORT, HOST:PORT or IPv4:PORT (127.0.0.1:8900)";
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return "'" + h + "' is not an IPv6 address";
  } else {
    // Splitting at the last colon leaves any others in h. "::1:8900" gives h "::1", which is then
    // refused with the advice to use brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "must be HOST:PORT (127.0.0.1:8900)";
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string::npos) return "an IPv6 address goes in brackets ([::1]:8900)";
    in_addr a4{};
    // Text made only of digits and dots is meant as an IPv4 address and must parse as one. Without
    // this split "1.2.3" would pass the host name test below, since its characters are all allowed
    // there.
    const bool numeric = !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric && ::inet_pton(AF_INET, h.c_str(), &a4) != 1) return "'" + h + "' is not an IPv4 address";
    if (!numeric) {
      // A host name: labels of letters, digits and '-', split by dots.
      bool ok = !h.empty() && h.size() <= 253 && h.front() != '.' && h.back() != '.' &&
                h.find("..") == std::string::npos;
      // Spelled-out ranges do not depend on the locale as std::isalnum does. An empty host, as in
      // ":8900", has already made ok false, so an address to listen on must be written out.
      for (char c : h)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.');
      if (!ok) return "'" + h + "' is neither an address nor a host name";
    }
  }
  // The length limit keeps atoi within range here too. Port 0 is allowed, unlike in a broker url.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(p.c_str()) > 65535)
    return "the port must be a number 0..65535 (0: any free port)";
  host = h;
  port = std::atoi(p.c_str());
  return {};
}

namespace {

// The limits of spool_limit in bytes. read_mqtt passes the same range as hand-written text, "64KiB
// to 1024GiB" (1 << 40 bytes are 1024 GiB), so a change here needs that text changed as well.
constexpr uint64_t kMinSpool = 64ull << 10;
constexpr uint64_t kMaxSpool = 1ull << 40;
// Events held in memory while the disk takes none: at least a few of the
// largest records (64 KiB each).
constexpr uint64_t kMinMemory = 256ull << 10;
// The upper bound of memory_limit; its text in read_mqtt, "256KiB to 64GiB", has to follow this
// value and kMinMemory.
constexpr uint64_t kMaxMemory = 64ull << 30;
// Nodes of one broker cluster: more than any cluster runs, few enough that a
// round over all of them stays short.
constexpr size_t kMaxBrokerNodes = 16;

// toml++ counts lines from 1, which leaves 0 free for messages that belong to no line.
int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Gives the directory that relative names in the file are resolved against: "/etc/gw.toml" gives
// "/etc", "/gw.toml" gives "/", and a bare "gw.toml" gives ".", the working directory.
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An empty path stays empty rather than becoming the base directory, so a later test for empty
// still recognises a setting without a value.
std::string resolve(const std::string& base, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

// Collects errors and warnings with their lines while values are taken out
// of one table; keys nobody took are reported as unknown at the end.
class Reader {
 public:
  // Keeps references to the table and the result, so both must outlive the Reader. In parse_config
  // they are locals that live until it returns.
  Reader(const toml::table& table, std::string where, ConfigResult& result)
      : table_(table), where_(std::move(where)), result_(result) {}

  void error(int line, std::string text) { result_.errors.push_back({line, std::move(text)}); }
  void warn(int line, std::string text) { result_.warnings.push_back({line, std::move(text)}); }

  // Marks the key as known even when it is absent, and returns null in that case. Taking a key
  // twice is harmless, and callers do so to get the line for an error after reading the value.
  const toml::node* take(const char* key) {
    taken_.insert(key);
    return table_.get(key);
  }

  // Gives nullopt both for an absent key and for a value of the wrong type, but notes an error
  // only for the second. A caller that requires the key therefore checks take again and says
  // "needs" only when that is null, which avoids two messages for one mistake.
  std::optional<std::string> string(const char* key) {
    const toml::node* n = take(key);
    if (!n) return std::nullopt;
    if (const auto* s = n->as_string()) return s->get();
    error(line_of(*n), key_name(key) + " must be a string");
    return std::nullopt;
  }

  // An integer in [lo, hi]; nullopt when absent or wrong (then an error is noted).
  std::optional<int64_t> integer(const char* key, int64_t lo, int64_t hi) {
    const toml::node* n = take(key);
    if (!n) return std::nullopt;
    // Only a TOML integer counts: 5.0 and "5" are refused, not converted.
    const auto* i = n->as_integer();
    if (!i) {
      error(line_of(*n), key_name(key) + " must be an integer");
      return std::nullopt;
    }
    const int64_t v = i->get();
    // Both ends are allowed. Callers cast the result to narrower types, and it is this test that
    // makes those casts lossless, so lo and hi must fit the field's type.
    if (v < lo || v > hi) {
      error(line_of(*n),
            key_name(key) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
      return std::nullopt;
    }
    return v;
  }

  // Call this after the last take on the table: a key read later would be reported as unknown. It
  // looks at this table's own keys only; a nested table is checked by the Reader made for it.
  void unknown_keys() {
    for (auto&& [key, value] : table_) {
      (void)value;
      if (!taken_.count(std::string(key.str())))
        error(static_cast<int>(key.source().begin.line),
              "unknown key '" + std::string(key.str()) + "' in " + where_);
    }
  }

  // Gives "[mqtt] inflight" inside a section but plain "site" at the top. The text compared here
  // must stay the same as the one parse_config passes for the top level.
  std::string key_name(const char* key) const {
    return where_ == "the top level" ? std::string(key) : where_ + " " + key;
  }

  int line() const { return line_of(table_); }

  // The new Reader starts with its own empty set of taken keys but writes to the same result, so
  // messages from nested tables end up in one list.
  Reader child(const toml::table& table, std::string where) const {
    return Reader(table, std::move(where), result_);
  }

 private:
  const toml::table& table_;
  std::string where_;
  ConfigResult& result_;
  std::set<std::string> taken_;
};

// "64MiB", "1 GiB", "65536": digits and a binary unit, refused when the
// product does not fit (17179869185GiB is no 1 GiB).
std::optional<uint64_t> parse_size(const std::string& text) {
  size_t digits = 0;
  uint64_t n = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const uint64_t d = static_cast<uint64_t>(text[digits] - '0');
    // Tests before multiplying: n * 10 + d fits in 64 bits exactly when n is at most (UINT64_MAX -
    // d) / 10. Checking afterwards would see a wrapped number.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  // Spaces between number and unit are dropped, so "1 GiB" leaves "GiB". The lookup is exact, so
  // "64MB" and "64mib" are refused, and a leading space fails earlier because no digit was found.
  std::string unit = text.substr(digits);
  while (!unit.empty() && unit.front() == ' ') unit.erase(unit.begin());
  static const std::map<std::string, uint64_t> units = {
      {"", 1}, {"B", 1}, {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
  const auto it = units.find(unit);
  if (it == units.end() || n > UINT64_MAX / it->second) return std::nullopt;
  return n * it->second;
}

// A size key of [mqtt]: an integer of bytes or a string with a unit, within [lo, hi].
void read_size(Reader& r, const char* key, uint64_t lo, uint64_t hi, const char* range, uint64_t& out) {
  // An absent key keeps the value already in out, and so does a refused one. Zero and negative
  // integers leave bytes unset and end in the same error as unreadable text, which also keeps a
  // negative number from being cast to a huge size.
  const toml::node* n = r.take(key);
  if (!n) return;
  std::optional<uint64_t> bytes;
  if (const auto* i = n->as_integer(); i && i->get() > 0)
    bytes = static_cast<uint64_t>(i->get());
  else if (const auto* s = n->as_string())
    bytes = parse_size(s->get());
  if (!bytes || *bytes < lo || *bytes > hi)
    r.error(line_of(*n),
            r.key_name(key) + " must be a size from " + range + " (bytes, or a string like \"64MiB\")");
  else
    out = *bytes;
}

// A file the gateway must read: exists, is a regular file, is readable.
std::string check_readable(const std::string& path) {
  // Returns an empty string when all is well. stat follows symbolic links, so a link to a regular
  // file is accepted; the type test catches directories, which access alone would let through.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return std::string(std::strerror(errno));
  return {};
}

// Looks for the read bit of the group or of others: mode 0640 gives true, 0600 gives false. A file
// that cannot be examined gives false, so a missing file brings no extra warning about its
// permissions.
bool others_may_read(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Takes the Reader by value, since it belongs to this table alone and is finished once
// unknown_keys has run.
void read_tls(Reader r, MqttConfig& m, const std::string& base) {
  auto file = [&](const char* key, std::string& out, bool directory) {
    auto v = r.string(key);
    if (!v) return;
    // The path is stored before it is checked. A cert_file that does not exist thus still counts
    // as given, and the pair test below does not add a second, misleading error.
    out = resolve(base, *v);
    const int line = line_of(*r.take(key));
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0 || ::access(out.c_str(), R_OK) != 0)
      r.error(line, std::string("[mqtt.tls] ") + key + " " + out + ": " + std::strerror(errno));
    else if (directory != S_ISDIR(st.st_mode))
      r.error(line, std::string("[mqtt.tls] ") + key + " " + out +
                        (directory ? " is not a directory" : " is not a regular file"));
  };
  file("ca_file", m.tls_files.ca_file, false);
  file("ca_path", m.tls_files.ca_path, true);
  file("cert_file", m.tls_files.cert_file, false);
  file("key_file", m.tls_files.key_file, false);
  // Comparing the two empty() results is true when exactly one of the files is named. Neither and
  // both are fine.
  if (m.tls_files.cert_file.empty() != m.tls_files.key_file.empty())
    r.error(r.line(), "[mqtt.tls] cert_file and key_file go together");
  if (!m.tls_files.key_file.empty() && others_may_read(m.tls_files.key_file))
    r.warn(r.line(),
           "[mqtt.tls] key_file " + m.tls_files.key_file + " is readable by other users (chmod 600)");
  r.unknown_keys();
}

// The order of the steps counts: the url settles m.tls before the TLS files are judged against it,
// and protocol is read before the expiry values that depend on it. cfg.site must already be set,
// because the default client id contains it.
void read_mqtt(Reader& r, GatewayConfig& cfg, const std::string& base, const EnvLookup& env,
               const std::string& path) {
  MqttConfig& m = cfg.mqtt;
  const toml::node* urls = r.take("urls");
  // Taking url here also marks it as known, so a file with both keys gets this one error and not
  // an additional one about an unknown key.
  if (urls && r.take("url")) {
    r.error(line_of(*urls), "[mqtt] has both url and urls: keep one");
  } else if (urls) {
    // The nodes of a cluster: all of one scheme, since the TLS settings
    // are the client's and go with it from node to node.
    const auto* arr = urls->as_array();
    if (!arr || arr->empty() || arr->size() > kMaxBrokerNodes)
      r.error(line_of(*urls),
              "[mqtt] urls must be a list of 1 to " + std::to_string(kMaxBrokerNodes) + " broker urls");
    for (size_t i = 0; arr && arr->size() <= kMaxBrokerNodes && i < arr->size(); ++i) {
      const toml::node& e = *arr->get(i);
      const auto* text = e.as_string();
      // Each url is parsed into a scratch config, because parse_broker_url changes tls and port
      // even when it fails. m is touched only once the node has been accepted.
      MqttConfig one;
      std::string why = text ? parse_broker_url(text->get(), one) : "must be a string";
      if (why.empty() && i > 0 && one.tls != m.tls)
        why = "mixes tls and plain nodes: every node takes the same [mqtt.tls]";
      if (why.empty() && std::any_of(m.nodes.begin(), m.nodes.end(), [&](const BrokerNode& n) {
            return n.host == one.host && n.port == one.port;
          }))
        why = "names the same node twice";
      if (!why.empty()) {
        r.error(line_of(e), "[mqtt] urls[" + std::to_string(i) + "]: " + why);
        continue;
      }
      // The first accepted node also fills the single url, host, port and tls fields, so they are
      // set for a list just as for a lone url.
      if (m.nodes.empty()) {
        m.url = one.url;
        m.host = one.host;
        m.port = one.port;
        m.tls = one.tls;
      }
      m.nodes.push_back(BrokerNode{one.url, one.host, one.port});
    }
  } else if (auto url = r.string("url")) {
    // A lone url becomes a list of one node, so code that walks m.nodes need not know which key
    // was used.
    if (std::string why = parse_broker_url(*url, m); !why.empty())
      r.error(line_of(*r.take("url")), why);
    else
      m.nodes.push_back(BrokerNode{m.url, m.host, m.port});
  } else if (!r.take("url")) {
    // Reached only when url is absent; a url of the wrong type got its error from string().
    r.error(r.line(), "[mqtt] needs url (tcp://HOST:PORT) or urls (a list of a cluster's nodes)");
  }
  if (auto id = r.string("client_id")) {
    // Size is counted in bytes, so a non-ASCII letter takes more than one of the 200. Only control
    // characters are refused; bytes from 0x80 up pass.
    const bool bad = id->empty() || id->size() > 200 || std::any_of(id->begin(), id->end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                     });
    if (bad)
      r.error(line_of(*r.take("client_id")), "[mqtt] client_id must be 1 to 200 printable characters");
    else
      m.client_id = *id;
  }

  // Credentials: the user in the file or QM900_MQTT_USER; the password from
  // password_file or QM900_MQTT_PASSWORD, in the file itself only with a warning.
  if (auto user = r.string("user"))
    m.user = *user;
  else if (auto u = env("QM900_MQTT_USER"))
    m.user = *u;
  // Both nodes are taken up front so that their lines are at hand and both keys count as known.
  // The precedence below is password, then password_file, then the environment, so a value in the
  // file wins over QM900_MQTT_PASSWORD.
  const toml::node* pw_node = r.take("password");
  const toml::node* pw_file_node = r.take("password_file");
  auto pw = r.string("password");
  auto pw_file = r.string("password_file");
  if (pw_node && pw_file_node) {
    r.error(line_of(*pw_file_node), "[mqtt] has both password and password_file: keep one");
  } else if (pw) {
    m.password = *pw;
    std::string text =
        "[mqtt] password is written in the configuration in the clear; "
        "prefer password_file or QM900_MQTT_PASSWORD";
    if (others_may_read(path)) text += " (and this file is readable by other users)";
    r.warn(line_of(*pw_node), text);
  } else if (pw_file) {
    std::string file = *pw_file;
    if (!file.empty() && file[0] != '/') {
      // A relative name is looked up in the systemd credentials directory when that is set and not
      // empty, otherwise beside the configuration file. An absolute path is used as it stands.
      const auto creds = env("CREDENTIALS_DIRECTORY");
      file = resolve(creds && !creds->empty() ? *creds : base, file);
    }
    const int line = line_of(*pw_file_node);
    if (std::string why = check_readable(file); !why.empty()) {
      r.error(line, "[mqtt] password_file " + file + ": " + why);
    } else {
      // Read as binary and stripped only of line ends at the end, so "secret\r\n" gives "secret"
      // while spaces stay part of the password. A newline left after that means more than one
      // line.
      std::ifstream in(file, std::ios::binary);
      std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
      if (secret.empty())
        r.error(line, "[mqtt] password_file " + file + " is empty");
      else if (secret.find('\n') != std::string::npos)
        r.error(line, "[mqtt] password_file " + file + " must hold the password on one line");
      m.password = secret;
      if (others_may_read(file))
        r.warn(line, "[mqtt] password_file " + file + " is readable by other users (chmod 600)");
    }
  } else if (auto p = env("QM900_MQTT_PASSWORD")) {
    m.password = *p;
  }
  // Tested after all sources have been read, so user and password may come from different ones,
  // for instance the user from the file and the password from the environment.
  if (!m.password.empty() && m.user.empty())
    r.error(r.line(), "[mqtt] a password needs a user (user or QM900_MQTT_USER)");

  // Accepts a number or text, because 3.1.1 is no TOML number and has to be quoted. The stored 4
  // is the protocol level MQTT 3.1.1 sends on the wire, and 5 is that of MQTT 5.
  if (const toml::node* n = r.take("protocol")) {
    const auto* i = n->as_integer();
    const auto* text = n->as_string();
    if ((i && i->get() == 5) || (text && text->get() == "5"))
      m.protocol = 5;
    else if ((i && i->get() == 4) || (text && (text->get() == "3.1.1" || text->get() == "4")))
      m.protocol = 4;
    else
      r.error(line_of(*n), "[mqtt] protocol must be 5 or \"3.1.1\"");
  }
  if (auto v = r.integer("session_expiry_s", 0, UINT32_MAX)) m.session_expiry_s = static_cast<uint32_t>(*v);
  if (auto v = r.integer("message_expiry_s", 0, UINT32_MAX)) m.message_expiry_s = static_cast<uint32_t>(*v);
  // Both settings are MQTT 5 properties with no counterpart in 3.1.1. Only nonzero values are
  // refused, so an explicit 0 may stay when the protocol is lowered.
  if (m.protocol != 5 && (m.session_expiry_s || m.message_expiry_s))
    r.error(r.line(), "[mqtt] session_expiry_s and message_expiry_s need protocol = 5");
  if (auto v = r.integer("keepalive_s", 5, 3600)) m.keepalive_s = static_cast<int>(*v);
  if (auto v = r.integer("reconnect_max_s", 1, 3600)) m.reconnect_max_s = static_cast<unsigned>(*v);
  if (auto v = r.integer("inflight", 1, 1000)) m.inflight = static_cast<unsigned>(*v);
  if (auto v = r.integer("sync_ms", 0, 60000)) m.sync_ms = static_cast<uint32_t>(*v);
  if (auto spool = r.string("spool")) {
    // An empty name is noted here, and resolve leaves it empty, so the default further down still
    // fills the field; the error stands all the same.
    if (spool->empty()) r.error(line_of(*r.take("spool")), "[mqtt] spool must name a directory");
    m.spool = resolve(base, *spool);
  }
  read_size(r, "spool_limit", kMinSpool, kMaxSpool, "64KiB to 1024GiB", m.spool_limit);
  if (auto layout = r.string("topic_layout")) {
    if (*layout == "single")
      m.topic_layout = TopicLayout::single;
    else if (*layout == "per-kind")
      m.topic_layout = TopicLayout::per_kind;
    else
      r.error(line_of(*r.take("topic_layout")),
              "[mqtt] topic_layout '" + *layout + "' must be \"single\" or \"per-kind\"");
  }
  if (auto v = r.integer("present_ms", 100, 3600000)) m.present_ms = static_cast<uint32_t>(*v);
  // A tag takes about 150 bytes of a present message: 10000 keep it
  // under 2 MiB, which every broker's default message size takes.
  if (auto v = r.integer("present_limit", 1, 10000)) m.present_limit = static_cast<uint32_t>(*v);
  read_size(r, "memory_limit", kMinMemory, kMaxMemory, "256KiB to 64GiB", m.memory_limit);

  // The nested table gets its own Reader, so its keys are checked there, while tls itself counts
  // as known here.
  if (const toml::node* n = r.take("tls")) {
    if (const auto* t = n->as_table())
      read_tls(r.child(*t, "[mqtt.tls]"), m, base);
    else
      r.error(line_of(*n), "[mqtt] tls must be a table ([mqtt.tls])");
  }
  if (!m.tls &&
      (!m.tls_files.ca_file.empty() || !m.tls_files.ca_path.empty() || !m.tls_files.cert_file.empty())) {
    // An error rather than a warning: with a plain url the certificates would go unused and the
    // connection would be unencrypted although the file asks for TLS. key_file needs no test here,
    // since without cert_file it has already been refused.
    r.error(r.line(), "[mqtt.tls] is set but the url is not ssl:// or mqtts://");
  }
  // The default names site and machine, as in "qm900-dock-1@HOST", so gateways on different
  // machines get different ids. This matters because an MQTT broker closes the older connection
  // when a second client arrives with the same id.
  if (m.client_id.empty()) {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
    // short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    m.client_id = "qm900-" + cfg.site + "@" + host;
  }
  if (m.spool.empty()) m.spool = "/var/lib/qm900-gateway";
  r.unknown_keys();
}

// read_point and biz_location (URIs), biz_step and disposition (CBV words
// or URIs) of one table, each over the one in `base`; `suffix` reads
// biz_step_in and the like.
Location read_location(Reader& r, Location base, const std::string& suffix = "") {
  // kind selects the check: 0 for a URI, 1 for a business step, 2 for a disposition. A refused or
  // absent value leaves the inherited one in place.
  auto take = [&](const std::string& key, std::string& into, int kind) {
    const std::string full = key + suffix;
    auto v = r.string(full.c_str());
    if (!v) return;
    const int line = line_of(*r.take(full.c_str()));
    if (kind == 0 && !valid_uri(*v))
      r.error(line, r.key_name(full.c_str()) + " '" + *v +
                        "' must be a URI (urn:epc:id:sgln:0614141.00777.0, or the site's own)");
    else if (kind > 0 && !valid_cbv(*v, kind == 2))
      r.error(line, r.key_name(full.c_str()) + " '" + *v + "' must be a CBV " +
                        (kind == 2 ? "disposition (in_progress, sellable_accessible, ...)"
                                   : "business step (receiving, shipping, ...)") +
                        " or a URI");
    else
      into = *v;
  };
  // Only the two words have variants with a suffix. A key such as read_point_in is never taken, so
  // it is reported as unknown.
  if (suffix.empty()) {
    take("read_point", base.read_point, 0);
    take("biz_location", base.biz_location, 0);
  }
  take("biz_step", base.biz_step, 1);
  take("disposition", base.disposition, 2);
  return base;
}

// Appends the reader even when some of its values were refused. A portal naming it then still
// finds it and brings no follow-up error. names is shared with the portals and maps each name to
// the line that first used it.
void read_reader(Reader r, GatewayConfig& cfg, const DeviceCheck& check_device,
                 std::map<std::string, int>& names) {
  ReaderConfig rc;
  rc.line = r.line();
  if (auto name = r.string("name")) {
    const int line = line_of(*r.take("name"));
    if (!valid_name(*name)) {
      r.error(line, "[[reader]] name '" + *name + "' must be 1 to 64 of A-Z a-z 0-9 . _ -");
    } else if (*name == kGatewayLevel) {
      r.error(line, "[[reader]] name '" + *name + "' is the gateway's own: qm900/<site>/" +
                        std::string(kGatewayLevel) + "/status is its status");
    } else if (auto it = names.find(*name); it != names.end()) {
      r.error(line, "[[reader]] name '" + *name + "' is already used on line " + std::to_string(it->second));
    } else {
      names.emplace(*name, line);
    }
    rc.name = *name;
  } else if (!r.take("name")) {
    r.error(rc.line, "[[reader]] needs a name");
  }
  if (auto device = r.string("device")) {
    // The check comes from the caller and follows the same convention as the parsers here: an
    // empty string means accepted, anything else is the reason.
    if (std::string why = check_device(*device); !why.empty())
      r.error(line_of(*r.take("device")), "[[reader]] device '" + *device + "': " + why);
    rc.device = *device;
  } else if (!r.take("device")) {
    r.error(rc.line, "[[reader]] needs a device (com:N, serial:PATH, hid: or hid:PATH)");
  }
  // 24 * 60 * 60 * 1000 milliseconds. It fits in 32 bits, so the casts below lose nothing.
  constexpr int64_t kDay = 86400000;
  if (auto v = r.integer("depart_after_ms", 1, kDay)) rc.depart_after_ms = static_cast<uint32_t>(*v);
  if (auto v = r.integer("interval_ms", 0, kDay)) rc.interval_ms = static_cast<uint32_t>(*v);
  if (auto v = r.integer("seen_ms", 0, kDay)) rc.seen_ms = static_cast<uint32_t>(*v);
  if (auto v = r.integer("stats_ms", 0, kDay)) rc.stats_ms = static_cast<uint32_t>(*v);
  if (auto v = r.integer("min_level", -1, 255)) rc.min_level = static_cast<int>(*v);
  if (const toml::node* n = r.take("addresses")) {
    const auto* arr = n->as_array();
    // An empty list is refused along with other types; leaving the key out keeps the default. The
    // loop stops at the first bad entry, so the whole list gets a single error.
    bool ok = arr && !arr->empty();
    if (ok) {
      for (const toml::node& e : *arr) {
        const auto* i = e.as_integer();
        if (!i || i->get() < 0 || i->get() > 255) {
          ok = false;
          break;
        }
        rc.addresses.push_back(static_cast<int32_t>(i->get()));
      }
    }
    if (!ok) r.error(line_of(*n), "[[reader]] addresses must be a list of reader addresses 0..255");
  }
  if (auto v = r.integer("offline_hold_ms", 0, kDay)) rc.offline_hold_ms = static_cast<uint32_t>(*v);
  if (const toml::node* n = r.take("depart_on_stop")) {
    if (const auto* b = n->as_boolean())
      rc.depart_on_stop = b->get();
    else
      r.error(line_of(*n), "[[reader]] depart_on_stop must be true or false");
  }
  // filter: HEX[/MASK] as the qm900 tool's --filter takes it, an odd
  // digit a half byte; filter_mask the MASK written apart.
  std::string mask_digits;
  int mask_line = 0;
  // The mask is read before the filter because the two are joined and parsed together below, and
  // its line is kept for errors that concern the mask.
  if (auto mask = r.string("filter_mask")) {
    mask_digits = *mask;
    mask_line = line_of(*r.take("filter_mask"));
    if (mask_digits.empty()) r.error(mask_line, "[[reader]] filter_mask is empty");
  }
  if (auto text = r.string("filter")) {
    const int line = line_of(*r.take("filter"));
    std::string why;
    std::vector<uint8_t> prefix, mask;
    // The mask may stand in either place but not both. filter "3000" with filter_mask "F0FF" is
    // joined to "3000/F0FF", so both spellings go through the same parser.
    const bool inline_mask = text->find('/') != std::string::npos;
    if (inline_mask && !mask_digits.empty()) {
      r.error(mask_line, "[[reader]] filter already has its mask (\"" + *text + "\"): leave out filter_mask");
    } else if (!epc_filter::Parse(inline_mask || mask_digits.empty() ? *text : *text + "/" + mask_digits, 62,
                                  &prefix, &mask, &why)) {
      // Picks the line to blame: when the mask came from its own key and the reason starts with
      // "the mask", the error points at filter_mask. This relies on the wording of
      // epc_filter::Parse's messages, so the two must change together.
      r.error(!inline_mask && !mask_digits.empty() && why.rfind("the mask", 0) == 0 ? mask_line : line,
              "[[reader]] filter '" + *text + "': " + why +
                  " (HEX or HEX/MASK, e.g. \"E200\", \"E2801\", \"3000/F0FF\")");
    } else {
      rc.filter = std::move(prefix);
      rc.filter_mask = std::move(mask);
      rc.filter_text = *text;
    }
  } else if (!mask_digits.empty()) {
    r.error(mask_line, "[[reader]] filter_mask without a filter");
  }
  // Starts from the top level's location, so a reader only names what differs. cfg.location must
  // have been read by now.
  rc.location = read_location(r, cfg.location);
  r.unknown_keys();
  cfg.readers.push_back(std::move(rc));
}

// names already holds the readers, so a portal can take neither a reader's name nor another
// portal's. sides maps each reader in use to the portal that has it, over all portals of the file.
void read_portal(Reader r, GatewayConfig& cfg, std::map<std::string, int>& names,
                 std::map<std::string, std::string>& sides) {
  PortalConfig pc;
  pc.line = r.line();
  if (auto name = r.string("name")) {
    const int line = line_of(*r.take("name"));
    if (!valid_name(*name))
      r.error(line, "[[portal]] name '" + *name + "' must be 1 to 64 of A-Z a-z 0-9 . _ -");
    else if (auto it = names.find(*name); it != names.end())
      r.error(line, "[[portal]] name '" + *name + "' is already used on line " + std::to_string(it->second) +
                        " (a portal's events have a topic like a reader's)");
    else
      names.emplace(*name, line);
    pc.name = *name;
  } else if (!r.take("name")) {
    r.error(pc.line, "[[portal]] needs a name");
  }
  for (const char* key : {"outer", "inner"}) {
    // Binds to the field this round fills, so both sides go through the same checks.
    std::string& side = std::string(key) == "outer" ? pc.outer : pc.inner;
    auto v = r.string(key);
    if (!v) {
      if (!r.take(key))
        r.error(pc.line, std::string("[[portal]] needs ") + key + ", the name of a [[reader]]");
      continue;
    }
    const int line = line_of(*r.take(key));
    // Searches the readers parsed so far, which is why parse_config handles them all before the
    // first portal.
    const bool known = std::any_of(cfg.readers.begin(), cfg.readers.end(),
                                   [&](const ReaderConfig& rc) { return rc.name == *v; });
    if (!known)
      r.error(line, "[[portal]] " + std::string(key) + " '" + *v + "' is no [[reader]]");
    else if (auto it = sides.find(*v); it != sides.end())
      r.error(line, "[[portal]] " + std::string(key) + " '" + *v + "' is a side of " + it->second +
                        " already; a reader is one side of one portal");
    else
      sides.emplace(*v, "portal '" + pc.name + "'");
    // Stored even when refused. Naming one reader as both outer and inner is caught as well: the
    // first round enters it in sides and the second finds it there.
    side = *v;
  }
  if (auto v = r.integer("window_ms", 1, 600000)) pc.window_ms = static_cast<uint32_t>(*v);
  if (const toml::node* n = r.take("unknown")) {
    if (const auto* b = n->as_boolean())
      pc.unknown = b->get();
    else
      r.error(line_of(*n), "[[portal]] unknown must be true or false");
  }
  pc.location = read_location(r, cfg.location);
  // Three layers: the top level, the portal's own keys, then the keys with a suffix. With biz_step
  // = "shipping" on the portal and only biz_step_in = "receiving", the way in gets "receiving" and
  // the way out stays "shipping". The order matters, as in and out copy pc.location.
  pc.in = read_location(r, pc.location, "_in");
  pc.out = read_location(r, pc.location, "_out");
  r.unknown_keys();
  cfg.portals.push_back(std::move(pc));
}

// The bearer token of [http]: the file must be the gateway user's own and
// private (it grants reading the site's feed), one line of at least 16
// visible characters. Opened once and checked on the open file, so what is
// checked is what is read. A systemd credential is private to the service by
// its directory, whatever owner and mode bits (ACLs) systemd gave the file.
std::string read_token_file(const std::string& path, bool credential, std::string& token) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the test for a regular
  // file then refuses it. O_NOCTTY keeps a terminal from becoming the controlling one, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  // Reasons are collected here instead of returned, so the descriptor is closed whatever the
  // outcome. Only the first failing test gives its reason.
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (!credential && st.st_uid != ::geteuid())
    why = "belongs to another user (uid " + std::to_string(st.st_uid) + "); it must be the gateway's own";
  else if (!credential && (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)))
    why = "other users may read or write it; make it private (chmod 600)";
  else if (st.st_size > 4096)
    why = "is too large for a token";
  std::string text;
  if (why.empty()) {
    // The size was checked before reading, but the file may grow in between. The loop therefore
    // stops by itself once more than 4096 bytes have been gathered, and the length test below
    // refuses the result.
    char buf[4097];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= 4096)
      text.append(buf, static_cast<size_t>(n));
    if (n < 0) why = std::strerror(errno);
  }
  ::close(fd);
  if (!why.empty()) return why;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Measured after the line ends are stripped, so a usual final newline does not count. The 4096
  // bytes allowed above only bound the reading; this is the real limit.
  if (text.size() < 16 || text.size() > 1024)
    return "must hold one token of 16 to 1024 characters (e.g. from openssl rand -hex 32)";
  // Inner spaces, tabs and newlines fall below 0x21. A byte from 0x80 up is refused whether char
  // is signed or not: it is either negative or above 0x7E.
  for (char c : text)
    if (c < 0x21 || c > 0x7E) return "must hold the token on one line, printable ASCII without spaces";
  token = std::move(text);
  return {};
}

// A section's token_file: a relative name is a systemd credential when
// $CREDENTIALS_DIRECTORY is set and it is a bare name, else beside the file.
void read_token(Reader& r, const std::string& where, const std::string& base, const EnvLookup& env,
                std::string& path, std::string& token) {
  auto name = r.string("token_file");
  if (!name) return;
  std::string file = *name;
  bool credential = false;
  if (!file.empty() && file[0] != '/') {
    const auto creds = env("CREDENTIALS_DIRECTORY");
    // Decides both the directory and how strict the check is. With the variable set, "http-token"
    // is read as a credential without the owner and mode tests, while "tokens/http" is looked up
    // beside the configuration file and gets them.
    credential = creds && !creds->empty() && file.find('/') == std::string::npos;
    file = resolve(credential ? *creds : base, file);
  }
  // Set before the file is read, so a token_file that fails still counts as given, and read_http
  // does not add its warning about a missing token to the error.
  path = file;
  if (std::string why = read_token_file(file, credential, token); !why.empty())
    r.error(line_of(*r.take("token_file")), where + " token_file " + file + ": " + why);
}

void read_http(Reader r, GatewayConfig& cfg, const std::string& base, const EnvLookup& env) {
  HttpConfig& h = cfg.http;
  // The presence of the table turns the status page on; no key is needed, and what is left out
  // keeps its default.
  h.enabled = true;
  if (auto listen = r.string("listen")) {
    if (std::string why = parse_listen(*listen, h.host, h.port); !why.empty())
      r.error(line_of(*r.take("listen")), "[http] listen '" + *listen + "': " + why);
  }
  read_token(r, "[http]", base, env, h.token_file, h.token);
  // Bounded so that the status page can never take most of the process's
  // descriptors (1024 where nothing raised the limit): the spool and the
  // readers need theirs.
  if (auto v = r.integer("max_connections", 16, 512)) h.max_connections = static_cast<unsigned>(*v);
  // Has to follow both listen and token_file, since it judges the two together. It is a warning
  // only, so such a setup still starts.
  if (h.token_file.empty() && !h.loopback())
    r.warn(r.line(), "[http] listens on " + h.listen() +
                         ", beyond this machine, and no token_file is set: whoever reaches it "
                         "reads the site's status and tag feed");
  r.unknown_keys();
}

void read_epcis(Reader r, GatewayConfig& cfg, const std::string& base, const EnvLookup& env) {
  EpcisConfig& e = cfg.epcis;
  e.enabled = true;
  if (const toml::node* n = r.take("events")) {
    const auto* arr = n->as_array();
    bool ok = arr != nullptr;
    // A given list replaces the defaults instead of adding to them: events = ["pass"] turns arrive
    // and depart off. An empty list is accepted and leaves all three off.
    e.arrive = e.depart = e.pass = false;
    if (arr)
      for (const toml::node& v : *arr) {
        const auto* s = v.as_string();
        if (s && s->get() == "arrive")
          e.arrive = true;
        else if (s && s->get() == "depart")
          e.depart = true;
        else if (s && s->get() == "pass")
          e.pass = true;
        else
          ok = false;
      }
    if (!ok) r.error(line_of(*n), "[epcis] events must be a list of \"arrive\", \"depart\", \"pass\"");
  }
  if (const toml::node* n = r.take("include_raw")) {
    if (const auto* b = n->as_boolean())
      e.include_raw = b->get();
    else
      r.error(line_of(*n), "[epcis] include_raw must be true or false");
  }
  if (auto tz = r.string("time_zone_offset")) {
    if (!valid_time_zone_offset(*tz))
      r.error(line_of(*r.take("time_zone_offset")),
              "[epcis] time_zone_offset '" + *tz + "' must be +HH:MM or -HH:MM, -14:00 to +14:00");
    else
      e.time_zone_offset = *tz;
  }
  if (auto url = r.string("capture_url")) {
    const int line = line_of(*r.take("capture_url"));
    std::string why;
    // Plain http is accepted without a warning for a loopback host, where nothing leaves the
    // machine. An invalid url is an error and never reaches the second test, which needs the
    // parsed parts.
    if (const auto u = parse_http_url(*url, &why); !u)
      r.error(line, "[epcis] capture_url '" + *url + "': " + why);
    else if (!u->tls && !is_loopback_host(u->host))
      r.warn(line, "[epcis] capture_url " + *url +
                       " is plain http to another machine: the events and the token travel unencrypted "
                       "and the server is not authenticated; use https://");
    // Kept even when invalid, so the checks below do not also complain that no capture_url was
    // given.
    e.capture_url = *url;
  }
  read_token(r, "[epcis]", base, env, e.token_file, e.token);
  if (auto ca = r.string("ca_file")) {
    e.ca_file = resolve(base, *ca);
    if (::access(e.ca_file.c_str(), R_OK) != 0)
      r.error(line_of(*r.take("ca_file")), "[epcis] ca_file " + e.ca_file + ": " + std::strerror(errno));
  }
  if (auto v = r.integer("batch_events", 1, 10000)) e.batch_events = static_cast<uint32_t>(*v);
  if (auto v = r.integer("batch_ms", 0, 600000)) e.batch_ms = static_cast<uint32_t>(*v);
  if (auto v = r.integer("timeout_ms", 100, 600000)) e.timeout_ms = static_cast<uint32_t>(*v);
  if (auto v = r.integer("retry_max_ms", 500, 3600000)) e.retry_max_ms = static_cast<uint32_t>(*v);
  if (auto text = r.string("dead_letter_limit")) {
    // Only text is taken here, unlike the sizes of [mqtt]: 4096 without quotes is refused by
    // string(), while "4096" and "4KiB" are both accepted. There is no upper limit besides what
    // fits in 64 bits.
    if (const auto v = parse_size(*text); v && *v >= 4096)
      e.dead_letter_limit = *v;
    else
      r.error(line_of(*r.take("dead_letter_limit")),
              "[epcis] dead_letter_limit '" + *text + "' must be a size of at least 4KiB (\"16MiB\")");
  }
  if (const toml::node* n = r.take("mqtt")) {
    if (const auto* b = n->as_boolean())
      e.mqtt = b->get();
    else
      r.error(line_of(*n), "[epcis] mqtt must be true or false");
  }
  // Together with the next test this asks for exactly one destination: neither is an error here,
  // both are an error there.
  if (e.capture_url.empty() && !e.mqtt)
    r.error(r.line(),
            "[epcis] needs a capture_url (https://HOST/PATH: documents go to PATH/capture) "
            "or mqtt = true (documents on qm900/<site>/epcis)");
  if (!e.capture_url.empty() && e.mqtt)
    r.error(r.line(), "[epcis] has both a capture_url and mqtt = true: documents go to one of them");
  if (!e.token_file.empty() && e.capture_url.empty())
    r.error(r.line(), "[epcis] token_file without a capture_url");
  // rfind with position 0 can match only at the start, so it serves as a "starts with" test. An
  // empty capture_url does not match either, so a ca_file without any url is warned about too.
  if (!e.ca_file.empty() && e.capture_url.rfind("https://", 0) != 0)
    r.warn(r.line(), "[epcis] ca_file is used only for an https:// capture_url");
  r.unknown_keys();
}

void read_homeassistant(Reader r, GatewayConfig& cfg) {
  HomeAssistantConfig& h = cfg.homeassistant;
  // Unlike [http] and [epcis], the mere presence of this table switches nothing on; discovery
  // changes only when its key is given.
  if (const toml::node* n = r.take("discovery")) {
    if (const auto* b = n->as_boolean())
      h.discovery = b->get();
    else
      r.error(line_of(*n), "[homeassistant] discovery must be true or false");
  }
  if (auto prefix = r.string("prefix")) {
    if (!valid_topic_prefix(*prefix))
      r.error(line_of(*r.take("prefix")), "[homeassistant] prefix '" + *prefix +
                                              "' must be topic levels of A-Z a-z 0-9 _ - split by '/'");
    else
      h.prefix = *prefix;
  }
  r.unknown_keys();
}

}  // namespace

// Returns a config in either case, so the caller must look at errors before using it: refused
// values are partly stored and partly replaced by defaults. Warnings alone do not make the config
// unusable.
ConfigResult parse_config(std::string_view text, const std::string& path, const DeviceCheck& check_device,
                          const EnvLookup& env) {
  ConfigResult result;
  GatewayConfig& cfg = result.config;
  cfg.path = path;
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    // After a syntax error there is no table to check, so this is the single case where parsing
    // stops at the first mistake.
    result.errors.push_back({static_cast<int>(e.source().begin.line), std::string(e.description())});
    return result;
  }
  const std::string base = dir_of(path);
  Reader top(root, "the top level", result);

  if (auto site = top.string("site")) {
    if (!valid_name(*site))
      top.error(line_of(*top.take("site")), "site '" + *site + "' must be 1 to 64 of A-Z a-z 0-9 . _ -");
    // Stored even when refused, so what follows has a name to work with. It must come before
    // [mqtt], whose default client id is built from it.
    cfg.site = *site;
  } else if (!top.take("site")) {
    top.error(0, "site is missing (site = \"dock-1\")");
  }
  if (auto level = top.string("log_level")) {
    // "warning" is accepted beside "warn" and stored as written. The comparison is case-sensitive,
    // so "INFO" is refused.
    static const std::set<std::string> levels = {"trace",   "debug", "info",    "warn",
                                                 "warning", "error", "critical"};
    if (!levels.count(*level))
      top.error(line_of(*top.take("log_level")),
                "log_level '" + *level + "' must be trace, debug, info, warn or error");
    else
      cfg.log_level = *level;
  }

  // n stays in scope for the else branches, which tells a value of the wrong type apart from a
  // missing one. Unlike the other sections, [mqtt] is required, so its absence is an error too.
  if (const toml::node* n = top.take("mqtt"); n && n->as_table()) {
    Reader mr = top.child(*n->as_table(), "[mqtt]");
    read_mqtt(mr, cfg, base, env, path);
  } else if (n) {
    top.error(line_of(*n), "mqtt must be a table ([mqtt])");
  } else {
    top.error(0, "[mqtt] is missing (url = \"tcp://HOST:PORT\")");
  }

  // These keys at the top level are the defaults for the readers and portals below, which copy
  // them as they are read.
  cfg.location = read_location(top, Location{});
  std::map<std::string, int> names;
  if (const toml::node* n = top.take("reader")) {
    const auto* arr = n->as_array();
    // Catches [reader] written with single brackets, which is a table and no array. The test also
    // guarantees that as_table() in the loop gives no null.
    if (!arr || !arr->is_array_of_tables()) {
      top.error(line_of(*n), "reader must be a list of tables ([[reader]])");
    } else {
      for (const toml::node& e : *arr)
        read_reader(top.child(*e.as_table(), "[[reader]]"), cfg, check_device, names);
    }
  }
  // Said only when nothing else is wrong, because an earlier error, such as reader being of the
  // wrong type, may be the very reason the list is empty.
  if (cfg.readers.empty() && result.errors.empty())
    top.error(0, "no [[reader]]: the gateway has nothing to watch");
  if (const toml::node* n = top.take("portal")) {
    const auto* arr = n->as_array();
    // Lives across all portals, since a reader may be a side of only one of them.
    std::map<std::string, std::string> sides;
    if (!arr || !arr->is_array_of_tables()) {
      top.error(line_of(*n), "portal must be a list of tables ([[portal]])");
    } else {
      for (const toml::node& e : *arr) read_portal(top.child(*e.as_table(), "[[portal]]"), cfg, names, sides);
    }
  }
  if (const toml::node* n = top.take("epcis"); n && n->as_table())
    read_epcis(top.child(*n->as_table(), "[epcis]"), cfg, base, env);
  else if (n)
    top.error(line_of(*n), "epcis must be a table ([epcis])");

  if (const toml::node* n = top.take("http"); n && n->as_table())
    read_http(top.child(*n->as_table(), "[http]"), cfg, base, env);
  else if (n)
    top.error(line_of(*n), "http must be a table ([http])");

  if (const toml::node* n = top.take("homeassistant"); n && n->as_table())
    read_homeassistant(top.child(*n->as_table(), "[homeassistant]"), cfg);
  else if (n)
    top.error(line_of(*n), "homeassistant must be a table ([homeassistant])");

  // Runs after all sections have been taken. Before that, a valid section such as [http] would be
  // reported as unknown.
  top.unknown_keys();
  auto by_line = [](const ConfigMessage& a, const ConfigMessage& b) { return a.line < b.line; };
  std::stable_sort(result.errors.begin(), result.errors.end(), by_line);
  std::stable_sort(result.warnings.begin(), result.warnings.end(), by_line);
  return result;
}

ConfigResult load_config_file(const std::string& path, const DeviceCheck& check_device,
                              const EnvLookup& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ConfigResult result;
    result.config.path = path;
    result.errors.push_back({0, std::string("cannot read the file: ") + std::strerror(errno)});
    return result;
  }
  // Reads the whole file before parsing, in binary mode, so parse_config sees the exact bytes and
  // needs no access to the file for the text itself.
  std::stringstream text;
  text << in.rdbuf();
  return parse_config(text.str(), path, check_device, env);
}

}  // namespace qm900::gateway
