// Portals: passes from two readers' tag events, each once, the right way,
// at the right time, whatever order the two readers' events come in and
// however a tag flickers between two overlapping fields.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "source/portal.h"

namespace qm900::gateway {
namespace {

// Events carry microseconds while the tests write milliseconds; this converts between them.
constexpr int64_t kMs = 1000;
constexpr PortalSide O = PortalSide::outer;
constexpr PortalSide I = PortalSide::inner;

// The tag number is the second EPC byte, so different numbers are different tags. The event's own
// time is that of the last sighting, which for a departure is when the tag was last seen.
WatchEvent tag(EventKind kind, uint8_t epc, int64_t first_ms, int64_t last_ms, int level = -1) {
  WatchEvent e;
  e.kind = kind;
  e.epc = {0x30, epc};
  e.first_seen_us = first_ms * kMs;
  e.last_seen_us = last_ms * kMs;
  e.time_us = e.last_seen_us;
  e.level = level;
  return e;
}
WatchEvent arrive(uint8_t epc, int64_t ms, int level = -1) {
  return tag(EventKind::arrive, epc, ms, ms, level);
}
WatchEvent seen(uint8_t epc, int64_t first, int64_t last, int level = -1) {
  return tag(EventKind::seen, epc, first, last, level);
}
WatchEvent depart(uint8_t epc, int64_t first, int64_t last) {
  return tag(EventKind::depart, epc, first, last);
}

// "in@500" per pass: its direction and when it crossed.
std::string text(const std::vector<WatchEvent>& passes) {
  std::string s;
  for (const WatchEvent& p : passes) {
    EXPECT_EQ(p.kind, EventKind::pass);
    EXPECT_EQ(p.time_us, p.crossed_us);
    // Passes are joined by a space in the order they were reported, with the time cut to whole
    // milliseconds: a crossing at 200000 us reads "in@200".
    s += (s.empty() ? "" : " ") + std::string(pass_direction_name(p.direction)) + "@" +
         std::to_string(p.crossed_us / kMs);
  }
  return s;
}

struct Step {
  PortalSide side;
  WatchEvent event;  // kind stats: expire() at event.time_us instead
};
// The side is only a filler, since expire() takes none, and the stats event is a marker that never
// reaches observe().
Step expire_at(int64_t ms) {
  WatchEvent e;
  e.kind = EventKind::stats;
  e.time_us = ms * kMs;
  return {O, e};
}

// The side with the earlier first sighting gives the direction, and the later of the two first
// sightings is the crossing: inner at 400 reported before outer at 100 is still "in@400". An
// unknown pass is timed at the visit's first sighting.
TEST(Portal, PassesOfOneTag) {
  // The window includes its last instant. A tag last seen outside at 100 still passes when the
  // inner side sees it at 1100, but at 1101 the two sightings are separate visits. Likewise, a
  // visit last seen at 300 is not over at 1299.
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* passes;        // window 1000 ms, no unknown passes
    const char* with_unknown;  // the same with unknown passes
  } cases[] = {
      {"outer then inner", {{O, arrive(1, 0)}, {I, arrive(1, 500)}, expire_at(9000)}, "in@500", "in@500"},
      {"inner then outer", {{I, arrive(1, 0)}, {O, arrive(1, 700)}, expire_at(9000)}, "out@700", "out@700"},
      {"the later reader's event comes first",
       {{I, arrive(1, 400)}, {O, arrive(1, 100)}, expire_at(9000)},
       "in@400",
       "in@400"},
      {"the first side still has it after a long dwell",
       {{O, arrive(1, 0)}, {O, seen(1, 0, 30000)}, {I, arrive(1, 30200)}},
       "in@30200",
       "in@30200"},
      {"flickering between overlapping fields: one pass",
       {{O, arrive(1, 0)},
        {I, arrive(1, 300)},
        {O, depart(1, 0, 400)},
        {O, arrive(1, 600)},
        {I, depart(1, 300, 700)},
        {I, arrive(1, 900)},
        {O, depart(1, 600, 950)},
        {I, depart(1, 900, 1200)},
        expire_at(9000)},
       "in@300",
       "in@300"},
      {"left one side within the window",
       {{O, arrive(1, 0)}, {O, depart(1, 0, 100)}, {I, arrive(1, 1100)}},
       "in@1100",
       "in@1100"},
      {"left one side longer than the window ago",
       {{O, arrive(1, 0)},
        {O, depart(1, 0, 100)},
        {I, arrive(1, 1101)},
        {I, depart(1, 1101, 1200)},
        expire_at(9000)},
       "",
       "unknown@0 unknown@1101"},
      {"one side only", {{O, arrive(1, 0)}, {O, depart(1, 0, 300)}, expire_at(9000)}, "", "unknown@0"},
      {"a visit is not over while a side has the tag", {{O, arrive(1, 0)}, expire_at(9000)}, "", ""},
      {"not over until the window has passed",
       {{O, arrive(1, 0)}, {O, depart(1, 0, 300)}, expire_at(1299)},
       "",
       ""},
      {"in, gone, then out again: two visits",
       {{O, arrive(1, 0)},
        {I, arrive(1, 200)},
        {O, depart(1, 0, 300)},
        {I, depart(1, 200, 400)},
        expire_at(1400),
        {I, arrive(1, 5000)},
        {O, arrive(1, 5300)}},
       "in@200 out@5300",
       "in@200 out@5300"},
      {"the same come back without an expire() between",
       {{O, arrive(1, 0)},
        {I, arrive(1, 200)},
        {O, depart(1, 0, 300)},
        {I, depart(1, 200, 400)},
        {I, arrive(1, 5000)},
        {O, arrive(1, 5300)}},
       "in@200 out@5300",
       "in@200 out@5300"},
      {"a departure alone begins nothing", {{I, depart(1, 0, 100)}, expire_at(9000)}, "", ""},
  };
  for (const auto& c : cases) {
    for (bool unknown : {false, true}) {
      // A fresh portal for each run, so no visit carries over. Turning unknown passes on may add
      // to the list but must not change the real passes.
      Portal portal({1000, unknown, 1000});
      std::vector<WatchEvent> out;
      for (const Step& s : c.steps) {
        if (s.event.kind == EventKind::stats)
          portal.expire(s.event.time_us, out);
        else
          portal.observe(s.side, s.event, out);
      }
      EXPECT_EQ(text(out), unknown ? c.with_unknown : c.passes) << c.name << (unknown ? " (unknown)" : "");
    }
  }
}

// The inner level is 45, from the later sighting, not the 40 of the arrival. The outer level comes
// from the very arrival that completes the pass.
TEST(Portal, PassCarriesBothSidesLastLevels) {
  Portal portal({1000, false, 1000});
  std::vector<WatchEvent> out;
  portal.observe(I, arrive(7, 0, 40), out);
  portal.observe(I, seen(7, 0, 100, 45), out);
  portal.observe(O, arrive(7, 200, 70), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].direction, PassDirection::out);
  EXPECT_EQ(out[0].epc, (std::vector<uint8_t>{0x30, 7}));
  EXPECT_EQ(out[0].inner_level, 45);
  EXPECT_EQ(out[0].outer_level, 70);
}

