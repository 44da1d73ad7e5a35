// The watch state: which tags each reader has in the field, kept on disk
// beside the spool so that a gateway started again after a crash hands them
// to the engine as its initial tags (no second arrival for a tag still
// there, a departure for one that left meanwhile).
//
// state.json holds the state as of spool sequence `seq`: every event up to
// it is folded in. After a crash the events of the spool above `seq` are
// folded in again, so the state always matches what was published, even
// when the gateway died between writing an event and writing this file.
// Segments of the spool are removed only once a saved state covers them.
#pragma once

#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.h"

namespace qm900::gateway {

class FieldState {
 public:
  // arrive adds the tag, seen refreshes it, depart removes it; other kinds
  // leave the field as it is.
  void apply(const std::string& reader, const WatchEvent& event);

  std::vector<Tag> tags(const std::string& reader) const;
  // The `n` latest arrivals of the reader's field, newest first: what a
  // status snapshot shows of a large field, without copying all of it.
  std::vector<Tag> newest(const std::string& reader, size_t n) const;
  size_t size(const std::string& reader) const;
  std::vector<std::string> readers() const;
  void forget(const std::string& reader);

  uint64_t seq() const { return seq_; }
  // The state covers the spool up to `seq` (a change to be saved).
  void set_seq(uint64_t seq) {
    if (seq > seq_) {
      seq_ = seq;
      dirty_ = true;
    }
  }
  // The saved seq cannot be right: the state is taken as covering nothing
  // (every event of the spool is folded in again; a fold is idempotent).
  void reset_seq() {
    seq_ = 0;
    dirty_ = true;
  }
  void mark_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  void clear_dirty() { dirty_ = false; }

  std::string to_json() const;
  // nullopt with `why` set when the text is not a state file of ours:
  // every key, type and range is checked. A `seq` that is no sequence
  // number (negative, a fraction, a string) leaves the tags usable: the
  // state comes back with seq 0, *seq_known false.
  static std::optional<FieldState> from_json(std::string_view text, std::string& why,
                                             bool* seq_known = nullptr);

 private:
  std::map<std::string, std::map<std::string, Tag>> readers_;
  uint64_t seq_ = 0;
  bool dirty_ = false;
};

}  // namespace qm900::gateway
