// ObjectEvents and EPCISDocuments from spooled events (see epcis.h).
#include "epcis.h"

#include <openssl/sha.h>

#include <cstdio>
#include <ctime>

#include "model/clock.h"

namespace qm900::gateway {

using ojson = nlohmann::ordered_json;

namespace {

// uuid5(NAMESPACE_URL, "urn:qm900:gateway:epcis-event"): fixed for good,
// since every eventID ever sent depends on it.
constexpr unsigned char kNamespace[16] = {0xb8, 0xc2, 0xd4, 0x0d, 0x91, 0x93, 0x58, 0xec,
                                          0x9f, 0x53, 0x78, 0x66, 0xaa, 0x4e, 0xfd, 0x89};

const std::string* string_at(const ojson& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
             ? &it->get_ref<const std::string&>()
             : nullptr;
}

bool selected(const std::string& kind, const EpcisSelection& s) {
  return (kind == "arrive" && s.arrive) || (kind == "depart" && s.depart) || (kind == "pass" && s.pass);
}

}  // namespace

std::string epcis_event_id(std::string_view site, std::string_view id) {
  std::string name(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
  name.append(site).append("/").append(id);
  unsigned char h[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), h);
  h[6] = static_cast<unsigned char>((h[6] & 0x0f) | 0x50);  // version 5
  h[8] = static_cast<unsigned char>((h[8] & 0x3f) | 0x80);  // the RFC's variant
  static const char digits[] = "0123456789abcdef";
  std::string out = "urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[h[i] >> 4];
    out += digits[h[i] & 15];
  }
  return out;
}

std::string time_zone_offset_text(int minutes) {
  const char sign = minutes < 0 ? '-' : '+';
  const int m = minutes < 0 ? -minutes : minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, (m / 60) % 100, m % 60);
  return buf;
}

int local_offset_minutes(int64_t time_us) {
  const time_t secs = static_cast<time_t>(time_us / 1000000);
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

bool valid_time_zone_offset(std::string_view t) {
  auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  if (t.size() != 6 || (t[0] != '+' && t[0] != '-') || t[3] != ':' || !digit(1) || !digit(2) || !digit(4) ||
      !digit(5))
    return false;
  const int hours = (t[1] - '0') * 10 + (t[2] - '0');
  const int minutes = (t[4] - '0') * 10 + (t[5] - '0');
  return minutes < 60 && (hours < 14 || (hours == 14 && minutes == 0));
}

std::optional<ojson> object_event(std::string_view text, const EpcisSelection& selection,
                                  const RawUri& raw_uri) {
  const ojson e = ojson::parse(text, nullptr, false);
  if (!e.is_object()) return std::nullopt;
  const std::string* kind = string_at(e, "event");
  const std::string* id = string_at(e, "id");
  const std::string* site = string_at(e, "site");
  const std::string* hex = string_at(e, "epc");
  if (!kind || !id || !site || !hex || !selected(*kind, selection)) return std::nullopt;

  // When the tag was read, to the millisecond as the event has it.
  const char* time_key = *kind == "arrive" ? "first_seen" : *kind == "depart" ? "last_seen" : "crossed";
  const std::string* read = string_at(e, time_key);
  const auto read_us = read ? parse_iso_time_ms(*read) : std::nullopt;
  if (!read_us) return std::nullopt;

  std::string uri;
  if (const auto g = e.find("gs1"); g != e.end() && g->is_object()) {
    if (const std::string* u = string_at(*g, "uri")) uri = *u;
  }
  if (uri.empty()) {
    if (!selection.include_raw || !raw_uri) return std::nullopt;
    uri = raw_uri(*hex);
    if (uri.empty()) return std::nullopt;
  }

  ojson o;
  o["type"] = "ObjectEvent";
  o["eventID"] = epcis_event_id(*site, *id);
  o["eventTime"] = iso_time_ms(*read_us);
  o["eventTimeZoneOffset"] = selection.time_zone_offset.empty()
                                 ? time_zone_offset_text(local_offset_minutes(*read_us))
                                 : selection.time_zone_offset;
  o["epcList"] = ojson::array({uri});
  o["action"] = "OBSERVE";
  if (const auto l = e.find("location"); l != e.end() && l->is_object()) {
    if (const std::string* v = string_at(*l, "biz_step")) o["bizStep"] = *v;
    if (const std::string* v = string_at(*l, "disposition")) o["disposition"] = *v;
    if (const std::string* v = string_at(*l, "read_point")) o["readPoint"] = {{"id", *v}};
    if (const std::string* v = string_at(*l, "biz_location")) o["bizLocation"] = {{"id", *v}};
  }
  return o;
}

std::string epcis_document(const std::vector<ojson>& events, int64_t creation_us) {
  ojson d;
  d["@context"] = ojson::array({"https://ref.gs1.org/standards/epcis/epcis-context.jsonld"});
  d["type"] = "EPCISDocument";
  d["schemaVersion"] = "2.0";
  d["creationDate"] = iso_time_ms(creation_us);
  d["epcisBody"]["eventList"] = events;
  return d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm900::gateway
