// The gateway's status as the web face serves it: the JSON object of
// /api/status (gateway/api-status.schema.json describes it) and the
// Prometheus text exposition of /metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/status.h"

namespace qm900::gateway {

// The web face's own counters.
struct HttpStats {
  unsigned live_clients = 0;      // live feeds open now
  unsigned live_clients_max = 0;  // more are refused (503)
  uint64_t live_dropped = 0;      // events skipped for live feeds that fell behind
  uint64_t live_refused = 0;      // live feeds refused because the limit was reached
  uint64_t unauthorized = 0;      // requests refused for a missing or wrong token
  unsigned connections = 0;       // connections open now, live feeds included
  unsigned connections_max = 0;
  uint64_t connections_refused = 0;  // turned away or pushed out at the limit
  uint64_t requests_rejected = 0;    // malformed, oversized or too slow (400, 408, 414, 431)
};

// What an operator must be told at once: the banner of the status page and
// the "alerts" of /api/status, worded once here.
struct Alert {
  std::string kind;      // "reader-offline", "broker-disconnected", "spool-half-full", "events-at-risk"
  std::string reader;    // reader-offline: which one
  int64_t since_us = 0;  // when it began, 0 not known
  std::string message;
};
std::vector<Alert> status_alerts(const GatewayStatus& status);

// A reader's field as its retained present topic carries it (present_json).
using PresentFn = std::function<std::string(const std::string& reader)>;

// `present`, when given, adds each reader's whole field as its present topic
// lists it (up to present_limit tags): /api/status has it, the live feed's
// snapshots, sent every second, do not.
std::string api_status_json(const GatewayStatus& status, const HttpStats& http, int64_t now_us,
                            const PresentFn& present = nullptr);
std::string metrics_text(const GatewayStatus& status, const HttpStats& http);

// A label value as the exposition format wants it: \ " and line feed escaped.
std::string prometheus_label(std::string_view value);

}  // namespace qm900::gateway
