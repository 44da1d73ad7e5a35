// The spool's publishing side (see publisher.h).
#include "publisher.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>

#include "event_json.h"
#include "model/clock.h"

namespace qm900::gateway {

// The reason codes a PUBACK may carry (MQTT 5.0, 3.4.2.1). Below 0x80 the
// message is delivered (0x10: delivered, nobody subscribed). Of the
// refusals, these may pass later: quota exceeded (the broker's rate or size
// limits), server busy, receive maximum exceeded and a packet identifier in
// use (both the connection's state, not the message's). Every other refusal
// (not authorized, topic name invalid, payload format invalid,
// implementation specific, unspecified) says the same of this message each
// time it is sent.
PubackVerdict puback_verdict(int reason) {
  switch (reason) {
    case 0x97:  // quota exceeded
    case 0x89:  // server busy
    case 0x93:  // receive maximum exceeded
    case 0x91:  // packet identifier in use
      return PubackVerdict::retry;
    default:
      return reason < 0x80 ? PubackVerdict::delivered : PubackVerdict::set_aside;
  }
}

namespace {
std::string mosquitto_reason(int reason) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(reason) & 0xFFu);
  return std::string(mosquitto_reason_string(reason)) + ", " + code;
}

// One line of dead-letter.jsonl: when, why, where, and the event as it was
// published (its JSON, or the payload as text if it is not ours).
std::string dead_letter_json(const SpoolRecord& rec, int reason, int64_t now) {
  nlohmann::ordered_json j;
  j["time"] = iso_time_ms(now);
  j["reason_code"] = reason;
  j["reason"] = mosquitto_reason_string(reason);
  j["topic"] = rec.topic;
  j["seq"] = rec.seq;
  auto event = nlohmann::ordered_json::parse(rec.payload, nullptr, false);
  if (event.is_discarded())
    j["payload"] = rec.payload;
  else
    j["event"] = std::move(event);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Publisher::Publisher(const MqttConfig& config, SpooledEvents& spool, RetryGroup& group)
    : config_(config),
      spool_(spool),
      group_(group),
      conn_(config, config.client_id, {},
            MqttConnection::Hooks{[this] {
                                    group_.connected();
                                    std::lock_guard<std::mutex> lock(mu_);
                                    connected_ = true;
                                    ++epoch_;
                                    cv_.notify_all();
                                  },
                                  [this] {
                                    std::lock_guard<std::mutex> lock(mu_);
                                    connected_ = false;
                                    if (!stop_) ++disconnects_;
                                    ++epoch_;
                                    cv_.notify_all();
                                  },
                                  [this](int mid, int reason) {
                                    // Wake the publishing thread once per batch of acknowledgements
                                    // (or when all it sent is acknowledged), not once per message.
                                    std::lock_guard<std::mutex> lock(mu_);
                                    acks_.emplace_back(mid, reason);
                                    if (acks_.size() >= std::min<size_t>(config_.inflight, outstanding_))
                                      cv_.notify_all();
                                  }},
            true) {
  group_.join(&conn_);
}

Publisher::~Publisher() {
  stop();
  group_.leave(&conn_);
}

void Publisher::start() {
  thread_ = std::thread([this] { run(); });
  conn_.start();
}

void Publisher::notify() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!data_) {
    data_ = true;
    cv_.notify_all();
  }
}

bool Publisher::drain(std::chrono::milliseconds wait) {
  // The spool itself, not the count of the last round: events appended a
  // moment ago (the final departures at stop) count too.
  auto done = [this] { return spool_.stats().pending == 0 && (!retained_ || retained_->idle(now_us())); };
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [&] { return done() || !connected_ || stop_; });
  return done();
}

void Publisher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
  conn_.stop();
}

BrokerStatus Publisher::status() const {
  BrokerStatus st;
  const MqttConnection::NodeState node = conn_.node_state();
  st.url = node.node;
  for (const BrokerNode& n : config_.nodes) st.nodes.push_back(n.url);
  if (st.nodes.empty()) st.nodes.push_back(config_.url);
  st.previous = node.previous;
  st.failovers = node.failovers;
  st.last_outage_us = node.last_outage_us;
  st.last_failover_us = node.last_failover_us;
  st.connected = conn_.connected();
  st.since_us = conn_.since_us();
  st.last_error = conn_.last_error();
  st.published = published_;
  st.disconnects = disconnects_;
  st.set_aside = set_aside_;
  return st;
}

