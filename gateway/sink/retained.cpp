// The gateway's retained messages beside the events (see retained.h).
#include "retained.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>

#include "model/event.h"
#include "topics.h"

namespace qm900::gateway {

namespace {
// retained.json lists a few topics per reader; more than this is not a file
// the gateway wrote.
constexpr size_t kMaxTopics = 100000;

bool id_level(const std::string& s) {
  return !s.empty() && s.size() <= 200 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<std::string> split(const std::string& topic) {
  std::vector<std::string> levels;
  size_t from = 0;
  for (;;) {
    const size_t slash = topic.find('/', from);
    levels.push_back(topic.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) return levels;
    from = slash + 1;
  }
}
}  // namespace

Retained::Retained(uint32_t present_ms, Makers makers)
    : present_ms_(present_ms), makers_(std::move(makers)) {}

bool Retained::plausible_topic(const std::string& topic) {
  const std::vector<std::string> l = split(topic);
  const size_t n = l.size();
  if (n == 4 && l[0] == "qm900")
    return valid_name(l[1]) && valid_name(l[2]) && (l[3] == "status" || l[3] == "present");
  // <prefix>/<component>/<node>/<object>/config, as homeassistant.cpp makes them.
  if (n < 5 || l[n - 1] != "config" || (l[n - 4] != "binary_sensor" && l[n - 4] != "sensor") ||
      !id_level(l[n - 3]) || !id_level(l[n - 2]))
    return false;
  std::string prefix = l[0];
  for (size_t i = 1; i + 4 < n; ++i) prefix += "/" + l[i];
  return valid_topic_prefix(prefix);
}

std::string Retained::to_json(const std::set<std::string>& topics) {
  nlohmann::json j;
  j["version"] = 1;
  j["topics"] = topics;
  return j.dump() + "\n";
}

bool Retained::from_json(const std::string& text, std::set<std::string>& topics, std::string& why) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("version") || j["version"] != 1 || !j.contains("topics") ||
      !j["topics"].is_array()) {
    why = "not {\"version\": 1, \"topics\": [...]}";
    return false;
  }
  if (j["topics"].size() > kMaxTopics) {
    why = "more than " + std::to_string(kMaxTopics) + " topics";
    return false;
  }
  size_t skipped = 0;
  for (const nlohmann::json& t : j["topics"]) {
    if (t.is_string() && plausible_topic(t.get<std::string>()))
      topics.insert(t.get<std::string>());
    else
      ++skipped;
  }
  if (skipped) why = std::to_string(skipped) + " entries are no topic the gateway makes";
  return true;
}

void Retained::load(const std::optional<std::string>& text) {
  if (!text) return;
  std::set<std::string> topics;
  std::string why;
  if (!from_json(*text, topics, why)) {
    spdlog::warn(
        "retained.json is unreadable ({}): the retained topics of readers removed meanwhile are "
        "not cleared",
        why);
    return;
  }
  if (!why.empty()) spdlog::warn("retained.json: {}; they are left alone", why);
  std::lock_guard<std::mutex> lock(mu_);
  standing_ = std::move(topics);
}

void Retained::settle() {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> claimed;
  for (const auto& [name, r] : readers_) claimed.insert(r.topics.begin(), r.topics.end());
  size_t stale = 0;
  for (const std::string& t : standing_) {
    if (!claimed.count(t) && !clears_.count(t)) {
      clears_.emplace(t, false);
      ++stale;
    }
  }
  if (stale)
    spdlog::info(
        "{} retained topics of readers no longer configured (or of another site or discovery "
        "setting) are cleared",
        stale);
  settled_ = true;
  if (makers_.wake) makers_.wake();
}

void Retained::claim_locked(const std::vector<std::string>& topics) {
  bool added = false;
  for (const std::string& t : topics) {
    clears_.erase(t);
    added = standing_.insert(t).second || added;
  }
  if (added) store_locked();
}

void Retained::store_locked() {
  if (makers_.store && !makers_.store(to_json(standing_)))
    spdlog::warn(
        "retained.json could not be written: topics of readers removed later may stay at the broker");
}

