// The readers' retained statuses and the gateway's own (see status_link.h).
#include "status_link.h"

#include "model/clock.h"
#include "topics.h"

#include <utility>

namespace qm900::gateway {

// Remembers the latest status of each reader and mirrors it to the broker over one connection. A
// status is recorded under mu_ before it is sent, so one set while the link is down goes out when
// the connected hook runs publish_all(). The hooks and the callers share outstanding_, the count
// of messages awaiting acknowledgement, and the stopping methods wait on it through cv_. The hooks
// capture this, so the object must stay in place while the connection lives.
StatusLinks::StatusLinks(const MqttConfig& config, const std::string& site, std::string instance,
                         RetryGroup& group)
    : site_(site),
      instance_(std::move(instance)),
      gateway_topic_(gateway_status_topic(site)),
      group_(group),
      online_since_us_(now_us()) {
  MqttConnection::Hooks hooks;
  hooks.connected = [this] {
    group_.connected();
    publish_all();
  };
  // A refusal (MQTT 5: the broker's ACL, say) is the broker's last word on
  // that status: the next one goes all the same.
  hooks.acked = [this](int, int) {
    std::lock_guard<std::mutex> lock(mu_);
    // The disconnected hook may already have zeroed the count, so it is not taken below zero here:
    // wait_acked() tests for exactly 0.
    if (outstanding_ > 0) --outstanding_;
    cv_.notify_all();
  };
  hooks.disconnected = [this] {
    // Whatever was on its way goes again with the next connection.
    std::lock_guard<std::mutex> lock(mu_);
    outstanding_ = 0;
    cv_.notify_all();
  };
  auto will = [this] {
    return MqttConnection::Will{
        gateway_topic_, gateway_status_json(site_, instance_, GatewayState{false, "gateway-lost", now_us()})};
  };
  conn_ =
      std::make_unique<MqttConnection>(config, config.client_id + "/status", will, std::move(hooks), false);
  group_.join(conn_.get());
}

StatusLinks::~StatusLinks() {
  // The group was given a raw pointer, so it has to let go before conn_ is freed. Being the last
  // member, conn_ is also destroyed before the mutex and map its hooks use.
  group_.leave(conn_.get());
  conn_->stop();
}

void StatusLinks::start() { conn_->start(); }

// Not under mu_: the acknowledgement hook takes it on the network thread.
void StatusLinks::publish(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the send because the acknowledgement can arrive before publish() returns.
    // Counted afterwards, it would find 0, be ignored, and leave the count stuck at 1.
    ++outstanding_;
  }
  if (conn_->publish(topic, payload, true) < 0) {
    std::lock_guard<std::mutex> lock(mu_);
    --outstanding_;
  }
}

void StatusLinks::publish_all() {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A reconnection during stop() must not announce the gateway as online again, hence the test
    // of stopping_. The online moment is fixed at construction, so reconnecting does not move it.
    out.emplace_back(gateway_topic_,
                     gateway_status_json(site_, instance_,
                                         stopping_ ? GatewayState{false, "stopped", now_us()}
                                                   : GatewayState{true, "", online_since_us_}));
    for (const auto& [name, r] : readers_)
      if (!r.payload.empty()) out.emplace_back(status_topic(site_, name), r.payload);
  }
  // Sent from a copy once mu_ is released, since publish() locks the same non-recursive mutex.
  for (const auto& [topic, payload] : out) publish(topic, payload);
}

void StatusLinks::set(const std::string& reader, const StatusInfo& status) {
  std::string payload = status_json(site_, reader, status, instance_, gateway_topic_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Reader& r = readers_[reader];
    r.status = status;
    r.payload = payload;
  }
  if (conn_->connected()) publish(status_topic(site_, reader), payload);
}

StatusInfo StatusLinks::current(const std::string& reader) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = readers_.find(reader);
  return it == readers_.end() ? StatusInfo{} : it->second.status;
}

void StatusLinks::wait_acked(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // A lost connection ends the wait early. The outcome is not reported, so callers go on the same
  // way after a time-out.
  cv_.wait_for(lock, wait, [this] { return outstanding_ == 0 || !conn_->connected(); });
}

void StatusLinks::stop_reader(const std::string& reader, std::chrono::milliseconds wait,
                              uint32_t tags_present) {
  StatusInfo stopped = current(reader);
  stopped.tags_present = tags_present;
  stopped.online = false;
  stopped.reason = "stopped";
  stopped.since_us = now_us();
  stopped.error.clear();
  stopped.rounds_per_s = 0.0;
  stopped.reads_per_s = 0.0;
  set(reader, stopped);
  wait_acked(wait);
  std::lock_guard<std::mutex> lock(mu_);
  // Erased only after the wait, so that a reconnection meanwhile still replays the stopped status
  // from the record.
  readers_.erase(reader);
}

void StatusLinks::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (conn_->connected())
    publish(gateway_topic_, gateway_status_json(site_, instance_, GatewayState{false, "stopped", now_us()}));
  wait_acked(wait);
  conn_->stop();
}

}  // namespace qm900::gateway