void Publisher::run() {
  uint64_t seen_epoch = 0;
  bool stalled = false;               // the library or the broker refused a message for now: wait a moment
  int64_t stalled_until = 0;          // and send again from then on
  int64_t retained_next = INT64_MAX;  // when the next retained message is due
  std::vector<std::pair<int, int>> acks;
  for (;;) {
    bool connected;
    bool changed;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto ready = [&] {
        return stop_ || !acks_.empty() || epoch_ != seen_epoch ||
               (connected_ && data_ && !stalled && inflight_.size() < window_);
      };
      if (stalled)
        cv_.wait_until(lock, wall_time(stalled_until), ready);
      else if (retained_next < INT64_MAX && connected_)
        cv_.wait_until(lock, wall_time(retained_next), ready);
      else
        cv_.wait(lock, ready);
      if (stop_) break;
      acks.swap(acks_);
      connected = connected_;
      changed = epoch_ != seen_epoch;
      seen_epoch = epoch_;
      data_ = false;
    }

    bool refused_for_now = false;
    for (const auto& [mid, reason] : acks) {
      auto it = mids_.find(mid);
      if (it == mids_.end()) {
        if (auto r = retained_mids_.find(mid); r != retained_mids_.end()) {
          // A retained message refused is the broker's last word on
          // it: the next present or config goes all the same.
          if (reason >= 0x80)
            spdlog::debug("the broker refused a retained message ({})", mosquitto_reason(reason));
          retained_->acked(r->second);
          retained_mids_.erase(r);
        }
        continue;  // else sent on an earlier connection: it is being sent again
      }
      const uint64_t seq = it->second;
      mids_.erase(it);
      Inflight& in = inflight_[seq];
      switch (puback_verdict(reason)) {
        case PubackVerdict::delivered:
          in.acked = true;
          retry_.reset();
          break;
        case PubackVerdict::set_aside:
          if (spool_.set_aside(dead_letter_json(in.record, reason, now_us()))) {
            in.acked = true;
            ++set_aside_;
            spdlog::warn("the broker refused event {} on {} ({}): set aside in the dead-letter file", seq,
                         in.record.topic, mosquitto_reason(reason));
          } else {
            refused_for_now = true;
          }
          break;
        case PubackVerdict::retry:
          spdlog::warn("the broker refused event {} for now ({}); sending it again in {:.3g} s", seq,
                       mosquitto_reason(reason), retry_.wait() / 1000.0);
          refused_for_now = true;
          break;
      }
    }
    acks.clear();
    if (refused_for_now && !stalled) {
      // Everything from the first one not acknowledged goes again, after the back-off.
      stalled = true;
      stalled_until = now_us() + static_cast<int64_t>(retry_.wait()) * 1000;
    }
    while (!inflight_.empty() && inflight_.begin()->second.acked) {
      spool_.acked(inflight_.begin()->first);
      inflight_.erase(inflight_.begin());
      ++published_;
    }

    const bool resume = stalled && now_us() >= stalled_until;
    if (changed || resume) {
      // A new connection (or a refused message): everything not yet
      // acknowledged goes again, in order.
      inflight_.clear();
      mids_.clear();
      spool_.rewind();
      handed_ = spool_.stats().acked_seq;
      if (changed && retained_) {
        retained_mids_.clear();
        retained_->lost_connection();
      }
      if (resume && !changed) retry_.grow();
      stalled = false;
      if (changed && connected) {
        if (const uint64_t waiting = spool_.stats().pending)
          spdlog::info("publishing {} events that waited in the spool", waiting);
      }
    }

    if (connected && retained_) {
      // Before the events that follow: a present made now goes out
      // ahead of every event spooled after it (retained.h).
      const int64_t now = now_us();
      for (const RetainedMessage& m : retained_->due(changed, now, handed_, &retained_next)) {
        std::string why;
        const int mid = conn_.publish(m.topic, m.payload, true, &why);
        if (mid >= 0)
          retained_mids_[mid] = m.token;
        else if (why != "not connected")
          spdlog::warn("publishing the retained {} failed ({}); it goes again on the next connection",
                       m.topic, why);
      }
    }

    if (connected && !stalled) {
      SpoolRecord rec;
      const bool v5 = config_.protocol == 5;
      MqttConnection::UserProperties props;
      while (inflight_.size() < window_ && spool_.next(rec)) {
        std::string why;
        props.clear();
        EventKeys keys;
        if (v5 && event_keys(rec.payload, keys))
          props = {{"id", std::string(keys.id)},
                   {"reader", std::string(keys.reader)},
                   {"event", std::string(keys.event)}};
        const int mid = conn_.publish(rec.topic, rec.payload, false, &why, v5 ? &props : nullptr);
        if (mid < 0) {
          if (why != "not connected")
            spdlog::warn("publishing event {} failed ({}); trying again", rec.seq, why);
          stalled = true;
          stalled_until = now_us() + static_cast<int64_t>(retry_.wait()) * 1000;
          break;
        }
        const uint64_t seq = rec.seq;
        Inflight& in = inflight_[seq];
        in.acked = false;
        if (v5) in.record = std::move(rec);
        mids_[mid] = seq;
        handed_ = seq;
      }
      if (inflight_.size() >= window_) {
        // Full window: more data may be waiting; look again on the next ack.
        std::lock_guard<std::mutex> lock(mu_);
        data_ = true;
      }
    }

    std::lock_guard<std::mutex> lock(mu_);
    outstanding_ = inflight_.size();
    cv_.notify_all();  // drain() waits on the count
  }
}

}  // namespace qm900::gateway
