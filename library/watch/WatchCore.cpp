// The watch engine's event model (see WatchCore.h and the watch section of
// qm900_reader.h).
//
// A tag is present from its first read until it has not been read for
// depart_ms. Only the time since the last read counts, never whether the
// last round listed the tag: the HID reader answers one tag per poll,
// walking the field, and a serial reader's answer may hold only part of a
// large field, so a round that misses a present tag is normal. And only
// time the reader answered counts: a reader that does not answer says
// nothing about its tags (see "Holding the field" in qm900_reader.h).
#include "watch/WatchCore.h"

#include <algorithm>
#include <cstring>

namespace qm900::watch {

namespace {

// The RF module's error answer for "no tag in the field", and the serial
// reader's status for the same: an answer, and an empty round.
constexpr int kModuleNoTag = 0x09;
constexpr int kStatusNoTag = 0xFB;

enum class Outcome {
  kTags,     // an inventory, maybe empty
  kRefused,  // the reader answered, with no inventory
  kLost,     // no usable answer: time-out, gone, garbled
};

Outcome Classify(int code) {
  if (code == QM_OK || code == QM_E_TOO_SMALL) return Outcome::kTags;
  // A HID tag below the reader's threshold: the reader answered, and the
  // tag does not count.
  if (code == QM_E_BELOW_THRESHOLD) return Outcome::kTags;
  if (code == QM_E_MODULE(kModuleNoTag) || code == QM_E_STATUS(kStatusNoTag)) return Outcome::kTags;
  if (QM_IS_STATUS(code) || QM_IS_MODULE(code)) return Outcome::kRefused;
  return Outcome::kLost;
}

bool ByteValue(int v) { return v >= 0 && v <= 0xFF; }

constexpr int64_t Us(int64_t ms) { return ms * 1000; }

}  // namespace

void DefaultOptions(qm_watch_options* o, size_t size) {
  if (o == nullptr || size < kFirstOptionsSize) return;
  // Only what the caller has: an older program's structure is shorter.
  size = std::min(size, sizeof(qm_watch_options));
  std::memset(o, 0, size);
  o->size = size;
  o->interval_ms = 50;
  o->depart_ms = 3000;
  o->stats_ms = 1000;
  o->min_level = -1;
  o->request.flag = 1;
  o->offline_after = 3;
  o->reconnect_max_ms = 1000;
  if (size >= offsetof(qm_watch_options, offline_hold_ms) + sizeof o->offline_hold_ms) {
    o->offline_hold_ms = 300000;
  }
}

int MakeConfig(const qm_watch_options* o, int model, Config* out) {
  if (o == nullptr || out == nullptr) return QM_E_ARG;
  if (o->size != sizeof(qm_watch_options) && o->size != kFirstOptionsSize) return QM_E_ARG;
  Config c;
  // The fields after the first version's, where the caller has them.
  if (o->size == sizeof(qm_watch_options)) c.offline_hold_ms = o->offline_hold_ms;
  if (o->address_count > 0 && o->addresses == nullptr) return QM_E_ARG;
  if (o->address_count > 0x10000) return QM_E_ARG;
  const int32_t top = model == QM_MODEL_HID ? 0xFFFF : 0xFF;
  for (size_t i = 0; i < o->address_count; ++i) {
    const int32_t a = o->addresses[i];
    if (a != QM_ADDRESS_DEFAULT && (a < 0 || a > top)) return QM_E_ARG;
    c.addresses.push_back(a);
  }
  if (c.addresses.empty()) c.addresses.push_back(QM_ADDRESS_DEFAULT);
  c.walks = model == QM_MODEL_HID;

  if (o->depart_ms == 0 || o->offline_after == 0 || o->reconnect_max_ms == 0) return QM_E_ARG;
  c.interval_ms = o->interval_ms;
  c.depart_ms = o->depart_ms;
  c.seen_ms = o->seen_ms;
  c.stats_ms = o->stats_ms;
  c.offline_after = o->offline_after;
  c.reconnect_max_ms = o->reconnect_max_ms;

  if (o->filter_len > QM_EPC_MAX || (o->filter_len > 0 && o->epc_prefix == nullptr)) return QM_E_ARG;
  c.prefix.assign(o->epc_prefix, o->epc_prefix + o->filter_len);
  if (o->epc_mask != nullptr) {
    c.mask.assign(o->epc_mask, o->epc_mask + o->filter_len);
  } else {
    c.mask.assign(o->filter_len, 0xFF);
  }
  if (o->min_level < -1 || o->min_level > 0xFF) return QM_E_ARG;
  c.min_level = o->min_level;
  if (!ByteValue(o->request.flag) || !ByteValue(o->request.b1) || !ByteValue(o->request.b2)) {
    return QM_E_ARG;
  }
  c.request = o->request;

  if (o->initial_count > 0 && o->initial == nullptr) return QM_E_ARG;
  for (size_t i = 0; i < o->initial_count; ++i) {
    if (o->initial[i].epc_len > QM_EPC_MAX) return QM_E_ARG;
  }
  c.initial.assign(o->initial, o->initial + o->initial_count);
  *out = std::move(c);
  return QM_OK;
}

bool Core::Key::operator==(const Key& o) const {
  return address == o.address && len == o.len && std::memcmp(epc, o.epc, len) == 0;
}

size_t Core::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the address, the length and the EPC.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  const auto a = static_cast<uint32_t>(k.address);
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(a >> (8 * i)));
  mix(k.len);
  for (int i = 0; i < k.len; ++i) mix(k.epc[i]);
  return static_cast<size_t>(h);
}

