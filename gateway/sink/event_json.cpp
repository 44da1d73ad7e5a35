// Event and status JSON with nlohmann/json (insertion-ordered objects, so the
// text reads id, time, site, reader, event, ... in that order).
#include "event_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "model/clock.h"
#include "stats_fields.h"

namespace qm900::gateway {

using ojson = nlohmann::ordered_json;

// Turns watch events, a reader's present tags and the reader and gateway states into compact
// one-line JSON, and reads events back in two ways. parse_event_json() rebuilds an event through a
// full parse, while event_keys() only scans the text for three keys, so it depends on id leading
// the object and on there being no space between tokens. A change to the keys or their order in
// event_json() therefore has to be matched in both. The functions share no state.
std::string event_json(const WatchEvent& e, std::string_view site, std::string_view reader,
                       std::string_view id, const EventContext& context) {
  ojson j;
  j["id"] = id;
  j["time"] = iso_time_ms(e.time_us);
  j["site"] = site;
  j["reader"] = reader;
  j["event"] = event_name(e.kind);
  if (is_tag_event(e.kind)) {
    j["epc"] = to_hex(e.epc);
    // A negative level stands for no level and goes out as null; parse_event_json() turns that
    // null back into -1.
    j["level"] = e.level >= 0 ? ojson(e.level) : ojson(nullptr);
    j["count"] = e.count;
    j["address"] = e.address;
    j["first_seen"] = iso_time_ms(e.first_seen_us);
    j["last_seen"] = iso_time_ms(e.last_seen_us);
  } else {
    // Events without a tag keep these keys, as null. A pass sets epc again below, which replaces
    // the value in place, so the key order holds and only level and count stay null.
    j["epc"] = nullptr;
    j["level"] = nullptr;
    j["count"] = nullptr;
  }
  if (e.kind == EventKind::depart) {
    // An older spool's departure has none: it was not-read or a stop,
    // which cannot be told apart now.
    if (e.reason != DepartReason::none) j["reason"] = depart_reason_name(e.reason);
  } else if (e.kind == EventKind::reader_offline) {
    j["error"] = e.error;
    j["message"] = e.message;
  } else if (e.kind == EventKind::reader_online) {
    // Who answered.
    j["address"] = e.address;
    j["firmware"] = e.firmware >= 0 ? ojson(firmware_text(e.firmware)) : ojson(nullptr);
    j["device"] = e.device.empty() ? ojson(nullptr) : ojson(e.device);
  } else if (e.kind == EventKind::stats) {
    qm900::ForEachStat(e, [&j](const qm900::StatsField& f, auto v) { j[f.name] = v; });
  } else if (e.kind == EventKind::pass) {
    j["epc"] = to_hex(e.epc);
    j["direction"] = pass_direction_name(e.direction);
    j["crossed"] = iso_time_ms(e.crossed_us);
    auto side = [](std::string_view name, int level) {
      ojson o;
      o["reader"] = name;
      o["level"] = level >= 0 ? ojson(level) : ojson(nullptr);
      return o;
    };
    j["outer"] = side(context.outer, e.outer_level);
    j["inner"] = side(context.inner, e.inner_level);
  }
  if (is_tag_event(e.kind) || e.kind == EventKind::pass) {
    // Location and gs1 are left out, not sent as null, when there is nothing to say; an empty part
    // within location is dropped likewise.
    if (const Location* l = context.location; l && !l->empty()) {
      ojson o = ojson::object();
      for (const auto& [key, value] :
           {std::pair<const char*, const std::string*>{"read_point", &l->read_point},
            {"biz_location", &l->biz_location},
            {"biz_step", &l->biz_step},
            {"disposition", &l->disposition}})
        if (!value->empty()) o[key] = *value;
      j["location"] = std::move(o);
    }
    if (const Gs1Id* g = context.gs1; g && !g->scheme.empty()) {
      ojson o;
      o["scheme"] = g->scheme;
      o["uri"] = g->uri;
      o["ai"] = g->ai.empty() ? ojson(nullptr) : ojson(g->ai);
      o["key"] = g->key.empty() ? ojson(nullptr) : ojson(g->key);
      j["gs1"] = std::move(o);
    }
  }
  // Invalid UTF-8 (a reader's error text is outside input) is replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<StoredEvent> parse_event_json(std::string_view text) {
  // With exceptions off, broken text gives a discarded value, which is no object and so ends on
  // the next line. The try is for at() and get(), which throw on a missing key or a wrong type.
  const ojson j = ojson::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    StoredEvent out;
    out.reader = j.at("reader").get<std::string>();
    const auto kind = event_kind(j.at("event").get<std::string>());
    const auto time = parse_iso_time_ms(j.at("time").get<std::string>());
    if (!kind || !time) return std::nullopt;
    WatchEvent& e = out.event;
    e.kind = *kind;
    e.time_us = *time;
    // Only tag events get their own fields back; for other kinds the reader, kind and time are
    // restored and the rest keeps its defaults.
    if (is_tag_event(e.kind)) {
      auto epc = parse_hex(j.at("epc").get<std::string>());
      auto first = parse_iso_time_ms(j.at("first_seen").get<std::string>());
      auto last = parse_iso_time_ms(j.at("last_seen").get<std::string>());
      if (!epc || !first || !last) return std::nullopt;
      e.epc = std::move(*epc);
      e.first_seen_us = *first;
      e.last_seen_us = *last;
      e.count = j.at("count").get<uint64_t>();
      e.address = j.at("address").get<int32_t>();
      e.level = j.at("level").is_null() ? -1 : j.at("level").get<int>();
      // Looked up with find() because a missing reason is valid; a name depart_reason() does not
      // know becomes none and does not refuse the event.
      if (const auto it = j.find("reason"); it != j.end() && it->is_string())
        e.reason = depart_reason(it->get<std::string>()).value_or(DepartReason::none);
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string present_json(std::string_view site, std::string_view reader, int64_t time_us, std::string_view id,
                         std::vector<Tag> tags, uint32_t limit) {
  // Equal arrival times are ordered by address, then EPC, so the order does not depend on how the
  // caller collected the tags.
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) {
    return a.first_seen_us != b.first_seen_us ? a.first_seen_us < b.first_seen_us
                                              : std::tie(a.address, a.epc) < std::tie(b.address, b.epc);
  });
  ojson j;
  j["site"] = site;
  j["reader"] = reader;
  j["time"] = iso_time_ms(time_us);
  j["id"] = id;
  j["tags_present"] = tags.size();
  // Counted before the cut: 120 tags with a limit of 100 give tags_present 120, truncated true and
  // 100 entries, while exactly 100 tags are not truncated.
  j["truncated"] = tags.size() > limit;
  // An array from the start, so that an empty field is written as [] and not as null.
  ojson list = ojson::array();
  for (size_t i = 0; i < tags.size() && i < limit; ++i) {
    const Tag& t = tags[i];
    ojson o;
    o["epc"] = to_hex(t.epc);
    o["address"] = t.address;
    o["first_seen"] = iso_time_ms(t.first_seen_us);
    o["last_seen"] = iso_time_ms(t.last_seen_us);
    o["count"] = t.count;
    o["level"] = t.level >= 0 ? ojson(t.level) : ojson(nullptr);
    list.push_back(std::move(o));
  }
  j["tags"] = std::move(list);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string status_json(std::string_view site, std::string_view reader, const StatusInfo& st,
                        std::string_view gateway_instance, std::string_view gateway_topic) {
  ojson j;
  j["site"] = site;
  j["reader"] = reader;
  j["status"] = st.online ? "online" : "offline";
  if (!st.online) j["reason"] = st.reason;
  j["since"] = iso_time_ms(st.since_us);
  if (!st.online && !st.error.empty()) j["error"] = st.error;
  // An empty optional becomes null, which keeps "not known" apart from a real 0.
  j["tags_present"] = st.tags_present ? ojson(*st.tags_present) : ojson(nullptr);
  j["rounds_per_s"] = st.rounds_per_s ? ojson(*st.rounds_per_s) : ojson(nullptr);
  j["reads_per_s"] = st.reads_per_s ? ojson(*st.reads_per_s) : ojson(nullptr);
  j["gateway"] = gateway_instance;
  j["gateway_status"] = gateway_topic;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool event_keys(std::string_view payload, EventKeys& out) {
  // Finds the first occurrence of `key` and takes what follows up to the next quote. The result is
  // a view into `payload` and lives no longer than that does.
  auto value = [&](std::string_view key, std::string_view& v) {
    const size_t at = payload.find(key);
    if (at == std::string_view::npos) return false;
    const size_t from = at + key.size();
    const size_t end = payload.find('"', from);
    if (end == std::string_view::npos) return false;
    v = payload.substr(from, end - from);
    return true;
  };
  // The prefix test pins id to the start. The chain stops at the first key it misses, so `out` may
  // be partly filled when the result is false.
  return payload.rfind("{\"id\":\"", 0) == 0 && value("{\"id\":\"", out.id) &&
         value(",\"reader\":\"", out.reader) && value(",\"event\":\"", out.event);
}

std::string gateway_status_json(std::string_view site, std::string_view gateway_instance,
                                const GatewayState& state) {
  ojson j;
  j["site"] = site;
  j["gateway"] = gateway_instance;
  j["status"] = state.online ? "online" : "offline";
  if (!state.online) j["reason"] = state.reason;
  j["since"] = iso_time_ms(state.since_us);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm900::gateway
