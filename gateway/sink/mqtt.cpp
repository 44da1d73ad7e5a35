// libmosquitto connections. The network loop is our own thread around
// mosquitto_loop() rather than mosquitto_loop_start(): the library's loop
// gives up for good after some failures (a TLS handshake, a name that does
// not resolve), and a site gateway must keep trying whatever the broker did.
#include "mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "model/clock.h"

namespace qm900::gateway {

void mqtt_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

namespace {
// The first wait before a new connection attempt; each failure doubles it,
// up to reconnect_max_s.
constexpr unsigned kReconnectFirstMs = 250;

std::string rc_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  // libmosquitto 2.0's mosquitto_strerror() does not know its own code.
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer within the keep-alive";
  return mosquitto_strerror(rc);
}

// The first wait for a CONNACK. Loopback and a LAN answer in milliseconds; a
// node whose cluster is electing a leader answers only once it has one (5 to
// 9 s for nats-server), while another node may serve already. Each round of
// nodes that all failed doubles it, up to the keep-alive, so that a slow link
// is served in the end.
constexpr unsigned kConnackMs = 3000;

std::vector<BrokerNode> nodes_of(const MqttConfig& c) {
  if (!c.nodes.empty()) return c.nodes;
  return {BrokerNode{c.url, c.host, c.port}};
}

std::string seconds_text(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(us) / 1e6);
  return buf;
}
}  // namespace

MqttConnection::MqttConnection(MqttConfig config, std::string client_id, std::function<Will()> will,
                               Hooks hooks, bool loud)
    : config_(std::move(config)),
      client_id_(std::move(client_id)),
      will_(std::move(will)),
      hooks_(std::move(hooks)),
      loud_(loud),
      nodes_(nodes_of(config_)),  // config_: `config` is moved from
      backoff_(kReconnectFirstMs, config_.reconnect_max_s * 1000),
      connack_(kConnackMs, std::max<unsigned>(kConnackMs, config_.keepalive_s * 1000)),
      node_(config_.first_node % nodes_.size()) {
  state_.node = nodes_[node_].url;
  mqtt_init();
  // A clean session: the gateway's own spool resends whatever was not
  // acknowledged, so a session kept by the broker adds nothing.
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (!mosq_) throw std::runtime_error("cannot create an MQTT client: " + std::string(std::strerror(errno)));
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       config_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(mosq_, config_.inflight);
  mosquitto_connect_callback_set(mosq_, &MqttConnection::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttConnection::on_disconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttConnection::on_publish);
  mosquitto_log_callback_set(mosq_, &MqttConnection::on_log);
  auto check = [&](int rc, const char* what) {
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error(std::string(what) + ": " + rc_text(rc));
    }
  };
  if (!config_.user.empty())
    check(mosquitto_username_pw_set(mosq_, config_.user.c_str(),
                                    config_.password.empty() ? nullptr : config_.password.c_str()),
          "MQTT credentials");
  if (config_.tls) {
    const TlsFiles& t = config_.tls_files;
    auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    if (t.ca_file.empty() && t.ca_path.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    check(mosquitto_tls_set(mosq_, c(t.ca_file), c(t.ca_path), c(t.cert_file), c(t.key_file), nullptr),
          "MQTT TLS settings");
    check(mosquitto_tls_opts_set(mosq_, 1 /* verify the broker */, nullptr, nullptr), "MQTT TLS settings");
  }
}

MqttConnection::~MqttConnection() {
  stop();
  mosquitto_destroy(mosq_);
}

void MqttConnection::start() {
  thread_ = std::thread([this] { run(); });
}

std::string MqttConnection::last_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

MqttConnection::NodeState MqttConnection::node_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

bool MqttConnection::connack_overdue(int64_t started_us) const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_us() - started_us > static_cast<int64_t>(connack_.wait()) * 1000;
}

