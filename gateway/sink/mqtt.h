// MQTT over libmosquitto: one connection with its own network thread that
// keeps reconnecting whatever made it fail, moving from node to node of a
// cluster (capped exponential back-off after each round over all of them),
// and the group of a broker's connections that retry together.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "mqtt_config.h"

struct mosquitto;
struct mqtt5__property;  // NOLINT(bugprone-reserved-identifier): libmosquitto's, mosquitto_property

namespace qm900::gateway {

class MqttConnection {
 public:
  struct Will {
    std::string topic;
    std::string payload;
  };
  // All three run on the network thread; they must not block.
  struct Hooks {
    std::function<void()> connected;
    std::function<void()> disconnected;
    // PUBACK of a QoS 1 message, with its MQTT 5 reason code (always 0,
    // success, with 3.1.1; 0x80 and above: the broker refused it).
    std::function<void(int mid, int reason)> acked;
  };

  // `loud`: connection failures are logged as warnings (else at debug).
  // `will`, when set, makes the last will before each connection attempt.
  MqttConnection(MqttConfig config, std::string client_id, std::function<Will()> will, Hooks hooks,
                 bool loud);
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  void start();
  // A QoS 1 message. The message id, or -1 when the library refused it
  // (not connected, out of memory); `why` then says so.
  // With MQTT 5: content type application/json, `properties` as user
  // properties, and the message expiry of the configuration on a message
  // that is not retained; with 3.1.1 none of them.
  using UserProperties = std::vector<std::pair<std::string, std::string>>;
  int publish(const std::string& topic, const std::string& payload, bool retain, std::string* why = nullptr,
              const UserProperties* properties = nullptr);
  // Disconnects cleanly (the broker then does not publish the will) and
  // ends the network thread.
  void stop();
  // Ends the back-off: the next connection attempt is made now (the
  // broker is known to be back).
  void retry_now();

  bool connected() const { return connected_; }
  int64_t since_us() const { return since_us_; }  // of the last change of `connected`
  std::string last_error() const;
  const std::string& client_id() const { return client_id_; }

  // Which node serves, and the moves between nodes.
  struct NodeState {
    std::string node;              // the node connected to, or the one being tried
    std::string previous;          // the node of the connection before the current one ("" none)
    uint64_t failovers = 0;        // connections made to another node than the last one's
    int64_t last_outage_us = -1;   // how long the gateway was without this broker before the
                                   // current connection (-1: not since start)
    int64_t last_failover_us = 0;  // when the last failover connected (0: none)
  };
  NodeState node_state() const;

 private:
  void run();
  // Waits for the CONNACK no longer than this: a node of a cluster that
  // lost its leader takes the connection and stays silent.
  bool connack_overdue(int64_t started_us) const;
  void note_failure(const std::string& url, const std::string& reason);
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid, int reason, const struct mqtt5__property*);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  const MqttConfig config_;
  const std::string client_id_;
  const std::function<Will()> will_;
  const Hooks hooks_;
  const bool loud_;
  const std::vector<BrokerNode> nodes_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> since_us_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string last_error_;
  bool retry_ = false;            // retry_now(): skip the rest of the back-off
  Backoff<unsigned> backoff_;     // of rounds of connection attempts, in milliseconds
  unsigned logged_delay_ms_ = 0;  // the back-off step last logged
  Backoff<unsigned> connack_;     // the wait for a CONNACK: grows with each round of nodes that all failed
  size_t node_;                   // index into nodes_ of the node in use or being tried
  size_t failed_in_round_ = 0;    // nodes tried one after the other without a connection
  std::map<size_t, std::string> reported_nodes_;  // node -> the failure this outage last logged
  int64_t lost_us_ = 0;                           // when the last connection ended (0: none yet)
  std::string connected_url_;                     // the node of the last connection ("" none yet)
  NodeState state_;
};

// Connections to one broker that retry at once when one of them connects:
// after a broker restart every status is published again as soon as the
// broker takes connections, not each at the end of its own back-off.
class RetryGroup {
 public:
  void join(MqttConnection* c);
  void leave(MqttConnection* c);
  void connected();  // one of them (or the events' connection) is connected

 private:
  std::mutex mu_;
  std::set<MqttConnection*> members_;
};

// libmosquitto's global set-up, once per process.
void mqtt_init();

}  // namespace qm900::gateway
