// A door's passes from its two readers' tag events (see portal.h).
#include "portal.h"

#include <algorithm>
#include <cstdint>

namespace qm900::gateway {

// Turns the tag events of a door's two readers into passes, holding one visit per EPC. observe()
// closes a visit that has run out, opens or updates the current one, and emits a pass once the two
// sides' first reads give a direction. Visits that get no further events are closed by expire(),
// which next_expiry() helps to schedule. Nothing here locks, so calls on one portal must not
// overlap.
int64_t Portal::Visit::last_us() const { return std::max(side[0].last_us, side[1].last_us); }

bool Portal::Visit::over(int64_t now_us, int64_t window_us) const {
  // The limit is exclusive: with a 2000 ms window and a last read at 10000000 us, the visit still
  // stands at 12000000 and is over at 12000001.
  return !side[0].present && !side[1].present && now_us - last_us() > window_us;
}

WatchEvent Portal::pass_of(const Visit& v, PassDirection direction, int64_t crossed_us) const {
  WatchEvent p;
  p.kind = EventKind::pass;
  p.time_us = crossed_us;
  p.crossed_us = crossed_us;
  p.epc = v.epc;
  p.direction = direction;
  p.outer_level = v.side[0].level;
  p.inner_level = v.side[1].level;
  return p;
}

void Portal::end(std::map<std::string, Visit>::iterator it, std::vector<WatchEvent>& out) {
  const Visit& v = it->second;
  if (!v.passed && options_.unknown) {
    // INT64_MAX keeps a side that was never read from winning the minimum. At least one side has
    // been read, as observe() marks one in every visit it creates.
    const int64_t first = std::min(v.side[0].seen ? v.side[0].first_us : INT64_MAX,
                                   v.side[1].seen ? v.side[1].first_us : INT64_MAX);
    out.push_back(pass_of(v, PassDirection::unknown, first));
  }
  // Last, because v refers into the entry being erased.
  visits_.erase(it);
}

void Portal::observe(PortalSide side, const WatchEvent& e, std::vector<WatchEvent>& out) {
  if (!is_tag_event(e.kind) || e.epc.empty()) return;
  const int64_t window_us = int64_t(options_.window_ms) * 1000;
  const std::string key(e.epc.begin(), e.epc.end());
  auto it = visits_.find(key);
  // A visit that ended while nobody asked: end it before this read starts another.
  if (it != visits_.end() && it->second.over(std::max(e.first_seen_us, e.last_seen_us), window_us)) {
    end(it, out);
    it = visits_.end();
  }
  if (it == visits_.end()) {
    if (e.kind == EventKind::depart) return;  // the end of a visit the portal never saw begin
    if (visits_.size() >= options_.max_tags) {
      // Making room scans every visit, and the one pushed out can still yield an unknown pass.
      auto stalest = std::min_element(visits_.begin(), visits_.end(), [](const auto& a, const auto& b) {
        return a.second.last_us() < b.second.last_us();
      });
      end(stalest, out);
    }
    it = visits_.emplace(key, Visit{}).first;
    it->second.epc = e.epc;
  }
  Visit& v = it->second;
  Side& s = v.side[static_cast<int>(side)];
  const int64_t read_us = e.kind == EventKind::arrive ? e.first_seen_us : e.last_seen_us;
  // The first read only moves back in time, so an event delivered late can still correct which
  // side came first, until the pass is made.
  if (!s.seen || read_us < s.first_us) s.first_us = e.kind == EventKind::arrive ? e.first_seen_us : read_us;
  s.seen = true;
  s.last_us = std::max({s.last_us, s.first_us, e.last_seen_us});
  s.present = e.kind != EventKind::depart;
  // A negative level leaves the last known one in place for the pass.
  if (e.level >= 0) s.level = e.level;

  // Equal first reads give no direction, so the visit stays open to a later event that carries an
  // earlier time.
  if (v.passed || !v.side[0].seen || !v.side[1].seen || v.side[0].first_us == v.side[1].first_us) return;
  // From the side read first to the other; it must still have had the tag
  // in its field, or have let it go no longer than the window before.
  const int from = v.side[0].first_us < v.side[1].first_us ? 0 : 1;
  const Side& a = v.side[from];
  const Side& b = v.side[1 - from];
  // With a 2000 ms window, a last read at 5.0 s and a first read opposite at 6.9 s make a pass; at
  // 7.1 s they would not.
  if (!a.present && b.first_us - a.last_us > window_us) return;
  v.passed = true;
  out.push_back(pass_of(v, from == 0 ? PassDirection::in : PassDirection::out, b.first_us));
}

void Portal::expire(int64_t now_us, std::vector<WatchEvent>& out) {
  const int64_t window_us = int64_t(options_.window_ms) * 1000;
  for (auto it = visits_.begin(); it != visits_.end();) {
    // Stepped on before end() erases the entry, which invalidates only the iterator to that entry.
    auto here = it++;
    if (here->second.over(now_us, window_us)) end(here, out);
  }
}

int64_t Portal::next_expiry() const {
  const int64_t window_us = int64_t(options_.window_ms) * 1000;
  int64_t next = 0;
  // A visit with a side still present has no end to predict and is skipped. The added 1 matches
  // the exclusive limit in over(), so expire() called at the returned moment does end the visit.
  for (const auto& [key, v] : visits_)
    if (!v.side[0].present && !v.side[1].present && (next == 0 || v.last_us() + window_us + 1 < next))
      next = v.last_us() + window_us + 1;
  return next;
}

}  // namespace qm900::gateway
