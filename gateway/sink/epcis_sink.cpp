// The EPCIS sink's delivery loop and its HTTP delivery (see epcis_sink.h).
#include "epcis_sink.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <random>
#include <map>

#include "http_client.h"
#include "model/clock.h"
#include "mqtt.h"

namespace qm900::gateway {

using ojson = nlohmann::ordered_json;

namespace {

// Answers that say nothing of the document: it goes again, as it is.
bool retried(int status) {
  return status < 200 || (status >= 300 && status < 400) || status >= 500 || status == 401 || status == 403 ||
         status == 404 || status == 407 || status == 408 || status == 429;
}

std::string describe(const EpcisDelivery::Result& r) {
  if (r.status == 0) return r.error;
  std::string s = "HTTP " + std::to_string(r.status);
  if (!r.answer.empty()) {
    // The server's words, one line, bounded: they go into the log.
    std::string a = r.answer.substr(0, 200);
    for (char& c : a)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    s += ": " + a;
  }
  return s;
}

class HttpDelivery : public EpcisDelivery {
 public:
  HttpDelivery(const EpcisTransport& t, HttpUrl url)
      : url_(std::move(url)), target_(t.capture_url), token_(t.token), client_(url_, [&] {
          HttpClient::Options o;
          o.ca_file = t.ca_file;
          o.connect_ms = std::min<uint32_t>(t.timeout_ms, 10000);
          o.answer_ms = t.timeout_ms;
          o.max_body = 4096;
          return o;
        }()) {}
  Result send(const std::string& document) override {
    std::vector<std::pair<std::string, std::string>> headers = {{"GS1-EPCIS-Version", "2.0"},
                                                                {"GS1-CBV-Version", "2.0"}};
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    const HttpAnswer a = client_.post("/capture", "application/ld+json", document, headers);
    return {a.status, a.body, a.error};
  }
  void cancel() override { client_.cancel(); }
  std::string target() const override { return target_; }

 private:
  const HttpUrl url_;
  const std::string target_;
  const std::string token_;
  HttpClient client_;
};

class MqttDelivery : public EpcisDelivery {
 public:
  MqttDelivery(const MqttConfig& config, std::string topic, uint32_t timeout_ms)
      : topic_(std::move(topic)),
        timeout_ms_(timeout_ms),
        conn_(config, config.client_id + "-epcis", {},
              MqttConnection::Hooks{[this] { changed(); }, [this] { changed(); },
                                    [this](int mid, int reason) {
                                      std::lock_guard<std::mutex> lock(mu_);
                                      acked_[mid] = reason;
                                      cv_.notify_all();
                                    }},
              true) {
    conn_.start();
  }
  ~MqttDelivery() override { conn_.stop(); }

  Result send(const std::string& document) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return cancelled_ || conn_.connected(); });
    if (cancelled_) return {0, "", "cancelled"};
    if (!conn_.connected())
      return {0, "",
              "the broker is not connected" +
                  (conn_.last_error().empty() ? std::string() : ": " + conn_.last_error())};
    std::string why;
    lock.unlock();
    const int mid = conn_.publish(topic_, document, false, &why);
    lock.lock();
    if (mid < 0) return {0, "", "the broker took no message: " + why};
    const bool acked = cv_.wait_until(lock, deadline, [&] { return cancelled_ || acked_.count(mid) > 0; });
    const int reason = acked ? acked_[mid] : 0;
    acked_.erase(mid);
    if (cancelled_) return {0, "", "cancelled"};
    if (!acked) return {0, "", "no PUBACK from the broker in time"};
    // An MQTT 5 refusal: the document goes again with the back-off, as
    // after any answer that says nothing of the document itself.
    if (reason >= 0x80)
      return {0, "", "the broker refused the document (reason code " + std::to_string(reason) + ")"};
    return {200, "", ""};
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  std::string target() const override { return "mqtt " + topic_; }

 private:
  void changed() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  const std::string topic_;
  const uint32_t timeout_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> acked_;  // PUBACKs not yet taken: message id -> reason code
  bool cancelled_ = false;
  MqttConnection conn_;  // last: its hooks use the members above
};

}  // namespace

std::unique_ptr<EpcisDelivery> mqtt_delivery(const MqttConfig& mqtt, const std::string& topic,
                                             uint32_t timeout_ms) {
  return std::make_unique<MqttDelivery>(mqtt, topic, timeout_ms);
}

std::unique_ptr<EpcisDelivery> http_delivery(const EpcisTransport& t) {
  std::string why;
  auto url = parse_http_url(t.capture_url, &why);
  if (!url) throw std::runtime_error("capture_url " + t.capture_url + ": " + why);
  return std::make_unique<HttpDelivery>(t, std::move(*url));
}

EpcisSink::EpcisSink(Options options, SpooledEvents& events, EpcisDelivery& delivery, RawUri raw_uri,
                     DeadLetter dead_letter)
    : options_(std::move(options)),
      events_(events),
      delivery_(delivery),
      raw_uri_(std::move(raw_uri)),
      dead_letter_(std::move(dead_letter)) {
  status_.enabled = true;
  status_.target = delivery_.target();
  status_.since_us = now_us();
}

EpcisSink::~EpcisSink() { stop(); }

void EpcisSink::start() {
  thread_ = std::thread([this] { run(); });
}

