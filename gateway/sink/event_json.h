// The JSON objects the gateway publishes: one per event on .../events (the
// keys of the CLI's JSON lines plus site and id; gateway/event.schema.json
// describes it) and the retained reader status on .../status
// (gateway/status.schema.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.h"

namespace qm900::gateway {

// What the wiring knows of an event beyond the watch's own: where it
// happened, what its EPC is as GS1 tag data, and for a pass the portal's
// two readers.
struct EventContext {
  const Location* location = nullptr;  // null or empty: no `location`
  const Gs1Id* gs1 = nullptr;          // null or no scheme: no `gs1`
  std::string_view outer;              // pass: the readers of the portal's sides
  std::string_view inner;
};

std::string event_json(const WatchEvent& event, std::string_view site, std::string_view reader,
                       std::string_view id, const EventContext& context = {});

// Back from the JSON (the spool holds the published text; the watch state is
// rebuilt from it after a crash). Times come back to the millisecond.
struct StoredEvent {
  std::string reader;
  WatchEvent event;
};
std::optional<StoredEvent> parse_event_json(std::string_view text);

// The retained field of a reader on qm900/<site>/<reader>/present
// (gateway/present.schema.json): `tags` in the order of their arrival,
// oldest first, at most `limit` of them (the rest counted in tags_present,
// and truncated); `id` the last event it reflects.
std::string present_json(std::string_view site, std::string_view reader, int64_t time_us, std::string_view id,
                         std::vector<Tag> tags, uint32_t limit);

// A reader's retained status.
struct StatusInfo {
  bool online = false;
  // Offline: "reader" (it stopped answering or cannot be opened),
  // "stopped" (the gateway stopped watching it), "gateway-lost" (the last
  // will: the gateway's connection died).
  std::string reason;
  int64_t since_us = 0;  // when the status began
  std::string error;     // offline, reason reader: what the failure means
  // The tags in its field and the last rates; not known in the last will.
  std::optional<uint32_t> tags_present;
  std::optional<double> rounds_per_s;
  std::optional<double> reads_per_s;

  bool operator==(const StatusInfo& o) const {
    return online == o.online && reason == o.reason && since_us == o.since_us && error == o.error &&
           tags_present == o.tags_present && rounds_per_s == o.rounds_per_s && reads_per_s == o.reads_per_s;
  }
  bool operator!=(const StatusInfo& o) const { return !(*this == o); }
};

// The status object (gateway/status.schema.json); `gateway_instance` is the
// spool's identity, as in event ids; `gateway_topic` the gateway's own status
// topic, which carries the last will.
std::string status_json(std::string_view site, std::string_view reader, const StatusInfo& status,
                        std::string_view gateway_instance, std::string_view gateway_topic);

// id, reader and event of an event's JSON as event_json() writes it (they
// lead the object, and none of their values holds a quote), read without
// parsing the whole: MQTT 5 user properties on every event. False when the
// payload is not of that form.
struct EventKeys {
  std::string_view id;
  std::string_view reader;
  std::string_view event;
};
bool event_keys(std::string_view payload, EventKeys& out);

// The gateway's own status (gateway/gateway-status.schema.json).
struct GatewayState {
  bool online = false;
  std::string reason;  // offline: "stopped", or "gateway-lost" (the last will)
  int64_t since_us = 0;
};
std::string gateway_status_json(std::string_view site, std::string_view gateway_instance,
                                const GatewayState& state);

}  // namespace qm900::gateway
