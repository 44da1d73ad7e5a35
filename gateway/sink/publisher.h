// Takes events from the spool in order and publishes each on the topic it
// was spooled with (qm900/<site>/<reader>/events[/<kind>]) with QoS 1, at
// most `inflight` on the wire at a time.
// An event leaves the spool only when the broker has acknowledged it and
// every event before it; after a lost connection everything not yet
// acknowledged is sent again (at least once: a consumer drops repeated ids).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/spooled.h"
#include "model/status.h"
#include "mqtt.h"
#include "mqtt_config.h"
#include "retained.h"

namespace qm900::gateway {

class Publisher {
 public:
  // `group`: the gateway's other connections, which retry at once when
  // this one connects (and make it retry when one of them does).
  Publisher(const MqttConfig& config, SpooledEvents& spool, RetryGroup& group);
  ~Publisher();

  // Retained messages to publish between the events (retained.h); set
  // before start().
  void set_retained(Retained* retained) { retained_ = retained; }
  void start();
  void notify();  // the spool has new events, or a retained message is due
  // Waits until every spooled event (and retained message) is
  // acknowledged, the broker is away or `wait` has passed; true when
  // nothing is left to publish.
  bool drain(std::chrono::milliseconds wait);
  void stop();
  BrokerStatus status() const;

 private:
  void run();

  const MqttConfig config_;
  // Messages handed to libmosquitto at once: more than its in-flight window,
  // so that a PUBACK lets the next message go out from the network thread
  // without waiting for this one. A lost connection repeats at most these.
  const size_t window_ = 4 * static_cast<size_t>(config_.inflight);
  SpooledEvents& spool_;
  Retained* retained_ = nullptr;
  RetryGroup& group_;
  MqttConnection conn_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> acks_;  // from the network thread
  uint64_t epoch_ = 0;     // connects and disconnects so far
  bool connected_ = false;
  bool data_ = true;
  bool stop_ = false;
  size_t outstanding_ = 0;  // handed to libmosquitto, as of the last round
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> disconnects_{0};

  // The publishing thread's own: sequence -> acknowledged, and mid -> sequence.
  std::map<uint64_t, bool> inflight_;
  std::unordered_map<int, uint64_t> mids_;
  std::unordered_map<int, uint64_t> retained_mids_;  // mid -> the retained message's token
  uint64_t handed_ = 0;  // the last event handed to the connection (or acknowledged)
};

}  // namespace qm900::gateway
