// The seam to the engine that produces a reader's events: the library's
// watch in the program (qm_watch_source.h), scripted sources in the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/event.h"

namespace qm900::gateway {

// What the engine is asked to do for one reader. The gateway derives the
// engine's seen and stats periods from the reader's configuration: it keeps
// its own record of the field fresh with them, whatever it publishes.
struct SourceOptions {
  std::string name;                // the reader's name, for log lines
  std::string device;              // the handle URI
  std::vector<int32_t> addresses;  // empty: the model's default address
  uint32_t interval_ms = 50;
  uint32_t depart_ms = 3000;
  uint32_t seen_ms = 0;
  uint32_t stats_ms = 0;
  std::vector<uint8_t> filter;       // EPC prefix; empty: no filter
  std::vector<uint8_t> filter_mask;  // empty: every bit of the prefix counts
  int min_level = -1;
  uint32_t offline_hold_ms = 300000;  // 0: an outage holds nothing
};

using EventCallback = std::function<void(const WatchEvent&)>;

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Starts the watch. Events come on a thread of the source, one at a time
  // and in order; `initial` are the tags the gateway last knew in the
  // field. A reader that cannot be reached yet is no failure: the source
  // reports reader-offline and keeps trying until stop().
  virtual void start(const std::vector<Tag>& initial, EventCallback callback) = 0;
  // Ends the watch: every tag still present departs through the callback
  // with `reason`, or with DepartReason::none nothing departs (the gateway
  // carries its record of the field over instead); no callback runs once
  // this returns.
  virtual void stop(DepartReason reason) = 0;
};

struct EventSourceFactory {
  // Empty when `uri` names a device this factory can open, else why not.
  std::function<std::string(const std::string& uri)> check_device;
  std::function<std::unique_ptr<EventSource>(const SourceOptions&)> create;
};

}  // namespace qm900::gateway
