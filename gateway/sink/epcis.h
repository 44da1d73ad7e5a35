// EPCIS 2.0 from the gateway's events: an ObjectEvent (action OBSERVE) for
// each spooled event the [epcis] section selects, and the EPCISDocument that
// carries a batch of them to a capture server. Everything an ObjectEvent says
// comes from the event as it was spooled (its EPC's URI, its location), so a
// re-sent event is the same event: its eventID is a name-based UUID of the
// site and the event's id.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm900::gateway {

struct EpcisSelection {
  bool arrive = true;
  bool depart = false;
  bool pass = true;
  // An EPC that is not GS1 goes as its raw URI (urn:epc:raw:...), or the
  // event is left out.
  bool include_raw = true;
  // "+01:00"; empty: the gateway's local zone at the time of the event.
  std::string time_zone_offset;
};

// The URI of an EPC with no `gs1` object in its event (the wiring gives the
// tag-data library's raw form); "" leaves the event out.
using RawUri = std::function<std::string(std::string_view hex)>;

// The ObjectEvent of one spooled event (its JSON), or nullopt when the
// selection leaves it out or the text is not a tag event the gateway wrote.
// eventTime is when the tag was read: an arrival's first read, a
// departure's last, the moment a pass crossed.
std::optional<nlohmann::ordered_json> object_event(std::string_view text, const EpcisSelection& selection,
                                                   const RawUri& raw_uri);

// One EPCISDocument holding `events`, created at `creation_us`.
std::string epcis_document(const std::vector<nlohmann::ordered_json>& events, int64_t creation_us);

// "urn:uuid:..." (RFC 9562 version 5: SHA-1 of a namespace of the gateway's
// own and "<site>/<id>"), the same for the same event every time.
std::string epcis_event_id(std::string_view site, std::string_view id);

// An offset from UTC in minutes as "+HH:MM" / "-HH:MM".
std::string time_zone_offset_text(int minutes);
// The local zone's offset from UTC at `time_us`, in minutes.
int local_offset_minutes(int64_t time_us);
// Whether `text` is an offset EPCIS takes: -14:00 .. +14:00.
bool valid_time_zone_offset(std::string_view text);

}  // namespace qm900::gateway
