// The spool's publishing side (see publisher.h).
#include "publisher.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "model/clock.h"

namespace qm900::gateway {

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
                                  [this](int mid) {
                                    // Wake the publishing thread once per batch of acknowledgements
                                    // (or when all it sent is acknowledged), not once per message.
                                    std::lock_guard<std::mutex> lock(mu_);
                                    acks_.push_back(mid);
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
  st.url = config_.url;
  st.connected = conn_.connected();
  st.since_us = conn_.since_us();
  st.last_error = conn_.last_error();
  st.published = published_;
  st.disconnects = disconnects_;
  return st;
}

void Publisher::run() {
  uint64_t seen_epoch = 0;
  bool stalled = false;               // the library refused a message: wait a moment
  int64_t retained_next = INT64_MAX;  // when the next retained message is due
  std::vector<int> acks;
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
        cv_.wait_for(lock, std::chrono::milliseconds(500), ready);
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

    for (int mid : acks) {
      auto it = mids_.find(mid);
      if (it == mids_.end()) {
        if (auto r = retained_mids_.find(mid); r != retained_mids_.end()) {
          retained_->acked(r->second);
          retained_mids_.erase(r);
        }
        continue;  // else sent on an earlier connection: it is being sent again
      }
      inflight_[it->second] = true;
      mids_.erase(it);
    }
    acks.clear();
    while (!inflight_.empty() && inflight_.begin()->second) {
      spool_.acked(inflight_.begin()->first);
      inflight_.erase(inflight_.begin());
      ++published_;
    }

    if (changed || stalled) {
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

    if (connected) {
      SpoolRecord rec;
      while (inflight_.size() < window_ && spool_.next(rec)) {
        std::string why;
        const int mid = conn_.publish(rec.topic, rec.payload, false, &why);
        if (mid < 0) {
          if (why != "not connected")
            spdlog::warn("publishing event {} failed ({}); trying again", rec.seq, why);
          stalled = true;
          break;
        }
        inflight_.emplace(rec.seq, false);
        mids_[mid] = rec.seq;
        handed_ = rec.seq;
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