Core::Core(Config config, Emit emit, Identify identify)
    : config_(std::move(config)),
      emit_(std::move(emit)),
      identify_(std::move(identify)),
      backoff_(Us(kFirstBackoffMs), Us(config_.reconnect_max_ms)) {}

void Core::Begin(int64_t now_us, int64_t /*wall_us*/) {
  next_round_us_ = now_us;
  last_answer_us_ = now_us;
  period_start_us_ = now_us;
  next_stats_us_ = config_.stats_ms > 0 ? now_us + Us(config_.stats_ms) : INT64_MAX;
  for (const qm_watch_tag& w : config_.initial) {
    Key k;
    k.address = w.address;
    // MakeConfig refused longer ones; the bound stays at the copy all the same.
    k.len = static_cast<uint8_t>(std::min<size_t>(w.epc_len, QM_EPC_MAX));
    std::memcpy(k.epc, w.epc, k.len);
    auto found = index_.find(k);
    if (found != index_.end()) {
      // Named twice: the later sighting holds.
      if (w.last_seen_us <= found->second->last_seen_us) continue;
      by_age_.erase(found->second);
      index_.erase(found);
    }
    Tag t;
    t.key = k;
    t.first_seen_us = w.first_seen_us;
    t.last_seen_us = w.last_seen_us;
    t.count = w.count;
    // Its departure clock starts now: what happened while nobody watched is
    // unknown, so it gets a whole depart_ms to be read again.
    t.last_read_us = now_us;
    t.last_report_us = now_us;
    by_age_.push_back(t);
    index_.emplace(k, std::prev(by_age_.end()));
  }
}

bool Core::Wanted(const qm_tag& t) const {
  if (t.epc_len > QM_EPC_MAX) return false;
  const size_t n = config_.prefix.size();
  if (n > 0) {
    if (t.epc_len < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (((t.epc[i] ^ config_.prefix[i]) & config_.mask[i]) != 0) return false;
    }
  }
  // A model without a level (serial, -1) is not filtered by one.
  return config_.min_level < 0 || t.level < 0 || t.level >= config_.min_level;
}

qm_event Core::Blank(int kind, int64_t wall_us) const {
  qm_event e;
  std::memset(&e, 0, sizeof e);
  e.kind = kind;
  e.time_us = wall_us;
  e.level = -1;
  return e;
}

void Core::EmitTag(int kind, const Tag& t, int64_t wall_us, int reason) {
  qm_event e = Blank(kind, wall_us);
  e.depart_reason = reason;
  e.address = t.key.address;
  e.epc_len = t.key.len;
  std::memcpy(e.epc, t.key.epc, t.key.len);
  e.level = t.level;
  e.first_seen_us = t.first_seen_us;
  e.last_seen_us = t.last_seen_us;
  e.count = t.count;
  emit_(e);
}

