// The retained status topics of every reader and the gateway's own, all on
// one connection whose last will says the gateway is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_json.h"
#include "mqtt.h"
#include "mqtt_config.h"

namespace qm900::gateway {

// qm900/<site>/<reader>/status, retained: each reader's status as JSON
// (status_json); and qm900/<site>/gateway/status, retained: the gateway's
// own (gateway_status_json), "online" while this connection lives. Its last
// will is the gateway's status "offline, gateway-lost", made at each
// connection attempt with that moment as its `since`: when the gateway dies
// the broker says so on one topic, which every reader's status names. One
// connection whatever the number of readers (a will per reader would take a
// connection per reader). On every (re)connection the gateway's status goes
// out first, then every reader's current one, so a node of a cluster that
// the gateway moves to has them all.
class StatusLinks {
 public:
  StatusLinks(const MqttConfig& config, const std::string& site, std::string instance, RetryGroup& group);
  ~StatusLinks();
  StatusLinks(const StatusLinks&) = delete;
  StatusLinks& operator=(const StatusLinks&) = delete;

  void start();
  // A reader's current status; published now if connected, else on (re)connect.
  void set(const std::string& reader, const StatusInfo& status);
  StatusInfo current(const std::string& reader) const;
  // Publishes the reader's "offline, stopped" (with the tags carried over,
  // rates 0), waits up to `wait` for the broker's acknowledgement, and
  // forgets the reader.
  void stop_reader(const std::string& reader, std::chrono::milliseconds wait, uint32_t tags_present);
  // Publishes the gateway's "offline, stopped", waits up to `wait` for the
  // acknowledgement of all that is on its way, then disconnects.
  void stop(std::chrono::milliseconds wait);

  bool connected() const { return conn_->connected(); }

 private:
  void publish(const std::string& topic, const std::string& payload);
  void publish_all();
  void wait_acked(std::chrono::milliseconds wait);

  const std::string site_;
  const std::string instance_;
  const std::string gateway_topic_;
  RetryGroup& group_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Reader {
    StatusInfo status;
    std::string payload;  // empty: nothing to say yet
  };
  std::map<std::string, Reader> readers_;
  int64_t online_since_us_ = 0;  // the gateway's status "online" since then
  bool stopping_ = false;
  int outstanding_ = 0;  // status messages not yet acknowledged
  std::unique_ptr<MqttConnection> conn_;
};

}  // namespace qm900::gateway