void EpcisSink::notify() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!data_) {
    data_ = true;
    cv_.notify_all();
  }
}

void EpcisSink::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  delivery_.cancel();
  thread_.join();
}

EpcisStatus EpcisSink::status() const {
  EpcisStatus st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = status_;
  }
  st.pending = events_.stats().pending;
  return st;
}

void EpcisSink::note_failure(const std::string& why, size_t events) {
  std::lock_guard<std::mutex> lock(mu_);
  ++status_.retries;
  if (!status_.failing) {
    spdlog::warn("EPCIS: {}: {}; the {} events of the document wait and go again, in order, with back-off",
                 status_.target, why, events);
    status_.failing = true;
    status_.since_us = now_us();
  } else if (why != status_.last_error) {
    spdlog::warn("EPCIS: {}: {}", status_.target, why);
  }
  status_.last_error = why;
}

void EpcisSink::note_success() {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_.failing) {
    spdlog::info("EPCIS: {} takes events again, after {}", status_.target,
                 duration_text(now_us() - status_.since_us));
    status_.failing = false;
    status_.since_us = now_us();
    status_.last_error.clear();
  }
  status_.last_delivery_us = now_us();
}

bool EpcisSink::wait_back_off(Backoff<uint32_t>& backoff) {
  static thread_local std::minstd_rand rng(std::random_device{}());
  uint64_t ms = backoff.next();
  // +-25%: gateways that failed together do not all come back at once.
  ms = ms - ms / 4 + (ms / 2 ? rng() % (ms / 2 + 1) : 0);
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_; });
}

bool EpcisSink::deliver(const std::vector<Item>& items, bool split) {
  ojson list = ojson::array();
  for (const Item& i : items) list.push_back(i.event);
  const std::string doc = epcis_document(std::vector<ojson>(list.begin(), list.end()), now_us());
  Backoff<uint32_t> backoff(options_.retry_min_ms, options_.retry_max_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return false;
    }
    const EpcisDelivery::Result r = delivery_.send(doc);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ && r.status == 0) return false;  // cancelled by stop(): no failure of the server's
      status_.last_status = r.status;
    }
    const bool ok = r.status >= 200 && r.status < 300;
    if (ok || (r.status == 409 && items.size() == 1)) {
      note_success();
      std::lock_guard<std::mutex> lock(mu_);
      status_.delivered += items.size();
      ++status_.documents;
      if (!ok) ++status_.duplicates;
      return true;
    }
    if (retried(r.status)) {
      note_failure(describe(r), items.size());
      if (!wait_back_off(backoff)) return false;
      continue;
    }
    if (items.size() > 1 && split) {
      spdlog::info("EPCIS: {} refused a document of {} events ({}); they go one a document",
                   delivery_.target(), items.size(), describe(r));
      for (const Item& i : items)
        if (!deliver({i}, false)) return false;
      return true;
    }
    ojson line;
    line["time"] = iso_time_ms(now_us());
    line["target"] = delivery_.target();
    line["status"] = r.status;
    line["answer"] = r.answer;
    line["seq"] = items.front().seq;
    line["document"] = ojson::parse(doc);
    if (dead_letter_ &&
        dead_letter_(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
      note_success();
      std::lock_guard<std::mutex> lock(mu_);
      ++status_.dead_letters;
      spdlog::warn(
          "EPCIS: {} refused event {} ({}); it is set aside in the dead-letter file "
          "({} since start)",
          delivery_.target(), items.front().event.value("eventID", ""), describe(r), status_.dead_letters);
      return true;
    }
    note_failure(describe(r) + ", and the dead-letter file does not take the event", items.size());
    if (!wait_back_off(backoff)) return false;
  }
}

void EpcisSink::run() {
  events_.rewind();
  std::vector<Item> batch;
  uint64_t read_to = 0;  // the last event read, selected or not
  int64_t batch_started = 0;
  bool more = false;  // the spool had more than the batch took
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      const int64_t due = batch_started + options_.batch_ms;
      if (!data_ && !more && !stop_) {
        if (batch.empty())
          cv_.wait(lock, [&] { return data_ || stop_; });
        else if (steady_ms() < due)
          cv_.wait_for(lock, std::chrono::milliseconds(due - steady_ms()), [&] { return data_ || stop_; });
      }
      if (stop_) return;
      data_ = false;
    }
    more = false;
    SpoolRecord rec;
    uint64_t skipped = 0;
    while (batch.size() < options_.batch_events) {
      if (!events_.next(rec)) break;
      read_to = rec.seq;
      auto o = object_event(rec.payload, options_.selection, raw_uri_);
      if (!o) {
        ++skipped;
        if (batch.empty()) events_.acked(rec.seq);  // nothing of it for EPCIS: done with
        continue;
      }
      if (batch.empty()) batch_started = steady_ms();
      batch.push_back({rec.seq, std::move(*o)});
    }
    more = batch.size() >= options_.batch_events;
    if (skipped) {
      std::lock_guard<std::mutex> lock(mu_);
      status_.skipped += skipped;
    }
    if (batch.empty() || (!more && steady_ms() < batch_started + options_.batch_ms)) continue;
    if (!deliver(batch, true)) return;
    events_.acked(read_to);
    batch.clear();
  }
}

}  // namespace qm900::gateway