int MqttConnection::publish(const std::string& topic, const std::string& payload, bool retain,
                            std::string* why, const UserProperties* properties) {
  int mid = -1;
  mosquitto_property* props = nullptr;
  if (config_.protocol == 5) {
    // Failures here are out of memory only; the message goes without them.
    mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "application/json");
    if (config_.message_expiry_s && !retain)
      mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, config_.message_expiry_s);
    if (properties)
      for (const auto& [name, value] : *properties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
  }
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, retain, props);
  mosquitto_property_free_all(&props);
  // Not connected: libmosquitto keeps the message queued for the next
  // connection; the caller sends it again anyway (at least once).
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    if (why) *why = rc_text(rc);
    return -1;
  }
  if (rc == MOSQ_ERR_NO_CONN) {
    if (why) *why = "not connected";
    return -1;
  }
  return mid;
}

void MqttConnection::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Queues DISCONNECT and wakes the loop; when not connected there is no
  // socket to close and the loop ends on its own.
  mosquitto_disconnect(mosq_);
  thread_.join();
}

void MqttConnection::retry_now() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    retry_ = true;
    backoff_.reset();
  }
  cv_.notify_all();
}

void MqttConnection::note_failure(const std::string& url, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  last_error_ = reason;
  // Each node's failure once per outage: a cluster whose nodes are all
  // away says so once per node, not once per round.
  auto [it, fresh] = reported_nodes_.emplace(node_, reason);
  if (!fresh && it->second == reason) return;
  it->second = reason;
  if (loud_)
    spdlog::warn("broker {} unreachable: {}; retrying{} (at most every {} s)", url, reason,
                 nodes_.size() > 1 ? " the cluster's other nodes" : "", config_.reconnect_max_s);
  else
    spdlog::debug("{}: broker {} unreachable: {}", client_id_, url, reason);
}

void MqttConnection::run() {
  while (!stop_) {
    BrokerNode node;
    {
      std::lock_guard<std::mutex> lock(mu_);
      retry_ = false;
      node = nodes_[node_];
      state_.node = node.url;
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (will_) {
      // Made now, so that its `since` is this attempt's.
      const Will will = will_();
      rc = mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                              will.payload.data(), 1, true);
      if (rc != MOSQ_ERR_SUCCESS) spdlog::error("{}: cannot set the last will: {}", client_id_, rc_text(rc));
    }
    const int64_t attempt_us = now_us();
    bool silent = false;  // the node took the connection but sent no CONNACK in time
    if (config_.protocol == 5 && config_.session_expiry_s) {
      // libmosquitto has no asynchronous connect with properties: the
      // TCP connection is made here, waiting on it (the CONNACK is not).
      mosquitto_property* props = nullptr;
      mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, config_.session_expiry_s);
      rc =
          mosquitto_connect_bind_v5(mosq_, node.host.c_str(), node.port, config_.keepalive_s, nullptr, props);
      mosquitto_property_free_all(&props);
    } else {
      rc = mosquitto_connect_async(mosq_, node.host.c_str(), node.port, config_.keepalive_s);
    }
    while (rc == MOSQ_ERR_SUCCESS && !stop_) {
      rc = mosquitto_loop(mosq_, connected_ ? 1000 : 100, 1);
      if (rc == MOSQ_ERR_SUCCESS && !connected_ && connack_overdue(attempt_us)) {
        silent = true;
        break;
      }
    }
    if (stop_ || silent) {
      // Leave cleanly so that the broker drops the will; a broker that
      // does not take the DISCONNECT within a second is left as it is.
      if (rc == MOSQ_ERR_SUCCESS) {
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
      }
    }
    const bool was_connected = connected_.exchange(false);
    if (was_connected) {
      since_us_ = now_us();
      {
        std::lock_guard<std::mutex> lock(mu_);
        lost_us_ = since_us_;
      }
      if (hooks_.disconnected) hooks_.disconnected();
    }
    if (stop_) break;
    std::string reason = rc_text(rc);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A refused CONNACK was noted by on_connect with its reason.
      if (last_error_.rfind("refused", 0) == 0) reason = last_error_;
      if (silent) reason = "no answer to CONNECT within " + seconds_text(int64_t{connack_.wait()} * 1000);
    }
    if (was_connected) {
      // The loss is said once, as itself; failures to reconnect after
      // it are "unreachable".
      if (loud_) spdlog::warn("broker {} disconnected: {}", node.url, reason);
      std::lock_guard<std::mutex> lock(mu_);
      reported_nodes_[node_] = reason;
      last_error_ = reason;
    } else {
      note_failure(node.url, reason);
    }
    std::unique_lock<std::mutex> lock(mu_);
    // The next node at once; a pause only once every node has failed
    // (a lost node counts as tried: it may be dying).
    node_ = (node_ + 1) % nodes_.size();
    if (++failed_in_round_ < nodes_.size()) continue;
    failed_in_round_ = 0;
    // Each step of the back-off once, up to its cap.
    const unsigned delay_ms = backoff_.wait();
    if (loud_ && delay_ms != logged_delay_ms_) {
      spdlog::info("broker {}: next connection attempt in {:.3g} s", nodes_[node_].url, delay_ms / 1000.0);
      logged_delay_ms_ = delay_ms;
    }
    if (cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stop_.load() || retry_; }) &&
        retry_)
      continue;  // the broker is back: from the first step again
    backoff_.grow();
    connack_.grow();
  }
}

