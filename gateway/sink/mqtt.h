// MQTT over libmosquitto: one connection with its own network thread that
// keeps reconnecting (capped exponential back-off) whatever made it fail,
// and the group of a broker's connections that retry together.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backoff.h"
#include "mqtt_config.h"

struct mosquitto;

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
    std::function<void(int mid)> acked;  // PUBACK of a QoS 1 message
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
  int publish(const std::string& topic, const std::string& payload, bool retain, std::string* why = nullptr);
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

 private:
  void run();
  void note_failure(const std::string& reason);
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  const MqttConfig config_;
  const std::string client_id_;
  const std::function<Will()> will_;
  const Hooks hooks_;
  const bool loud_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> since_us_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string last_error_;
  bool retry_ = false;            // retry_now(): skip the rest of the back-off
  bool reported_ = false;         // the current outage has been logged
  Backoff<unsigned> backoff_;     // of connection attempts, in milliseconds
  unsigned logged_delay_ms_ = 0;  // the back-off step last logged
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
