// The JSON objects the gateway publishes: one per event on .../events (the
// keys of the CLI's JSON lines plus site and id; gateway/event.schema.json
// describes it) and the retained reader status on .../status
// (gateway/status.schema.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "event.h"

namespace qm900::gateway {

// ISO 8601 UTC with milliseconds: 2024-05-01T12:00:00.123Z.
std::string iso_time_ms(int64_t time_us);
std::optional<int64_t> parse_iso_time_ms(std::string_view text);

// "<instance>-<seq>", both as 16 lower-case hex digits, so ids of one
// gateway instance sort as their events were made.
std::string event_id(uint64_t instance, uint64_t seq);

std::string event_json(const WatchEvent &event, std::string_view site, std::string_view reader,
                       std::string_view id);

// Back from the JSON (the spool holds the published text; the watch state is
// rebuilt from it after a crash). Times come back to the millisecond.
struct StoredEvent {
    std::string reader;
    WatchEvent event;
};
std::optional<StoredEvent> parse_event_json(std::string_view json);

// Retained reader status. `reason` for offline: "reader" (it stopped
// answering), "stopped" (the gateway stopped watching it), "gateway-lost"
// (the last will: the gateway's connection died). since_us 0: not stated.
std::string status_json(std::string_view site, std::string_view reader, bool online,
                        std::string_view reason, int64_t since_us, std::string_view error,
                        std::string_view gateway_instance);

} // namespace qm900::gateway