void MqttConnection::on_connect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttConnection*>(self);
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->last_error_ = std::string("refused by the broker: ") +
                     (c->config_.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    const std::string& url = c->nodes_[c->node_].url;
    NodeState& st = c->state_;
    const bool first = c->connected_url_.empty();
    const int64_t now = now_us();
    // Without the broker: since the connection was lost.
    st.last_outage_us = c->lost_us_ ? now - c->lost_us_ : -1;
    const bool moved = !first && c->connected_url_ != url;
    if (moved) {
      ++st.failovers;
      st.last_failover_us = now;
    }
    st.previous = c->connected_url_;
    st.node = url;
    c->connected_url_ = url;
    if (c->loud_) {
      if (first)
        spdlog::info("broker {} connected", url);
      else if (moved)
        spdlog::warn("broker failover: {} -> {}, {} without a broker (failover {} since start)", st.previous,
                     url, seconds_text(st.last_outage_us), st.failovers);
      else
        spdlog::info("broker {} connected again, {} without a broker", url, seconds_text(st.last_outage_us));
    }
    c->reported_nodes_.clear();
    c->failed_in_round_ = 0;
    c->last_error_.clear();
    c->backoff_.reset();
    c->logged_delay_ms_ = 0;
    c->connack_.reset();
  }
  c->connected_ = true;
  c->since_us_ = now_us();
  if (c->hooks_.connected) c->hooks_.connected();
}

void MqttConnection::on_disconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttConnection*>(self);
  if (rc != 0 && c->connected_)
    spdlog::debug("{}: connection lost ({})", c->client_id_, mosquitto_strerror(rc));
}

void MqttConnection::on_publish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
  auto* c = static_cast<MqttConnection*>(self);
  if (c->hooks_.acked) c->hooks_.acked(mid, reason);
}

void MqttConnection::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
    spdlog::debug("libmosquitto ({}): {}", static_cast<MqttConnection*>(self)->client_id_, text);
  else
    spdlog::trace("libmosquitto ({}): {}", static_cast<MqttConnection*>(self)->client_id_, text);
}

// ---- RetryGroup ---------------------------------------------------------------

void RetryGroup::join(MqttConnection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.insert(c);
}

void RetryGroup::leave(MqttConnection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.erase(c);
}

void RetryGroup::connected() {
  std::lock_guard<std::mutex> lock(mu_);
  for (MqttConnection* c : members_)
    if (!c->connected()) c->retry_now();
}

}  // namespace qm900::gateway
