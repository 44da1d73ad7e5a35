// The watch engine's decisions, apart from threads, locks and the wire: the
// table of tags present, the events it gives, when the next round or reopen
// is due, statistics. Every call gets the current time, so the whole event
// model runs on any clock (the engine's thread passes the system's; tests
// pass exact ones).
//
// Times: `now_us` is monotonic (microseconds, any origin) and decides;
// `wall_us` is UTC (microseconds since 1970) and is only reported. The
// options' periods are in milliseconds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/backoff.h"
#include "qm900_reader.h"

namespace qm900::watch {

// The options, checked and copied (the caller's arrays need not outlive the
// start).
struct Config {
  std::vector<int32_t> addresses;  // at least one; QM_ADDRESS_DEFAULT allowed
  bool walks = false;              // the reader reports one tag a round, walking the field (HID)
  int64_t interval_ms = 0;         // between passes over the field
  int64_t depart_ms = 3000;
  int64_t seen_ms = 0;
  int64_t stats_ms = 1000;
  std::vector<uint8_t> prefix, mask;  // same length; empty: no filter
  int min_level = -1;
  qm_inventory_request request{1, 0, 0};
  uint32_t offline_after = 3;
  int64_t reconnect_max_ms = 1000;
  int64_t offline_hold_ms = 300000;  // 0: departures go on through an outage
  std::vector<qm_watch_tag> initial;
};

// Checks `o` for a reader of `model` (QM_MODEL_*) and copies it into *out.
// QM_E_ARG names a value outside its field. `o->size` may be the first
// version's (kFirstOptionsSize): the fields after it take their defaults.
int MakeConfig(const qm_watch_options* o, int model, Config* out);

// sizeof(qm_watch_options) as the first version of the header had it: every
// field before offline_hold_ms.
constexpr size_t kFirstOptionsSize = offsetof(qm_watch_options, offline_hold_ms);

// The defaults of every field that fits in `size` bytes of `o`
// (qm_watch_options_init_sized).
void DefaultOptions(qm_watch_options* o, size_t size);

// The first pause between reopen attempts; each failed attempt doubles it,
// up to Config::reconnect_max_ms.
constexpr int64_t kFirstBackoffMs = 100;

class Core {
 public:
  using Emit = std::function<void(const qm_event&)>;
  // Fills in who answered for a READER_ONLINE about to be emitted (address,
  // firmware, device); `address` is the one the answered round polled. The
  // engine's thread asks the reader here; without it the event names the
  // polled address and no firmware or device.
  using Identify = std::function<void(int32_t address, qm_event* online)>;
  enum class Step { kRound, kReopen };
  struct Next {
    Step step;
    int64_t at_us;    // not before
    int32_t address;  // kRound: whom to poll
  };

  Core(Config config, Emit emit, Identify identify = nullptr);

  // The watch starts: initial tags go into the table, unannounced.
  void Begin(int64_t now_us, int64_t wall_us);
  // A round's result: qm_inventory's code and the tags it filled; `more`:
  // the reader said its answer holds only part of the field.
  void RoundDone(int64_t now_us, int64_t wall_us, int code, const qm_tag* tags, size_t count,
                 bool more = false);
  // A reopen's result (QM_OK: the link is there again).
  void ReopenDone(int64_t now_us, int64_t wall_us, int code);
  // Departures and statistics due by now.
  void Tick(int64_t now_us, int64_t wall_us);
  // The watch ends: every tag still present departs with `reason`, or with
  // QM_DEPART_NONE leaves the table unannounced.
  void Finish(int64_t now_us, int64_t wall_us, int reason = QM_DEPART_STOP);

  Next NextStep() const;
  // When Tick next has something to do (INT64_MAX: nothing pending).
  int64_t NextTimer() const;
  size_t Present() const { return index_.size(); }

 private:
  struct Key {
    int32_t address = 0;
    uint8_t len = 0;
    uint8_t epc[QM_EPC_MAX] = {};
    bool operator==(const Key& o) const;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Tag {
    Key key;
    int16_t level = -1;
    int64_t first_seen_us = 0;
    int64_t last_seen_us = 0;
    uint64_t count = 0;
    int64_t last_read_us = 0;    // departure clock: the last read (or the start, for an initial tag)
    int64_t last_report_us = 0;  // ARRIVE or the last SEEN
  };
  using List = std::list<Tag>;

  enum class Link {
    kUnknown,   // started, no answer yet
    kOnline,    // answering
    kClosed,    // offline: the next step reopens
    kReopened,  // reopened after an outage, no answer yet
  };

  bool Wanted(const qm_tag& t) const;
  void Read(int64_t now_us, int64_t wall_us, const qm_tag& t);
  void Expire(int64_t now_us, int64_t wall_us);
  void Stats(int64_t now_us, int64_t wall_us);
  void Depart(List::iterator it, int64_t wall_us, int reason);
  void EmitTag(int kind, const Tag& t, int64_t wall_us, int reason = QM_DEPART_NONE);
  qm_event Blank(int kind, int64_t wall_us) const;
  bool Offline() const { return link_ == Link::kClosed || link_ == Link::kReopened; }
  bool Holds() const { return config_.offline_hold_ms > 0; }
  void Resume(int64_t now_us, bool after_outage);
  void Contact(int64_t now_us, int64_t wall_us);
  void Lost(int64_t now_us, int64_t wall_us, int code);
  bool PassDone(bool answered, const qm_tag* tags, size_t count, bool more);

  Config config_;
  Emit emit_;
  Identify identify_;

  // Tags present, oldest read first, so that departures are found at the
  // front; the index finds a tag by reader address and EPC.
  List by_age_;
  std::unordered_map<Key, List::iterator, KeyHash> index_;

  Link link_ = Link::kUnknown;
  uint32_t failures_ = 0;  // rounds in a row without an answer
  // From a failed round until the next answer: with a hold, no tag departs
  // for not being read meanwhile.
  bool silent_ = false;
  int64_t last_answer_us_ = 0;    // the end of the last answered round (or the start)
  int64_t offline_since_us_ = 0;  // READER_OFFLINE of the outage going on
  int64_t next_round_us_ = 0;
  size_t next_address_ = 0;
  // A walking reader's tags of the current pass: the pass is over when one
  // comes round again.
  std::unordered_set<Key, KeyHash> pass_;
  int64_t reopen_us_ = 0;
  Backoff<int64_t> backoff_;  // of reopen attempts, in microseconds

  uint64_t rounds_ = 0, reads_ = 0, failed_ = 0;
  uint64_t period_rounds_ = 0, period_reads_ = 0;
  int64_t period_start_us_ = 0;
  int64_t next_stats_us_ = INT64_MAX;
};

}  // namespace qm900::watch
