// A reader's retained status and its last will (see status_link.h).
#include "status_link.h"

#include "model/clock.h"
#include "topics.h"

#include <utility>

namespace qm900::gateway {

StatusLink::StatusLink(const MqttConfig& config, const std::string& site, const std::string& reader,
                       std::string instance, RetryGroup& group)
    : topic_(status_topic(site, reader)),
      site_(site),
      reader_(reader),
      instance_(std::move(instance)),
      group_(group) {
  MqttConnection::Hooks hooks;
  hooks.connected = [this] {
    group_.connected();
    publish_current();
  };
  hooks.acked = [this](int) {
    std::lock_guard<std::mutex> lock(mu_);
    if (outstanding_ > 0) --outstanding_;
    cv_.notify_all();
  };
  hooks.disconnected = [this] {
    // Whatever was on its way is sent again with the current status.
    std::lock_guard<std::mutex> lock(mu_);
    outstanding_ = 0;
  };
  auto will = [this] {
    StatusInfo lost;
    lost.reason = "gateway-lost";
    lost.since_us = now_us();
    return MqttConnection::Will{topic_, status_json(site_, reader_, lost, instance_)};
  };
  conn_ = std::make_unique<MqttConnection>(config, config.client_id + "/" + reader, will, std::move(hooks),
                                           false);
  group_.join(conn_.get());
  conn_->start();
}

StatusLink::~StatusLink() {
  group_.leave(conn_.get());
  conn_->stop();
}

void StatusLink::publish_current() {
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (payload_.empty()) return;
    payload = payload_;
    ++outstanding_;
  }
  // Not under mu_: the acknowledgement hook takes it on the network thread.
  if (conn_->publish(topic_, payload, true) < 0) {
    std::lock_guard<std::mutex> lock(mu_);
    --outstanding_;
  }
}

void StatusLink::set(const StatusInfo& status) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    payload_ = status_json(site_, reader_, status, instance_);
  }
  if (conn_->connected()) publish_current();
}

StatusInfo StatusLink::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void StatusLink::stop(std::chrono::milliseconds wait, uint32_t tags_present) {
  StatusInfo stopped = current();
  stopped.tags_present = tags_present;
  stopped.online = false;
  stopped.reason = "stopped";
  stopped.since_us = now_us();
  stopped.error.clear();
  stopped.rounds_per_s = 0.0;
  stopped.reads_per_s = 0.0;
  set(stopped);
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, wait, [this] { return outstanding_ == 0 || !conn_->connected(); });
  }
  conn_->stop();
}

}  // namespace qm900::gateway
