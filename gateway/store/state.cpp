// The watch state and its JSON file.
#include "state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "model/event.h"

namespace qm900::gateway {

void FieldState::apply(const std::string& reader, const WatchEvent& e) {
  if (!is_tag_event(e.kind)) return;
  auto& field = readers_[reader];
  const std::string k = tag_key(e.address, e.epc);
  if (e.kind == EventKind::depart) {
    if (field.erase(k)) dirty_ = true;
    return;
  }
  Tag& t = field[k];
  t.address = e.address;
  t.epc = e.epc;
  t.first_seen_us = e.first_seen_us ? e.first_seen_us : (t.first_seen_us ? t.first_seen_us : e.time_us);
  t.last_seen_us = e.last_seen_us ? e.last_seen_us : e.time_us;
  t.count = e.count;
  if (e.level >= 0) t.level = e.level;
  dirty_ = true;
}

std::vector<Tag> FieldState::tags(const std::string& reader) const {
  std::vector<Tag> out;
  if (auto it = readers_.find(reader); it != readers_.end())
    for (const auto& [k, t] : it->second) out.push_back(t);
  return out;
}

std::vector<Tag> FieldState::newest(const std::string& reader, size_t n) const {
  auto it = readers_.find(reader);
  if (it == readers_.end() || n == 0) return {};
  std::vector<const Tag*> all;
  all.reserve(it->second.size());
  for (const auto& [k, t] : it->second) all.push_back(&t);
  // Ties (tags first seen in the same round) in key order, so that the
  // snapshot does not reshuffle them from one second to the next.
  auto later = [](const Tag* a, const Tag* b) {
    if (a->first_seen_us != b->first_seen_us) return a->first_seen_us > b->first_seen_us;
    return a->address != b->address ? a->address < b->address : a->epc < b->epc;
  };
  const size_t keep = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), later);
  std::vector<Tag> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(*all[i]);
  return out;
}

size_t FieldState::size(const std::string& reader) const {
  auto it = readers_.find(reader);
  return it == readers_.end() ? 0 : it->second.size();
}

std::vector<std::string> FieldState::readers() const {
  std::vector<std::string> out;
  for (const auto& [name, field] : readers_)
    if (!field.empty()) out.push_back(name);
  return out;
}

void FieldState::forget(const std::string& reader) {
  if (readers_.erase(reader)) dirty_ = true;
}

std::string FieldState::to_json() const {
  nlohmann::json j;
  j["version"] = 1;
  j["seq"] = seq_;
  nlohmann::json& rs = j["readers"] = nlohmann::json::object();
  for (const auto& [name, field] : readers_) {
    if (field.empty()) continue;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [k, t] : field)
      list.push_back({{"address", t.address},
                      {"epc", to_hex(t.epc)},
                      {"first_seen_us", t.first_seen_us},
                      {"last_seen_us", t.last_seen_us},
                      {"count", t.count},
                      {"level", t.level}});
    rs[name] = std::move(list);
  }
  return j.dump() + "\n";
}

