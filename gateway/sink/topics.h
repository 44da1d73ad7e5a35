// The MQTT topics of a site's readers, made in one place: events (one topic,
// or one per kind), the retained status and the retained present field.
#pragma once

#include <string>
#include <string_view>

#include "model/event.h"
#include "mqtt_config.h"

namespace qm900::gateway {

// The level of `kind` under .../events in the per-kind layout: arrive,
// depart, seen, stats, pass (a portal's), and reader for reader-online and
// reader-offline.
const char* event_kind_level(EventKind kind);

// qm900/<site>/<reader>/events, or .../events/<level> per kind.
std::string events_topic(std::string_view site, std::string_view reader, TopicLayout layout, EventKind kind);
// qm900/<site>/<reader>/status
std::string status_topic(std::string_view site, std::string_view reader);
// The level of the gateway's own topics beside its readers': a reader may
// not take this name.
constexpr std::string_view kGatewayLevel = "gateway";
// qm900/<site>/gateway/status: the gateway's own status, with the last will.
std::string gateway_status_topic(std::string_view site);
// qm900/<site>/<reader>/present
std::string present_topic(std::string_view site, std::string_view reader);

// A topic prefix of one or more levels of A-Z a-z 0-9 _ - split by '/'
// (no wildcard, no empty level), at most 100 characters.
bool valid_topic_prefix(std::string_view prefix);

}  // namespace qm900::gateway
