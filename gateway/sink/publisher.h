// Takes events from the spool in order and publishes each on the topic it
// was spooled with (qm900/<site>/<reader>/events[/<kind>]) with QoS 1, at
// most `inflight` on the wire at a time.
// An event leaves the spool only when the broker has acknowledged it and
// every event before it; after a lost connection everything not yet
// acknowledged is sent again (at least once: a consumer drops repeated ids).
// With MQTT 5 a PUBACK may refuse: a refusal for good (not authorized, topic
// name invalid, ...) sets the event aside in the dead-letter file and the
// queue moves on; one that may pass later (quota exceeded, server busy)
// sends it again after a back-off.
#pragma once

#include <algorithm>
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

#include "backoff.h"
#include "model/spooled.h"
#include "model/status.h"
#include "mqtt.h"
#include "mqtt_config.h"
#include "retained.h"

namespace qm900::gateway {

// What a PUBACK's reason code means for its event.
enum class PubackVerdict { delivered, retry, set_aside };
PubackVerdict puback_verdict(int reason);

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
  std::vector<std::pair<int, int>> acks_;  // (mid, reason) from the network thread
  uint64_t epoch_ = 0;                     // connects and disconnects so far
  bool connected_ = false;
  bool data_ = true;
  bool stop_ = false;
  size_t outstanding_ = 0;  // handed to libmosquitto, as of the last round
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> disconnects_{0};
  std::atomic<uint64_t> set_aside_{0};

  // The publishing thread's own: sequence -> its message on the wire, and mid -> sequence.
  struct Inflight {
    bool acked = false;
    SpoolRecord record;  // with MQTT 5 only, for the dead-letter file
  };
  std::map<uint64_t, Inflight> inflight_;
  std::unordered_map<int, uint64_t> mids_;
  std::unordered_map<int, uint64_t> retained_mids_;  // mid -> the retained message's token
  uint64_t handed_ = 0;  // the last event handed to the connection (or acknowledged)
  // A refusal that may pass later, or the library's: the wait before sending again.
  static constexpr unsigned kFirstRetryMs = 500;
  Backoff<unsigned> retry_{kFirstRetryMs, std::max(kFirstRetryMs, config_.reconnect_max_s * 1000)};
};

}  // namespace qm900::gateway