void Core::Read(int64_t now_us, int64_t wall_us, const qm_tag& t) {
  if (!Wanted(t)) return;
  ++reads_;
  Key k;
  k.address = t.address;
  k.len = t.epc_len;
  std::memcpy(k.epc, t.epc, t.epc_len);
  auto found = index_.find(k);
  if (found == index_.end()) {
    Tag g;
    g.key = k;
    g.level = t.level;
    g.first_seen_us = g.last_seen_us = wall_us;
    g.count = 1;
    g.last_read_us = g.last_report_us = now_us;
    by_age_.push_back(g);
    index_.emplace(k, std::prev(by_age_.end()));
    EmitTag(QM_EVENT_ARRIVE, g, wall_us);
    return;
  }
  // Read again: to the back of the age order (times only grow, so the
  // order holds).
  by_age_.splice(by_age_.end(), by_age_, found->second);
  Tag& g = *found->second;
  g.level = t.level;
  g.last_seen_us = wall_us;
  ++g.count;
  g.last_read_us = now_us;
  if (config_.seen_ms > 0 && now_us - g.last_report_us >= Us(config_.seen_ms)) {
    g.last_report_us = now_us;
    EmitTag(QM_EVENT_SEEN, g, wall_us);
  }
}

void Core::Depart(List::iterator it, int64_t wall_us, int reason) {
  // Out of the table before the callback runs.
  const Tag t = *it;
  index_.erase(t.key);
  by_age_.erase(it);
  EmitTag(QM_EVENT_DEPART, t, wall_us, reason);
}

void Core::Expire(int64_t now_us, int64_t wall_us) {
  if (Holds()) {
    if (Offline()) {
      // The hold has run out: the whole field goes at once.
      if (now_us - offline_since_us_ >= Us(config_.offline_hold_ms)) {
        while (!by_age_.empty()) Depart(by_age_.begin(), wall_us, QM_DEPART_READER_OFFLINE);
      }
      return;
    }
    if (silent_) return;  // the clocks stand still until the next answer
  }
  const int reason = Offline() ? QM_DEPART_READER_OFFLINE : QM_DEPART_NOT_READ;
  while (!by_age_.empty() && now_us - by_age_.front().last_read_us >= Us(config_.depart_ms)) {
    Depart(by_age_.begin(), wall_us, reason);
  }
}

void Core::Stats(int64_t now_us, int64_t wall_us) {
  if (now_us < next_stats_us_) return;
  qm_event e = Blank(QM_EVENT_STATS, wall_us);
  const double seconds = static_cast<double>(std::max<int64_t>(now_us - period_start_us_, 1)) / 1e6;
  e.rounds_per_s = static_cast<double>(rounds_ - period_rounds_) / seconds;
  e.reads_per_s = static_cast<double>(reads_ - period_reads_) / seconds;
  e.rounds = rounds_;
  e.reads = reads_;
  e.failed_rounds = failed_;
  e.tags_present = static_cast<uint32_t>(std::min<size_t>(index_.size(), UINT32_MAX));
  period_rounds_ = rounds_;
  period_reads_ = reads_;
  period_start_us_ = now_us;
  // Periods missed while a round blocked are skipped, not made up.
  const int64_t period = Us(config_.stats_ms);
  next_stats_us_ += period;
  if (next_stats_us_ <= now_us) next_stats_us_ = now_us + period - (now_us - next_stats_us_) % period;
  emit_(e);
}

// The reader answers after failed rounds. After an outage every tag held
// gets a whole depart_ms from now: the rounds that find the field again
// (one tag a round on the HID reader) must not find it gone. After a short
// run of failed rounds the clocks go on where they stood. Either way the
// order of the table holds (every clock moves by a rising function).
void Core::Resume(int64_t now_us, bool after_outage) {
  if (!Holds()) return;
  const int64_t silence = now_us - last_answer_us_;
  for (Tag& t : by_age_) {
    t.last_read_us = after_outage ? now_us : std::min(t.last_read_us + silence, now_us);
  }
}