void Retained::add_reader(const std::string& reader, const ReaderIdentity& identity) {
  std::vector<std::string> topics = makers_.topics ? makers_.topics(reader) : std::vector<std::string>{};
  if (makers_.configs)
    for (auto& [topic, payload] : makers_.configs(reader, identity)) topics.push_back(topic);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Reader& r = readers_[reader];
    r = Reader{};
    r.identity = identity;
    r.topics = topics;
    // Written down before anything of it goes out.
    claim_locked(topics);
  }
  if (makers_.wake) makers_.wake();
}

void Retained::remove_reader(const std::string& reader) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = readers_.find(reader);
    if (it == readers_.end()) return;
    for (const std::string& t : it->second.topics) clears_.emplace(t, false);
    readers_.erase(it);
  }
  if (makers_.wake) makers_.wake();
}

void Retained::field_changed(const std::string& reader) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = readers_.find(reader);
    if (it != readers_.end() && !it->second.present_due) wake = it->second.present_due = true;
  }
  if (wake && makers_.wake) makers_.wake();
}

void Retained::identity_changed(const std::string& reader, const ReaderIdentity& identity) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = readers_.find(reader);
    if (it == readers_.end() || it->second.identity == identity) return;
    it->second.identity = identity;
    it->second.configs_due = true;
  }
  if (makers_.wake) makers_.wake();
}

void Retained::flush() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flush_ = true;
  }
  if (makers_.wake) makers_.wake();
}

std::vector<RetainedMessage> Retained::due(bool all, int64_t now_us, uint64_t seq, int64_t* next_us) {
  // What is due, decided under the lock; the payloads made after it (the
  // present takes the gateway's own locks).
  std::vector<std::string> presents;
  std::vector<std::pair<std::string, ReaderIdentity>> configs;
  std::vector<std::string> clears;
  int64_t next = INT64_MAX;
  const int64_t period = static_cast<int64_t>(present_ms_) * 1000;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!settled_) {
      *next_us = INT64_MAX;
      return {};
    }
    for (auto& [name, r] : readers_) {
      if (all || (r.present_due && (flush_ || now_us - r.present_sent_us >= period))) {
        presents.push_back(name);
        r.present_due = false;
        r.present_sent_us = now_us;
      } else if (r.present_due) {
        next = std::min(next, r.present_sent_us + period);
      }
      if (all || r.configs_due) {
        configs.emplace_back(name, r.identity);
        r.configs_due = false;
      }
    }
    flush_ = false;
    for (auto& [topic, sent] : clears_) {
      if (all || !sent) {
        clears.push_back(topic);
        sent = true;
      }
    }
  }
  *next_us = next;
  std::vector<RetainedMessage> out;
  for (const std::string& c : clears) out.push_back({c, "", 0});
  if (makers_.configs)
    for (const auto& [name, identity] : configs)
      for (auto& [topic, payload] : makers_.configs(name, identity))
        out.push_back({topic, std::move(payload), 0});
  for (const std::string& name : presents)
    out.push_back({makers_.topics(name).at(1), makers_.present(name, seq), 0});  // {status, present}
  std::lock_guard<std::mutex> lock(mu_);
  for (RetainedMessage& m : out) {
    m.token = next_token_++;
    sent_[m.token] = m.payload.empty() ? m.topic : std::string();
  }
  return out;
}

void Retained::acked(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sent_.find(token);
  if (it == sent_.end()) return;
  const std::string cleared = it->second;
  sent_.erase(it);
  if (cleared.empty()) return;
  // Cleared at the broker, unless the reader came back meanwhile.
  auto c = clears_.find(cleared);
  if (c != clears_.end() && c->second) {
    clears_.erase(c);
    if (standing_.erase(cleared)) store_locked();
  }
}

void Retained::lost_connection() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
  for (auto& [topic, sent] : clears_) sent = false;
}

bool Retained::idle(int64_t now_us) const {
  const int64_t period = static_cast<int64_t>(present_ms_) * 1000;
  std::lock_guard<std::mutex> lock(mu_);
  if (!sent_.empty() || flush_) return false;
  if (!settled_) return true;
  for (const auto& [topic, sent] : clears_)
    if (!sent) return false;
  // A present that waits for present_ms to pass is not owed yet.
  for (const auto& [name, r] : readers_)
    if (r.configs_due || (r.present_due && now_us - r.present_sent_us >= period)) return false;
  return true;
}

std::vector<std::string> Retained::standing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {standing_.begin(), standing_.end()};
}

}  // namespace qm900::gateway