namespace {

// Builds the state straight from the parser's events, so that the memory
// taken is what the tags need, whatever the file holds: anything but the
// shape to_json() writes stops the parse.
class StateSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  bool null() override { return scalar(Value{}); }
  bool boolean(bool) override { return fail("a true or false where none belongs"); }
  bool number_integer(json::number_integer_t v) override {
    Value x;
    x.kind = Value::integer;
    x.i = v;
    return scalar(x);
  }
  bool number_unsigned(json::number_unsigned_t v) override {
    Value x;
    x.kind = Value::unsigned_integer;
    x.u = v;
    return scalar(x);
  }
  bool number_float(json::number_float_t, const json::string_t&) override {
    Value x;
    x.kind = Value::fraction;
    return scalar(x);
  }
  bool string(json::string_t& v) override {
    Value x;
    x.kind = Value::text;
    x.s = std::move(v);
    return scalar(x);
  }
  bool binary(json::binary_t&) override { return fail("binary data"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && key_ == "readers" && !readers_seen_) || depth_ == 3) {
      readers_seen_ = readers_seen_ || depth_ == 1;
      ++depth_;
      tag_ = Tag{};
      fields_ = 0;
      return true;
    }
    return fail("an object where none belongs");
  }
  bool end_object() override {
    if (depth_ == 4) {
      if (fields_ != 0x3F)
        return fail("a tag lacks one of address, epc, first_seen_us, last_seen_us, count, level");
      std::string k(reinterpret_cast<const char*>(&tag_.address), sizeof tag_.address);
      k.append(tag_.epc.begin(), tag_.epc.end());
      (*readers_)[reader_][k] = std::move(tag_);
    }
    if (depth_ == 1 && (!version_ok_ || !readers_seen_)) return fail("not a watch state file (version 1)");
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 2) {
      ++depth_;
      return true;
    }
    return fail("a list where none belongs");
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) override {
    key_ = std::move(k);
    if (depth_ == 2) {
      if (!valid_name(key_)) return fail("a reader name that is not one");
      reader_ = key_;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  std::map<std::string, std::map<std::string, Tag>>* readers_ = nullptr;
  uint64_t seq = 0;
  bool seq_known = false;
  std::string why;

 private:
  struct Value {
    enum { none, integer, unsigned_integer, fraction, text } kind = none;
    int64_t i = 0;
    uint64_t u = 0;
    std::string s;
    bool in(int64_t lo, int64_t hi, int64_t& out) const {
      if (kind == integer && i >= lo && i <= hi)
        out = i;
      else if (kind == unsigned_integer && u <= static_cast<uint64_t>(INT64_MAX) &&
               static_cast<int64_t>(u) >= lo && static_cast<int64_t>(u) <= hi)
        out = static_cast<int64_t>(u);
      else
        return false;
      return true;
    }
  };

  bool fail(std::string text) {
    if (why.empty()) why = std::move(text);
    return false;
  }

  bool scalar(const Value& v) {
    if (depth_ == 1) {
      if (key_ == "version") {
        version_ok_ = v.kind == Value::unsigned_integer && v.u == 1;
        return version_ok_ || fail("not a watch state file (version 1)");
      }
      if (key_ == "seq") {
        seq_known = v.kind == Value::unsigned_integer;
        seq = seq_known ? v.u : 0;
        return true;
      }
      return fail("unknown key '" + key_ + "'");
    }
    if (depth_ != 4) return fail("a value where none belongs");
    int64_t n = 0;
    static const char* const names[] = {"address", "epc", "first_seen_us", "last_seen_us", "count", "level"};
    int field = -1;
    for (int i = 0; i < 6; ++i)
      if (key_ == names[i]) field = i;
    bool ok = true;
    switch (field) {
      case 0:
        ok = v.in(INT32_MIN, INT32_MAX, n);
        tag_.address = static_cast<int32_t>(n);
        break;
      case 1: {
        auto epc = v.kind == Value::text ? parse_hex(v.s) : std::nullopt;
        ok = epc && epc->size() <= 62;
        if (ok) tag_.epc = std::move(*epc);
        break;
      }
      case 2:
        ok = v.in(INT64_MIN, INT64_MAX, n);
        tag_.first_seen_us = n;
        break;
      case 3:
        ok = v.in(INT64_MIN, INT64_MAX, n);
        tag_.last_seen_us = n;
        break;
      case 4:
        ok = v.kind == Value::unsigned_integer;
        tag_.count = v.u;
        break;
      case 5:
        ok = v.in(-1, 255, n);
        tag_.level = static_cast<int>(n);
        break;
      default:
        return fail("a tag's unknown key '" + key_ + "'");
    }
    if (!ok) return fail(std::string("a tag's ") + names[field] + " is out of range or of the wrong type");
    fields_ |= 1u << field;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string reader_;
  bool version_ok_ = false;
  bool readers_seen_ = false;
  Tag tag_;
  unsigned fields_ = 0;
};

}  // namespace

std::optional<FieldState> FieldState::from_json(std::string_view text, std::string& why, bool* seq_known) {
  FieldState st;
  StateSax sax;
  sax.readers_ = &st.readers_;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax);
  } catch (const std::exception& e) {  // never thrown with this handler; kept a refusal all the same
    sax.why = e.what();
  }
  if (!ok) {
    why = sax.why.empty() ? "not a watch state file (version 1)" : sax.why;
    return std::nullopt;
  }
  st.seq_ = sax.seq;
  if (seq_known) *seq_known = sax.seq_known;
  return st;
}

}  // namespace qm900::gateway
