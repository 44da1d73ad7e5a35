// Event names, ids, tag keys and the EPC hex form shared by the JSON, the
// spool, the state file and the configuration.
#include "event.h"

#include <cinttypes>
#include <cstdio>

namespace qm900::gateway {

namespace {
// One table per name set, read both ways.
template <class T>
struct Named {
  T value;
  const char* text;
};
constexpr Named<EventKind> kNames[] = {
    {EventKind::arrive, "arrive"},
    {EventKind::seen, "seen"},
    {EventKind::depart, "depart"},
    {EventKind::reader_offline, "reader-offline"},
    {EventKind::reader_online, "reader-online"},
    {EventKind::stats, "stats"},
    {EventKind::pass, "pass"},
};
constexpr Named<PassDirection> kDirections[] = {
    {PassDirection::unknown, "unknown"},
    {PassDirection::in, "in"},
    {PassDirection::out, "out"},
};
constexpr Named<DepartReason> kReasons[] = {
    {DepartReason::not_read, "not-read"},
    {DepartReason::reader_offline, "reader-offline"},
    {DepartReason::stop, "stop"},
    {DepartReason::removed, "removed"},
};

template <class T, size_t N>
const char* name_in(const Named<T> (&table)[N], T value, const char* otherwise) {
  for (const Named<T>& n : table)
    if (n.value == value) return n.text;
  return otherwise;
}

template <class T, size_t N>
std::optional<T> value_in(const Named<T> (&table)[N], std::string_view name) {
  for (const Named<T>& n : table)
    if (name == n.text) return n.value;
  return std::nullopt;
}
}  // namespace

const char* depart_reason_name(DepartReason reason) { return name_in(kReasons, reason, ""); }

std::optional<DepartReason> depart_reason(std::string_view name) { return value_in(kReasons, name); }

const char* pass_direction_name(PassDirection direction) {
  return name_in(kDirections, direction, "unknown");
}

const char* event_name(EventKind kind) { return name_in(kNames, kind, "unknown"); }

std::optional<EventKind> event_kind(std::string_view name) { return value_in(kNames, name); }

WatchEvent departure_of(const Tag& t, int64_t time_us, DepartReason reason) {
  WatchEvent e;
  e.kind = EventKind::depart;
  e.time_us = time_us;
  e.address = t.address;
  e.epc = t.epc;
  e.level = t.level;
  e.first_seen_us = t.first_seen_us;
  e.last_seen_us = t.last_seen_us;
  e.count = t.count;
  e.reason = reason;
  return e;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string hex16(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

std::string event_id(uint64_t instance, uint64_t seq) { return hex16(instance) + "-" + hex16(seq); }

std::string tag_key(int32_t address, const std::vector<uint8_t>& epc) {
  std::string k(reinterpret_cast<const char*>(&address), sizeof address);
  k.append(epc.begin(), epc.end());
  return k;
}

std::string firmware_text(int version) {
  if (version < 0) return {};
  return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

}  // namespace qm900::gateway