// Tags through one door both ways, ten a second, each in the fields for
// longer than the gap to the next, the two readers' events interleaved out
// of order: every tag passes once, its own way.
TEST(Portal, BusyDoorEachTagOnceItsOwnWay) {
  // A fixed seed, so every run draws the same directions and delays and a failure can be repeated.
  std::mt19937 rng(28);
  // With unknown passes on, a visit whose two sides were not matched would show up as an extra
  // event, not vanish silently.
  Portal portal({1500, true, 1000});
  struct Ev {
    int64_t at_ms;  // when the gateway gets it
    PortalSide side;
    WatchEvent e;
  };
  std::vector<Ev> evs;
  std::vector<PassDirection> want(200);
  for (int t = 0; t < 200; ++t) {
    const bool in = rng() % 2;
    want[t] = in ? PassDirection::in : PassDirection::out;
    const PortalSide first = in ? O : I, second = in ? I : O;
    const int64_t t0 = t * 100;  // 10 tags/s
    const uint8_t epc = static_cast<uint8_t>(t);
    WatchEvent a = arrive(epc, t0), b = arrive(epc, t0 + 250);
    // A third byte holds the tag number's high part, which the check below puts back together. All
    // four events of a tag must carry the same EPC to count as one tag.
    a.epc.push_back(static_cast<uint8_t>(t >> 8));
    b.epc = a.epc;
    WatchEvent da = depart(epc, t0, t0 + 400), db = depart(epc, t0 + 250, t0 + 600);
    da.epc = db.epc = a.epc;
    // Only the first side is late, and by the same amount for both its events, so that reader's
    // own order holds. A lag over 250 swaps the sides: with 280 the first side's arrival comes at
    // t0 + 280, after the second's at t0 + 250.
    const auto lag = static_cast<int64_t>(rng() % 300);  // a reader's events late by up to 300 ms
    evs.push_back({t0 + lag, first, a});
    evs.push_back({t0 + 250, second, b});
    evs.push_back({t0 + 400 + lag, first, da});
    evs.push_back({t0 + 600, second, db});
  }
  // Stable, so events due at the same millisecond keep the order they were added in.
  std::stable_sort(evs.begin(), evs.end(), [](const Ev& x, const Ev& y) { return x.at_ms < y.at_ms; });
  std::vector<WatchEvent> out;
  for (const Ev& ev : evs) {
    // Expiry runs on the time the gateway gets an event, while the event itself may carry
    // sightings up to 300 ms older.
    portal.expire(ev.at_ms * kMs, out);
    portal.observe(ev.side, ev.e, out);
  }
  // The last tag is last seen at 19900 + 600 = 20500 ms, so by 100000 ms every visit left must
  // have ended.
  portal.expire(100000 * kMs, out);
  ASSERT_EQ(out.size(), 200u);
  std::vector<int> passes(200);
  for (const WatchEvent& p : out) {
    const int t = p.epc[1] | p.epc[2] << 8;
    ++passes[t];
    EXPECT_EQ(p.direction, want[t]) << "tag " << t;
    // The crossing is the second side's first sighting, 250 ms after the first's, however late the
    // events came.
    EXPECT_EQ(p.crossed_us, (t * 100 + 250) * kMs) << "tag " << t;
  }
  for (int t = 0; t < 200; ++t) EXPECT_EQ(passes[t], 1) << "tag " << t;
  EXPECT_EQ(portal.tracked(), 0u);
}

// Five tags arrive 10 ms apart with room for three visits, so tag 3 pushes out tag 0 and tag 4
// pushes out tag 1.
TEST(Portal, BoundedVisitsAndTheNextExpiry) {
  Portal portal({1000, true, 3});
  std::vector<WatchEvent> out;
  // 0 means that no visit is waiting to expire.
  EXPECT_EQ(portal.next_expiry(), 0);
  for (uint8_t t = 0; t < 5; ++t) portal.observe(O, arrive(t, t * 10), out);
  EXPECT_EQ(portal.tracked(), 3u);
  EXPECT_EQ(text(out), "unknown@0 unknown@10") << "the stalest go first, ended as visits";
  EXPECT_EQ(portal.next_expiry(), 0) << "every tag still in a field";
  portal.observe(O, depart(3, 30, 500), out);
  portal.observe(O, depart(4, 40, 400), out);
  // Tag 2 is still in the field and sets no deadline. Of the two that left, tag 4 was last seen
  // earlier, at 400 ms: 400 + 1000 is the last instant inside its window, and one microsecond
  // later it is over.
  EXPECT_EQ(portal.next_expiry(), 1400 * kMs + 1);
}

}  // namespace
}  // namespace qm900::gateway