void Core::Contact(int64_t now_us, int64_t wall_us) {
  failures_ = 0;
  if (silent_) Resume(now_us, Offline());
  silent_ = false;
  last_answer_us_ = now_us;
  if (link_ == Link::kOnline) return;
  const int32_t polled = config_.addresses[next_address_];
  link_ = Link::kOnline;
  backoff_.reset();
  qm_event e = Blank(QM_EVENT_READER_ONLINE, wall_us);
  // The model's usual address where the default was polled (walks: the HID
  // reader).
  e.address = polled != QM_ADDRESS_DEFAULT ? polled : (config_.walks ? 0 : 0xFF);
  e.firmware = -1;
  e.device = "";
  if (identify_) identify_(polled, &e);
  emit_(e);
}

void Core::Lost(int64_t now_us, int64_t wall_us, int code) {
  silent_ = true;
  if (++failures_ < config_.offline_after) return;
  failures_ = 0;
  if (link_ == Link::kReopened) {
    // Reopened, and still no answer: the outage goes on; no second
    // READER_OFFLINE.
    reopen_us_ = now_us + backoff_.next();
    link_ = Link::kClosed;
  } else {
    reopen_us_ = now_us;  // the first reopen at once
    offline_since_us_ = now_us;
    qm_event e = Blank(QM_EVENT_READER_OFFLINE, wall_us);
    e.error = code;
    link_ = Link::kClosed;
    emit_(e);
  }
}

// Whether this round ends a pass over the field at its address: a failed
// round does, and so does a whole answer; a partial serial answer does not,
// nor a walking reader's round that reports a tag not yet seen in this pass.
bool Core::PassDone(bool answered, const qm_tag* tags, size_t count, bool more) {
  if (!answered) return true;
  if (!config_.walks) return !more;
  bool done = count == 0;  // no tag in the field
  for (size_t i = 0; i < count; ++i) {
    Key k;
    k.address = tags[i].address;
    k.len = std::min<uint8_t>(tags[i].epc_len, QM_EPC_MAX);
    std::memcpy(k.epc, tags[i].epc, k.len);
    if (!pass_.insert(k).second) done = true;
  }
  return done;
}

void Core::RoundDone(int64_t now_us, int64_t wall_us, int code, const qm_tag* tags, size_t count, bool more) {
  ++rounds_;
  const Outcome o = Classify(code);
  if (o != Outcome::kTags) ++failed_;
  if (o == Outcome::kLost) {
    Lost(now_us, wall_us, code);
  } else {
    Contact(now_us, wall_us);
  }
  if (o != Outcome::kTags || tags == nullptr) count = 0;
  for (size_t i = 0; i < count; ++i) Read(now_us, wall_us, tags[i]);
  // The next round goes on with the pass at once; after a pass the next
  // address is polled, and after the last one the watch pauses.
  next_round_us_ = now_us;
  if (PassDone(o == Outcome::kTags, tags, count, more)) {
    pass_.clear();
    next_address_ = (next_address_ + 1) % config_.addresses.size();
    if (next_address_ == 0) next_round_us_ += Us(config_.interval_ms);
  }
  Tick(now_us, wall_us);
}

void Core::ReopenDone(int64_t now_us, int64_t wall_us, int code) {
  if (code == QM_OK) {
    link_ = Link::kReopened;
    failures_ = 0;
    next_round_us_ = now_us;
  } else {
    reopen_us_ = now_us + backoff_.next();
  }
  Tick(now_us, wall_us);
}

void Core::Tick(int64_t now_us, int64_t wall_us) {
  Expire(now_us, wall_us);
  Stats(now_us, wall_us);
}

void Core::Finish(int64_t /*now_us*/, int64_t wall_us, int reason) {
  if (reason == QM_DEPART_NONE) {
    // Left for the caller to carry over: nothing is said.
    index_.clear();
    by_age_.clear();
    return;
  }
  while (!by_age_.empty()) Depart(by_age_.begin(), wall_us, reason);
}

Core::Next Core::NextStep() const {
  if (link_ == Link::kClosed) return Next{Step::kReopen, reopen_us_, 0};
  return Next{Step::kRound, next_round_us_, config_.addresses[next_address_]};
}

int64_t Core::NextTimer() const {
  int64_t t = next_stats_us_;
  if (by_age_.empty()) return t;
  if (Holds() && Offline()) return std::min(t, offline_since_us_ + Us(config_.offline_hold_ms));
  if (Holds() && silent_) return t;  // nothing departs until the reader answers
  return std::min(t, by_age_.front().last_read_us + Us(config_.depart_ms));
}

}  // namespace qm900::watch
