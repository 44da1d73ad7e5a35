// The retained status topic of one reader, on a connection of its own whose
// last will says the gateway is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "event_json.h"
#include "mqtt.h"
#include "mqtt_config.h"

namespace qm900::gateway {

// qm900/<site>/<reader>/status, retained: the reader's status as JSON
// (status_json). Each reader has its own connection whose last will is its
// own status "offline, gateway-lost", made at each connection attempt with
// that moment as its `since`: when the gateway dies, the broker marks every
// one of its readers offline, and a subscriber needs no other topic. The
// current status is published again on every (re)connection.
class StatusLink {
 public:
  StatusLink(const MqttConfig& config, const std::string& site, const std::string& reader,
             std::string instance, RetryGroup& group);
  ~StatusLink();

  // The current status; published now if connected, else on (re)connect.
  void set(const StatusInfo& status);
  StatusInfo current() const;
  // Publishes "offline, stopped" (with the tags carried over, rates 0),
  // waits up to `wait` for the broker's acknowledgement, then disconnects.
  void stop(std::chrono::milliseconds wait, uint32_t tags_present);

 private:
  void publish_current();

  const std::string topic_;
  const std::string site_;
  const std::string reader_;
  const std::string instance_;
  RetryGroup& group_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  StatusInfo status_;
  std::string payload_;  // empty: nothing to say yet
  int outstanding_ = 0;  // status messages not yet acknowledged
  std::unique_ptr<MqttConnection> conn_;
};

}  // namespace qm900::gateway
