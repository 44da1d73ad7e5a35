// A reader's watch events as the gateway handles them, the tags it keeps
// in a field, and the forms every part writes them in: names, ids, the
// EPC's hex. Where events come from is source/event_source.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm900::gateway {

// Same numbering as the library's QM_EVENT_*; `pass` is the gateway's own
// (a portal's, source/portal.h).
enum class EventKind {
  arrive = 1,
  seen = 2,
  depart = 3,
  reader_offline = 4,
  reader_online = 5,
  stats = 6,
  pass = 7
};

// "arrive", "seen", "depart", "reader-offline", "reader-online", "stats", "pass".
const char* event_name(EventKind kind);
std::optional<EventKind> event_kind(std::string_view name);
// Events of one reader's field (a pass is a portal's, of two fields).
inline bool is_tag_event(EventKind k) {
  return k == EventKind::arrive || k == EventKind::seen || k == EventKind::depart;
}

// Which way a tag went through a portal: in (outer, then inner), out, or
// unknown (seen on one side only).
enum class PassDirection { unknown = 0, in = 1, out = 2 };
// "in", "out", "unknown".
const char* pass_direction_name(PassDirection direction);

// Why a tag departed; same numbering as the library's QM_DEPART_*. `none`
// as a stop's reason: the tags stay (they are carried over, not departed).
enum class DepartReason { none = 0, not_read = 1, reader_offline = 2, stop = 3, removed = 4 };

// "not-read", "reader-offline", "stop", "removed" ("" for none).
const char* depart_reason_name(DepartReason reason);
std::optional<DepartReason> depart_reason(std::string_view name);

// A watch's statistics as its stats event carries them (the fields named in
// common/stats_fields.h): rates over the engine's last period, totals since
// its start. A reader's status keeps the latest.
struct WatchStats {
  double rounds_per_s = 0;
  double reads_per_s = 0;
  uint64_t rounds = 0;
  uint64_t reads = 0;
  uint64_t failed_rounds = 0;
  uint32_t tags_present = 0;
};

struct WatchEvent : WatchStats {
  EventKind kind = EventKind::arrive;
  int64_t time_us = 0;  // UTC, microseconds since 1970
  // Tag events.
  int32_t address = 0;
  std::vector<uint8_t> epc;
  int level = -1;  // -1: the model reports none
  int64_t first_seen_us = 0;
  int64_t last_seen_us = 0;
  uint64_t count = 0;
  DepartReason reason = DepartReason::none;  // depart: why
  // reader-offline: the failure that ended contact; `detail` what the
  // system says of the device ("/dev/ttyUSB0: No such file or directory"),
  // "" when it says nothing amiss or there is no path to ask about.
  int error = 0;
  std::string message;
  std::string detail;
  // reader-online: who answered (`address` above), its firmware version
  // (major << 8 | minor, -1 not known) and the device the URI reached.
  int firmware = -1;
  std::string device;
  // stats: the WatchStats fields.
  // pass: `epc` went `direction` through the door, crossing at
  // `crossed_us` (its first read on the side it went to); each side's last
  // level (-1: none read).
  PassDirection direction = PassDirection::unknown;
  int64_t crossed_us = 0;
  int outer_level = -1;
  int inner_level = -1;
};

// Where a reader's or a portal's events happen in the site's own terms
// ([[reader]], [[portal]] and the top level of the configuration): the EPCIS
// read point and business location (URIs), the CBV business step and
// disposition. Empty: not said.
struct Location {
  std::string read_point;
  std::string biz_location;
  std::string biz_step;
  std::string disposition;
  bool empty() const {
    return read_point.empty() && biz_location.empty() && biz_step.empty() && disposition.empty();
  }
  bool operator==(const Location& o) const {
    return read_point == o.read_point && biz_location == o.biz_location && biz_step == o.biz_step &&
           disposition == o.disposition;
  }
  bool operator!=(const Location& o) const { return !(*this == o); }
};

// An EPC as GS1 tag data: its scheme ("sgtin-96"), Pure Identity URI and
// GS1 key with its Application Identifier ("01", "80614141123458").
// An empty scheme: the EPC is not GS1.
struct Gs1Id {
  std::string scheme;
  std::string uri;
  std::string ai;
  std::string key;
};

// A tag known to be in the field, carried from one run to the next.
struct Tag {
  int32_t address = 0;
  std::vector<uint8_t> epc;
  int64_t first_seen_us = 0;
  int64_t last_seen_us = 0;
  uint64_t count = 0;
  int level = -1;
};

// The departure of a carried-over tag, with its own last sighting.
WatchEvent departure_of(const Tag& tag, int64_t time_us, DepartReason reason);

// A site or reader name: 1 to 64 of A-Z a-z 0-9 . _ - (it is a topic level).
bool valid_name(std::string_view name);

// "<instance>-<seq>", both as 16 lower-case hex digits, so ids of one
// gateway instance sort as their events were made.
std::string event_id(uint64_t instance, uint64_t seq);

// 16 lower-case hex digits: an instance or a sequence number as ids and the
// spool's file names write it.
std::string hex16(uint64_t v);

// A tag's identity as a map key: its reader address and its EPC.
std::string tag_key(int32_t address, const std::vector<uint8_t>& epc);

// A firmware version (major << 8 | minor) as "1.5"; "" for -1, not known.
std::string firmware_text(int version);

// Upper-case hex; parse_hex accepts either case and no separators.
std::string to_hex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

}  // namespace qm900::gateway
