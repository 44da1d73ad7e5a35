// libmosquitto connections. The network loop is our own thread around
// mosquitto_loop() rather than mosquitto_loop_start(): the library's loop
// gives up for good after some failures (a TLS handshake, a name that does
// not resolve), and a site gateway must keep trying whatever the broker did.
#include "mqtt.h"

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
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
  return mosquitto_strerror(rc);
}
}  // namespace

MqttConnection::MqttConnection(MqttConfig config, std::string client_id, std::function<Will()> will,
                               Hooks hooks, bool loud)
    : config_(std::move(config)),
      client_id_(std::move(client_id)),
      will_(std::move(will)),
      hooks_(std::move(hooks)),
      loud_(loud),
      backoff_(kReconnectFirstMs, config_.reconnect_max_s * 1000)  // config_: `config` is moved from
{
  mqtt_init();
  // A clean session: the gateway's own spool resends whatever was not
  // acknowledged, so a session kept by the broker adds nothing.
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (!mosq_) throw std::runtime_error("cannot create an MQTT client: " + std::string(std::strerror(errno)));
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(mosq_, config_.inflight);
  mosquitto_connect_callback_set(mosq_, &MqttConnection::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttConnection::on_disconnect);
  mosquitto_publish_callback_set(mosq_, &MqttConnection::on_publish);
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

int MqttConnection::publish(const std::string& topic, const std::string& payload, bool retain,
                            std::string* why) {
  int mid = -1;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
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

void MqttConnection::note_failure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool again = reported_ && reason == last_error_;
  last_error_ = reason;
  if (again) return;
  reported_ = true;
  const std::string url = config_.url;
  if (loud_)
    spdlog::warn("broker {} unreachable: {}; retrying (at most every {} s)", url, reason,
                 config_.reconnect_max_s);
  else
    spdlog::debug("{}: broker {} unreachable: {}", client_id_, url, reason);
}

void MqttConnection::run() {
  while (!stop_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      retry_ = false;
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (will_) {
      // Made now, so that its `since` is this attempt's.
      const Will will = will_();
      rc = mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                              will.payload.data(), 1, true);
      if (rc != MOSQ_ERR_SUCCESS) spdlog::error("{}: cannot set the last will: {}", client_id_, rc_text(rc));
    }
    rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
    while (rc == MOSQ_ERR_SUCCESS && !stop_) rc = mosquitto_loop(mosq_, 1000, 1);
    if (stop_) {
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
      if (hooks_.disconnected) hooks_.disconnected();
    }
    if (stop_) break;
    std::string reason = rc_text(rc);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A refused CONNACK was noted by on_connect with its reason.
      if (last_error_.rfind("refused", 0) == 0) reason = last_error_;
    }
    if (was_connected) {
      // The loss is said once, as itself; failures to reconnect after
      // it are "unreachable".
      if (loud_) spdlog::warn("broker {} disconnected: {}", config_.url, reason);
      std::lock_guard<std::mutex> lock(mu_);
      reported_ = true;
      last_error_ = reason;
    } else {
      note_failure(reason);
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Each step of the back-off once, up to its cap.
    const unsigned delay_ms = backoff_.wait();
    if (loud_ && delay_ms != logged_delay_ms_) {
      spdlog::info("broker {}: next connection attempt in {:.3g} s", config_.url, delay_ms / 1000.0);
      logged_delay_ms_ = delay_ms;
    }
    if (cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stop_.load() || retry_; }) &&
        retry_)
      continue;  // the broker is back: from the first step again
    backoff_.grow();
  }
}

void MqttConnection::on_connect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttConnection*>(self);
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->last_error_ = std::string("refused by the broker: ") + mosquitto_connack_string(rc);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    if (c->loud_) spdlog::info("broker {} connected", c->config_.url);
    c->reported_ = false;
    c->last_error_.clear();
    c->backoff_.reset();
    c->logged_delay_ms_ = 0;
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

void MqttConnection::on_publish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttConnection*>(self);
  if (c->hooks_.acked) c->hooks_.acked(mid);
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
