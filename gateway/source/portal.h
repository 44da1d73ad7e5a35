// A portal: the two readers of one door, `outer` and `inner`, and the
// passes their tag events make. A tag read first on one side and then on
// the other within window_ms went through the door: one pass, `in` (outer,
// then inner) or `out`, crossing at its first read on the side it went to.
//
// A tag's visit to the door lasts while either side has it in its field and
// until window_ms after both have let it go; a visit makes at most one pass,
// however often the tag is read on both sides meanwhile (two fields overlap
// in a doorway). A visit that saw one side only makes no pass, or a pass of
// direction `unknown` when asked for. Which side came first is decided by
// the reads' times, not by the order the two readers' events arrive in.
// Only times the events carry are used, so the unit runs on any clock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/event.h"

namespace qm900::gateway {

enum class PortalSide { outer = 0, inner = 1 };

class Portal {
 public:
  struct Options {
    uint32_t window_ms = 2000;
    bool unknown = false;      // a visit of one side gives a pass of direction unknown
    size_t max_tags = 100000;  // visits tracked at once; the stalest goes first beyond it
  };

  explicit Portal(Options options) : options_(options) {}

  // A tag event (arrive, seen, depart) from one side's reader; the passes
  // it completes are appended to `out` (kind pass, time_us = crossed_us).
  void observe(PortalSide side, const WatchEvent& e, std::vector<WatchEvent>& out);
  // Ends the visits that are over at `now_us` (wall time), with their
  // unknown passes when asked for.
  void expire(int64_t now_us, std::vector<WatchEvent>& out);
  // The first moment expire() has a visit to end (wall time); 0: none pending.
  int64_t next_expiry() const;
  size_t tracked() const { return visits_.size(); }

 private:
  struct Side {
    bool seen = false;
    bool present = false;
    int64_t first_us = 0;
    int64_t last_us = 0;
    int level = -1;
  };
  struct Visit {
    std::vector<uint8_t> epc;
    Side side[2];
    bool passed = false;
    int64_t last_us() const;
    bool over(int64_t now_us, int64_t window_us) const;
  };

  void end(std::map<std::string, Visit>::iterator it, std::vector<WatchEvent>& out);
  WatchEvent pass_of(const Visit& v, PassDirection direction, int64_t crossed_us) const;

  const Options options_;
  std::map<std::string, Visit> visits_;  // by EPC
};

}  // namespace qm900::gateway
