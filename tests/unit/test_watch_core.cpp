// The watch engine's event model on exact times: presence and departure
// (one tag per HID poll, partial serial answers), outages with their
// back-off, carried-over tags, filter, SEEN, STATS, the option checks.
// A scripted reader stands in for the wire; the engine's thread and the
// real wire are covered by test_watch.cpp and the e2e tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "watch/WatchCore.h"

namespace {

using qm900::watch::Config;
using qm900::watch::Core;

// Tests count milliseconds; the engine's clocks run in microseconds.
constexpr int64_t kWall0 = 1700000000000000;  // the wall clock at t = 0
int64_t Wall(int64_t t_ms) { return kWall0 + t_ms * 1000; }
int64_t Us(int64_t t_ms) { return t_ms * 1000; }

qm_tag Tag(uint8_t n, int level = -1, int32_t address = 0) {
  qm_tag t{};
  t.epc_len = 4;
  t.epc[0] = 0xE2;
  t.epc[1] = 0x00;
  t.epc[2] = 0x00;
  t.epc[3] = n;
  t.level = static_cast<int16_t>(level);
  t.address = address;
  return t;
}

const char* KindName(int kind) {
  switch (kind) {
    case QM_EVENT_ARRIVE:
      return "arrive";
    case QM_EVENT_SEEN:
      return "seen";
    case QM_EVENT_DEPART:
      return "depart";
    case QM_EVENT_READER_OFFLINE:
      return "offline";
    case QM_EVENT_READER_ONLINE:
      return "online";
    case QM_EVENT_STATS:
      return "stats";
  }
  return "?";
}

// "120 arrive 3", "400 offline -12", "1000 stats": time in ms from the start,
// the kind, the tag's last EPC byte or the error.
std::string Line(const qm_event& e) {
  std::string s = std::to_string((e.time_us - kWall0) / 1000) + " " + KindName(e.kind);
  if (e.kind <= QM_EVENT_DEPART) s += " " + std::to_string(e.epc[3]);
  if (e.kind == QM_EVENT_READER_OFFLINE) s += " " + std::to_string(e.error);
  return s;
}

const char* ReasonName(int reason) {
  switch (reason) {
    case QM_DEPART_NOT_READ:
      return "not-read";
    case QM_DEPART_READER_OFFLINE:
      return "reader-offline";
    case QM_DEPART_STOP:
      return "stop";
    case QM_DEPART_REMOVED:
      return "removed";
  }
  return "?";
}

// The departures as "1060 depart 1 reader-offline (last 60)": when, why,
// and the last read they report.
std::vector<std::string> Departures(const std::vector<qm_event>& events) {
  std::vector<std::string> out;
  for (const qm_event& e : events) {
    if (e.kind != QM_EVENT_DEPART) continue;
    out.push_back(Line(e) + " " + ReasonName(e.depart_reason) + " (last " +
                  std::to_string((e.last_seen_us - kWall0) / 1000) + ")");
  }
  return out;
}

struct Round {
  int code = QM_OK;
  std::vector<qm_tag> tags;
  bool more = false;  // a partial serial answer
  int64_t took = -1;  // ms; -1: the script's round_ms
};

// A scripted reader: what each round yields and whether a reopen works, as
// functions of the time; every round takes round_ms.
struct Script {
  std::function<Round(int64_t t, int32_t address)> round = [](int64_t, int32_t) { return Round{}; };
  std::function<int(int64_t t)> reopen = [](int64_t) { return QM_OK; };
  int64_t round_ms = 10;
};

class Watch {
 public:
  explicit Watch(Config c) : core(std::move(c), [this](const qm_event& e) { events.push_back(e); }) {}

  // What the engine's thread does, on a clock that jumps from one due time
  // to the next: timers on the way, then the next round or reopen.
  void Run(Script& s, int64_t until) {
    if (!begun) core.Begin(Us(0), Wall(0));
    begun = true;
    for (;;) {
      const Core::Next next = core.NextStep();
      const int64_t at = next.at_us / 1000;
      while (Timer() <= at && Timer() <= until) {
        now = std::max(now, Timer());
        core.Tick(Us(now), Wall(now));
      }
      if (at > until) return;
      now = std::max(now, at);
      if (next.step == Core::Step::kRound) {
        const Round r = s.round(now, next.address);
        now += r.took >= 0 ? r.took : s.round_ms;
        core.RoundDone(Us(now), Wall(now), r.code, r.tags.data(), r.tags.size(), r.more);
      } else {
        core.ReopenDone(Us(now), Wall(now), s.reopen(now));
      }
    }
  }
  void Stop(int reason = QM_DEPART_STOP) { core.Finish(Us(now), Wall(now), reason); }
  int64_t Timer() const { return core.NextTimer() == INT64_MAX ? INT64_MAX : core.NextTimer() / 1000; }

  // Event lines without STATS.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const qm_event& e : events) {
      if (e.kind != QM_EVENT_STATS) out.push_back(Line(e));
    }
    return out;
  }
  const qm_event* Find(int kind, uint8_t n, int skip = 0) const {
    for (const qm_event& e : events) {
      if (e.kind == kind && e.epc[3] == n && skip-- == 0) return &e;
    }
    return nullptr;
  }

  Core core;
  std::vector<qm_event> events;
  int64_t now = 0;
  bool begun = false;
};

Config Quiet() {
  Config c;
  c.addresses = {QM_ADDRESS_DEFAULT};
  c.stats_ms = 0;
  return c;
}

// A field that changes over time: which tags are in it at t.
struct Field {
  struct Stay {
    uint8_t tag;
    int64_t from, to;  // present in [from, to)
  };
  std::vector<Stay> stays;
  std::vector<qm_tag> At(int64_t t) const {
    std::vector<qm_tag> in;
    for (const Stay& s : stays) {
      if (t >= s.from && t < s.to) in.push_back(Tag(s.tag));
    }
    return in;
  }
};

// ---- presence --------------------------------------------------------------------------------

TEST(WatchCore, OneTagAPollIsNoDepartureAsLongAsEachTagComesRoundWithinTheDepartTime) {
  // The HID reader walks the field: three tags, one per 10 ms round, each
  // absent from most rounds; a pass ends when a tag comes round again, then
  // 30 ms of pause.
  Config c = Quiet();
  c.walks = true;
  c.depart_ms = 150;
  c.interval_ms = 30;
  Field f{{{1, 0, 1000}, {2, 0, 1000}, {3, 0, 215}}};
  size_t walk = 0;
  Script s;
  s.round = [&](int64_t t, int32_t) {
    const auto in = f.At(t);
    Round r;
    if (!in.empty()) r.tags = {in[walk++ % in.size()]};
    return r;
  };
  Watch w(c);
  w.Run(s, 500);
  // Passes 0..40 (1 2 3 1), 70..110 (2 3 1 2), 140..180 (3 1 2 3), then 3
  // is gone: last read by the round of 170..180, it departs 150 ms later,
  // at its exact due time (a timer, not the next round).
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{"10 online", "10 arrive 1", "20 arrive 2", "30 arrive 3",
                                                 "330 depart 3"}));
  const qm_event* gone = w.Find(QM_EVENT_DEPART, 3);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->first_seen_us, Wall(30));
  EXPECT_EQ(gone->last_seen_us, Wall(180));
  EXPECT_EQ(gone->count, 4u);
}

TEST(WatchCore, ThePauseComesAfterAPassOverEveryAddress) {
  struct Case {
    const char* what;
    bool walks;
    std::vector<int32_t> addresses;
    std::vector<Round> rounds;  // in turn, the last one over and over
    std::vector<int64_t> starts;
  } cases[] = {
      {"whole serial answers", false, {0}, {Round{}}, {0, 40, 80}},
      {"partial serial answers",
       false,
       {0},
       {Round{QM_OK, {Tag(1)}, true}, Round{QM_OK, {Tag(2)}, true}, Round{QM_OK, {Tag(3)}}},
       {0, 10, 20, 60, 100}},
      {"a walk until a tag comes round",
       true,
       {0},
       {Round{QM_OK, {Tag(1)}}, Round{QM_OK, {Tag(2)}}, Round{QM_OK, {Tag(1)}}, Round{QM_OK, {Tag(2)}}},
       {0, 10, 20, 60, 70}},
      {"a walk of an empty field", true, {0}, {Round{QM_E_MODULE(0x09), {}}}, {0, 40, 80}},
      {"failed rounds", false, {0}, {Round{QM_E_TIMEOUT, {}, true}}, {0, 40}},
      {"two addresses", false, {1, 2}, {Round{}}, {0, 10, 50, 60}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config c = Quiet();
    c.walks = k.walks;
    c.addresses = k.addresses;
    c.interval_ms = 30;
    c.offline_after = 100;
    std::vector<int64_t> starts;
    size_t n = 0;
    Script s;
    s.round = [&](int64_t t, int32_t) {
      starts.push_back(t);
      return k.rounds[std::min(n++, k.rounds.size() - 1)];
    };
    Watch w(c);
    w.Run(s, k.starts.back());
    EXPECT_EQ(starts, k.starts);
  }
}

TEST(WatchCore, PartialSerialAnswersKeepALargeFieldPresent) {
  // Ten tags, two per answer (the reader's answer is full): a pass over the
  // field takes five rounds.
  Config c = Quiet();
  c.depart_ms = 60;
  size_t cursor = 0;
  bool present = true;
  Script s;
  s.round = [&](int64_t t, int32_t) {
    Round r;
    present = t < 300;
    if (present) {
      for (int i = 0; i < 2; ++i) r.tags.push_back(Tag(static_cast<uint8_t>(cursor++ % 10)));
    }
    return r;
  };
  Watch w(c);
  w.Run(s, 1000);
  int arrivals = 0, departures = 0;
  for (const qm_event& e : w.events) {
    arrivals += e.kind == QM_EVENT_ARRIVE;
    departures += e.kind == QM_EVENT_DEPART;
    // Each departs 60 ms after its last read, which was before 310.
    if (e.kind == QM_EVENT_DEPART) {
      EXPECT_EQ(e.time_us, e.last_seen_us + 60000);
      EXPECT_LE(e.last_seen_us, Wall(310));
    }
  }
  EXPECT_EQ(arrivals, 10);
  EXPECT_EQ(departures, 10);
}

TEST(WatchCore, EveryTagOfALargeFieldArrivesOnceAndDepartsOnceInTheOrderOfItsLastRead) {
  // 20,000 tags over two addresses, each read a few times in shuffled order;
  // the table finds each by address and EPC, and departures come oldest
  // read first.
  Config c = Quiet();
  c.depart_ms = 1000;
  std::vector<qm_event> events;
  Core core(c, [&](const qm_event& e) { events.push_back(e); });
  core.Begin(Us(0), Wall(0));
  constexpr int kTags = 20000;
  uint32_t x = 12345;
  std::vector<int64_t> last(kTags, -1);
  for (int64_t t = 1; t <= 400; ++t) {
    std::vector<qm_tag> round;
    for (int i = 0; i < 200; ++i) {
      x = x * 1103515245u + 12345u;
      const int n = static_cast<int>((x >> 8) % kTags);
      qm_tag tag = Tag(0, -1, n % 2);
      tag.epc[1] = static_cast<uint8_t>(n >> 8);
      tag.epc[2] = static_cast<uint8_t>(n);
      round.push_back(tag);
      last[n] = t;
    }
    core.RoundDone(Us(t), Wall(t), QM_OK, round.data(), round.size());
  }
  size_t read = 0;
  for (int64_t l : last) read += l >= 0;
  EXPECT_EQ(core.Present(), read);
  core.Tick(Us(5000), Wall(5000));
  std::set<std::pair<int32_t, int>> arrived, departed;
  int64_t previous = 0;
  for (const qm_event& e : events) {
    const std::pair<int32_t, int> key{e.address, e.epc[1] << 8 | e.epc[2]};
    if (e.kind == QM_EVENT_ARRIVE) {
      EXPECT_TRUE(arrived.insert(key).second);
    }
    if (e.kind == QM_EVENT_DEPART) {
      EXPECT_TRUE(departed.insert(key).second);
      EXPECT_GE(e.last_seen_us, previous);
      previous = e.last_seen_us;
      EXPECT_EQ(e.last_seen_us, Wall(last[static_cast<size_t>(key.second)]));
    }
  }
  EXPECT_EQ(arrived.size(), read);
  EXPECT_EQ(departed, arrived);
  EXPECT_EQ(core.Present(), 0u);
}

TEST(WatchCore, StopDepartsEveryTagStillPresentOnceWithTheReasonAskedFor) {
  struct Case {
    int reason;
    std::vector<std::string> departures;
  } cases[] = {
      {QM_DEPART_STOP, {"110 depart 1 stop (last 110)", "110 depart 2 stop (last 110)"}},
      {QM_DEPART_REMOVED, {"110 depart 1 removed (last 110)", "110 depart 2 removed (last 110)"}},
      {QM_DEPART_NONE, {}},  // left for the caller to carry over
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    Config c = Quiet();
    Script s;
    s.round = [](int64_t, int32_t) { return Round{QM_OK, {Tag(1), Tag(2)}}; };
    Watch w(c);
    w.Run(s, 100);
    w.Stop(k.reason);
    w.Stop(k.reason);  // nothing left the second time
    EXPECT_EQ(Departures(w.events), k.departures);
    EXPECT_EQ(w.core.Present(), 0u);
    if (!k.departures.empty()) {
      EXPECT_EQ(w.Find(QM_EVENT_DEPART, 1)->count, 11u);  // rounds ending at 10 .. 110
    }
  }
}

TEST(WatchCore, ReaderOnlineNamesWhoAnswered) {
  struct Case {
    const char* what;
    bool walks;
    int32_t address;
    bool identify;
    int32_t polled, answered, firmware;
    std::string device;
  } cases[] = {
      {"serial, default address, asked", false, QM_ADDRESS_DEFAULT, true, QM_ADDRESS_DEFAULT, 0, 0x0301,
       "/dev/pts/4"},
      {"serial, default address, not asked", false, QM_ADDRESS_DEFAULT, false, -2, 0xFF, -1, ""},
      {"HID, default address, not asked", true, QM_ADDRESS_DEFAULT, false, -2, 0, -1, ""},
      {"an address of its own", false, 7, false, -2, 7, -1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config c = Quiet();
    c.walks = k.walks;
    c.addresses = {k.address};
    std::vector<qm_event> online;
    int32_t polled = -2;
    const std::string device = "/dev/pts/4";
    Core::Identify identify;
    if (k.identify) {
      identify = [&](int32_t address, qm_event* e) {
        polled = address;
        e->address = 0;
        e->firmware = 0x0301;
        e->device = device.c_str();
      };
    }
    Core core(
        c,
        [&](const qm_event& e) {
          if (e.kind != QM_EVENT_READER_ONLINE) return;
          online.push_back(e);
          // The pointer holds during the call only.
          EXPECT_EQ(std::string(e.device), k.device);
        },
        identify);
    core.Begin(Us(0), Wall(0));
    core.RoundDone(Us(10), Wall(10), QM_OK, nullptr, 0);
    core.RoundDone(Us(20), Wall(20), QM_OK, nullptr, 0);  // online already: no second event
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(polled, k.polled);
    EXPECT_EQ(online[0].address, k.answered);
    EXPECT_EQ(online[0].firmware, k.firmware);
    EXPECT_EQ(online[0].depart_reason, QM_DEPART_NONE);
  }
}

TEST(WatchCore, SameEpcAtTwoAddressesIsTwoTags) {
  Config c = Quiet();
  c.addresses = {1, 2};
  std::vector<int32_t> polled;
  Script s;
  s.round = [&](int64_t, int32_t address) {
    polled.push_back(address);
    return Round{QM_OK, {Tag(7, -1, address)}};
  };
  Watch w(c);
  w.Run(s, 30);
  EXPECT_EQ(polled, (std::vector<int32_t>{1, 2, 1, 2}));
  EXPECT_EQ(w.core.Present(), 2u);
  ASSERT_NE(w.Find(QM_EVENT_ARRIVE, 7, 1), nullptr);
  EXPECT_EQ(w.Find(QM_EVENT_ARRIVE, 7, 1)->address, 2);
}

// ---- outages ----------------------------------------------------------------------------------

// Rounds answer the field ({1}) except while the reader is away; reopening
// fails while it is away.
struct Outage {
  Outage(int64_t a, int64_t b) : away(a), back(b) {}
  int64_t away, back;
  int code = QM_E_GONE;
  std::vector<qm_tag> field = {Tag(1)};  // before the outage
  std::vector<qm_tag> after;             // after it; empty: the same field
  std::vector<int64_t> reopens;
  Script Make() {
    Script s;
    s.round = [this](int64_t t, int32_t) {
      if (t >= away && t < back) return Round{code, {}};
      return Round{QM_OK, t >= back && !after.empty() ? after : field};
    };
    s.reopen = [this](int64_t t) {
      reopens.push_back(t);
      return t >= away && t < back ? QM_E_NO_DEVICE : QM_OK;
    };
    return s;
  }
};

TEST(WatchCore, AnOutageIsReportedOnceAndReopenedWithACappedBackoff) {
  Config c = Quiet();
  c.depart_ms = 3000;
  c.offline_after = 3;
  c.reconnect_max_ms = 500;
  c.interval_ms = 40;
  Outage o(100, 1300);
  Script s = o.Make();
  Watch w(c);
  w.Run(s, 2000);
  // Failed rounds at 100, 150, 200 (each takes 10 ms): offline at 210,
  // reopened at once, then after 100, 200, 400, 500, 500 ms.
  EXPECT_EQ(o.reopens, (std::vector<int64_t>{210, 310, 510, 910, 1410}));
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{"10 online", "10 arrive 1",
                                                 "210 offline " + std::to_string(QM_E_GONE), "1420 online"}));
}

TEST(WatchCore, AReopenedLinkThatStillFailsIsTheSameOutage) {
  // The device node comes back at once, the reader answers only later:
  // every reopen works and its rounds fail.
  Config c = Quiet();
  c.offline_after = 2;
  c.reconnect_max_ms = 300;
  Script s;
  std::vector<int64_t> reopens;
  s.round = [](int64_t t, int32_t) {
    return t >= 100 && t < 1500 ? Round{QM_E_TIMEOUT, {}} : Round{QM_OK, {Tag(1)}};
  };
  s.reopen = [&](int64_t t) {
    reopens.push_back(t);
    return QM_OK;
  };
  Watch w(c);
  w.Run(s, 2000);
  EXPECT_EQ(w.Lines(),
            (std::vector<std::string>{"10 online", "10 arrive 1",
                                      "120 offline " + std::to_string(QM_E_TIMEOUT), "1750 online"}));
  // At once, then two failed rounds after each reopen and a growing pause.
  ASSERT_GE(reopens.size(), 5u);
  EXPECT_EQ(reopens[0], 120);
  EXPECT_EQ(reopens[1], 120 + 20 + 100);
  EXPECT_EQ(reopens[2], reopens[1] + 20 + 200);
  EXPECT_EQ(reopens[3], reopens[2] + 20 + 300);
}

TEST(WatchCore, AnOutageHoldsTheFieldForTheHoldAndThenEachTagDepartsOnce) {
  struct Case {
    int64_t hold_ms, back;
    std::vector<std::string> lines, departures;
  } cases[] = {
      // Last read at 60 (round 50..60); gone from 100; depart 1000. Offline
      // after the third failed round (200..210), reopened at 210, 310, 510,
      // 910, 1710; the rounds after the return end at 970 .. 1970.
      {300000,
       900,
       {"10 online", "10 arrive 1", "10 arrive 2", "210 offline -12", "920 online"},
       {"1970 depart 1 stop (last 1970)", "1970 depart 2 stop (last 1970)"}},
      // Away for longer than depart_ms, within the hold: nothing happens.
      {300000,
       1500,
       {"10 online", "10 arrive 1", "10 arrive 2", "210 offline -12", "1720 online"},
       {"1970 depart 1 stop (last 1970)", "1970 depart 2 stop (last 1970)"}},
      // Past the hold (at 710, a timer): each tag once, with its own last
      // read; read after the return, it arrives anew.
      {500,
       1500,
       {"10 online", "10 arrive 1", "10 arrive 2", "210 offline -12", "710 depart 1", "710 depart 2",
        "1720 online", "1720 arrive 1", "1720 arrive 2"},
       {"710 depart 1 reader-offline (last 60)", "710 depart 2 reader-offline (last 60)",
        "1970 depart 1 stop (last 1970)", "1970 depart 2 stop (last 1970)"}},
      // No hold: departures by the clock through the outage.
      {0,
       900,
       {"10 online", "10 arrive 1", "10 arrive 2", "210 offline -12", "920 online"},
       {"1970 depart 1 stop (last 1970)", "1970 depart 2 stop (last 1970)"}},
      {0,
       1500,
       {"10 online", "10 arrive 1", "10 arrive 2", "210 offline -12", "1060 depart 1", "1060 depart 2",
        "1720 online", "1720 arrive 1", "1720 arrive 2"},
       {"1060 depart 1 reader-offline (last 60)", "1060 depart 2 reader-offline (last 60)",
        "1970 depart 1 stop (last 1970)", "1970 depart 2 stop (last 1970)"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("hold " + std::to_string(k.hold_ms) + ", back at " + std::to_string(k.back));
    Config c = Quiet();
    c.depart_ms = 1000;
    c.interval_ms = 40;
    c.offline_hold_ms = k.hold_ms;
    Outage o(100, k.back);
    o.field = {Tag(1), Tag(2)};
    Script s = o.Make();
    Watch w(c);
    w.Run(s, 2000);
    EXPECT_EQ(w.Lines(), k.lines);
    w.Stop();
    EXPECT_EQ(Departures(w.events), k.departures);
  }
}

TEST(WatchCore, AfterAnOutageATagNotReadAgainGetsAWholeDepartTimeFromTheReturn) {
  // 2 is read by the first round only (last read at 10), 1 by every one; 2
  // is gone after the outage. It departs depart_ms after the first answer
  // (920): neither at once nor by what was left of its time when the
  // outage began, and says when it was last read.
  Config c = Quiet();
  c.depart_ms = 1000;
  c.interval_ms = 40;
  Outage o(100, 900);
  o.field = {Tag(1)};
  Script s = o.Make();
  const auto inner = s.round;
  s.round = [inner](int64_t t, int32_t a) { return t == 0 ? Round{QM_OK, {Tag(1), Tag(2)}} : inner(t, a); };
  Watch w(c);
  w.Run(s, 2500);
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{"10 online", "10 arrive 1", "10 arrive 2", "210 offline -12",
                                                 "920 online", "1920 depart 2"}));
  EXPECT_EQ(Departures(w.events), (std::vector<std::string>{"1920 depart 2 not-read (last 10)"}));
}

TEST(WatchCore, FailedRoundsShortOfAnOutageStopTheDepartureClocksForTheirLength) {
  // Two rounds of 800 ms time-outs (100..900, 940..1740), one short of
  // offline_after; then only 1 is in the field. Without a hold both would
  // depart at the end of the second and 1 arrive again.
  struct Case {
    int64_t hold_ms;
    std::vector<std::string> lines;
  } cases[] = {
      // 2 had 1000 ms left when the silence began (read at 60, the last
      // answer); it has them from the answer that ends it (1790).
      {300000, {"10 online", "10 arrive 1", "10 arrive 2", "2790 depart 2"}},
      {0, {"10 online", "10 arrive 1", "10 arrive 2", "1740 depart 1", "1740 depart 2", "1790 arrive 1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hold_ms);
    Config c = Quiet();
    c.depart_ms = 1000;
    c.interval_ms = 40;
    c.offline_hold_ms = k.hold_ms;
    Script s;
    s.round = [](int64_t t, int32_t) {
      if (t < 100) return Round{QM_OK, {Tag(1), Tag(2)}};
      if (t < 1000) return Round{QM_E_TIMEOUT, {}, false, 800};
      return Round{QM_OK, {Tag(1)}};
    };
    Watch w(c);
    w.Run(s, 3000);
    EXPECT_EQ(w.Lines(), k.lines);
  }
}

TEST(WatchCore, WhatARoundsCodeMeansForThePresenceOfTheReader) {
  struct Case {
    int code;
    bool answered;  // keeps the reader online
    bool failed;    // counts as a failed round
  } cases[] = {
      {QM_OK, true, false},
      {QM_E_MODULE(0x09), true, false},     // HID: no tag in the field
      {QM_E_BELOW_THRESHOLD, true, false},  // HID: a tag below the threshold
      {QM_E_STATUS(0xFB), true, false},     // serial: no tag
      {QM_E_STATUS(0xFE), true, true},      // a refusal is an answer
      {QM_E_MODULE(0x0E), true, true},
      {QM_E_TIMEOUT, false, true},
      {QM_E_GONE, false, true},
      {QM_E_CHECKSUM, false, true},
      {QM_E_MALFORMED, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    Config c = Quiet();
    c.stats_ms = 1000;
    c.interval_ms = 90;
    Script s;
    s.round = [&](int64_t t, int32_t) { return t == 0 ? Round{QM_OK, {}} : Round{k.code, {}}; };
    Watch w(c);
    w.Run(s, 1000);
    const bool offline = w.Find(QM_EVENT_READER_OFFLINE, 0) != nullptr;
    EXPECT_EQ(offline, !k.answered);
    const qm_event& stats = w.events.back();
    ASSERT_EQ(stats.kind, QM_EVENT_STATS);
    EXPECT_EQ(stats.failed_rounds, k.failed ? stats.rounds - 1 : 0u);
  }
}

TEST(WatchCore, AReaderThatNeverAnswersGoesOfflineWithoutEverBeingOnline) {
  Config c = Quiet();
  Script s;
  s.round = [](int64_t, int32_t) { return Round{QM_E_TIMEOUT, {}}; };
  Watch w(c);
  w.Run(s, 35);
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{"30 offline " + std::to_string(QM_E_TIMEOUT)}));
}

// ---- carried-over tags ------------------------------------------------------------------------

TEST(WatchCore, CarriedOverTagsAreNotAnnouncedAgainAndDepartWithTheirOwnLastSighting) {
  Config c = Quiet();
  c.depart_ms = 500;
  auto carried = [](uint8_t n, int64_t first, int64_t last, uint64_t count) {
    qm_watch_tag w{};
    const qm_tag t = Tag(n);
    w.epc_len = t.epc_len;
    std::memcpy(w.epc, t.epc, t.epc_len);
    w.first_seen_us = Wall(first);
    w.last_seen_us = Wall(last);
    w.count = count;
    return w;
  };
  // 1 is read at 300 (within depart_ms of the start); 2 never; 3 is named
  // twice, the later sighting holds.
  c.initial = {carried(1, -90000, -5000, 40), carried(2, -80000, -70000, 7), carried(3, -9000, -8000, 3),
               carried(3, -9000, -6000, 4)};
  Script s;
  s.round = [](int64_t t, int32_t) { return t >= 300 && t < 400 ? Round{QM_OK, {Tag(1)}} : Round{}; };
  s.round_ms = 50;
  Watch w(c);
  w.Run(s, 1200);
  EXPECT_EQ(w.Lines(),
            (std::vector<std::string>{"50 online", "500 depart 2", "500 depart 3", "900 depart 1"}));
  const qm_event* two = w.Find(QM_EVENT_DEPART, 2);
  EXPECT_EQ(two->first_seen_us, Wall(-80000));
  EXPECT_EQ(two->last_seen_us, Wall(-70000));
  EXPECT_EQ(two->count, 7u);
  EXPECT_EQ(two->level, -1);
  EXPECT_EQ(w.Find(QM_EVENT_DEPART, 3)->last_seen_us, Wall(-6000));
  EXPECT_EQ(w.Find(QM_EVENT_DEPART, 3)->count, 4u);
  const qm_event* one = w.Find(QM_EVENT_DEPART, 1);
  EXPECT_EQ(one->first_seen_us, Wall(-90000));
  EXPECT_EQ(one->last_seen_us, Wall(400));
  EXPECT_EQ(one->count, 42u);  // carried over, then the rounds ending at 350 and 400
}

// ---- filter, SEEN, STATS ----------------------------------------------------------------------

TEST(WatchCore, FilterAndLevelDecideWhichReadsCount) {
  struct Case {
    const char* what;
    std::vector<uint8_t> prefix, mask;
    int min_level;
    qm_tag tag;
    bool counted;
  } cases[] = {
      {"no filter", {}, {}, -1, Tag(1), true},
      {"prefix matches", {0xE2, 0x00}, {}, -1, Tag(1), true},
      {"prefix differs", {0xE2, 0x01}, {}, -1, Tag(1), false},
      {"masked bits ignored", {0xE0, 0x0F}, {0xF0, 0xF0}, -1, Tag(1), true},
      {"prefix longer than the EPC", std::vector<uint8_t>(5, 0xE2), {}, -1, Tag(1), false},
      {"level at the minimum", {}, {}, 0x40, Tag(1, 0x40), true},
      {"level below it", {}, {}, 0x40, Tag(1, 0x3F), false},
      {"no level (serial) passes", {}, {}, 0x40, Tag(1, -1), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config c = Quiet();
    c.prefix = k.prefix;
    c.mask = k.mask.empty() ? std::vector<uint8_t>(k.prefix.size(), 0xFF) : k.mask;
    c.min_level = k.min_level;
    c.stats_ms = 100;
    Script s;
    s.round = [&](int64_t, int32_t) { return Round{QM_OK, {k.tag}}; };
    Watch w(c);
    w.Run(s, 100);
    EXPECT_EQ(w.Find(QM_EVENT_ARRIVE, 1) != nullptr, k.counted);
    EXPECT_EQ(w.events.back().reads, k.counted ? 10u : 0u);
  }
}

TEST(WatchCore, SeenComesWithAReadOnceTheRepeatIntervalHasPassed) {
  Config c = Quiet();
  c.seen_ms = 100;
  c.interval_ms = 20;  // a round every 30 ms
  Script s;
  s.round = [](int64_t t, int32_t) {
    return t < 400 ? Round{QM_OK, {Tag(1, 0x50 + static_cast<int>(t / 30))}} : Round{};
  };
  Watch w(c);
  w.Run(s, 600);
  // Reads end at 10, 40, 70 .. 400; SEEN at the first read 100 ms or more
  // after the last report, none once reads stop.
  EXPECT_EQ(w.Lines(),
            (std::vector<std::string>{"10 online", "10 arrive 1", "130 seen 1", "250 seen 1", "370 seen 1"}));
  const qm_event* seen = w.Find(QM_EVENT_SEEN, 1, 1);
  EXPECT_EQ(seen->count, 9u);
  EXPECT_EQ(seen->level, 0x50 + 8);
  EXPECT_EQ(seen->first_seen_us, Wall(10));
}

TEST(WatchCore, StatsComeEveryPeriodWithRatesOfThatPeriod) {
  Config c = Quiet();
  c.stats_ms = 1000;
  c.interval_ms = 90;  // a round every 100 ms
  c.offline_after = 100;
  Script s;
  s.round = [](int64_t t, int32_t) {
    if (t >= 1500 && t < 2000) return Round{QM_E_TIMEOUT, {}};
    return Round{QM_OK, {Tag(1), Tag(2), Tag(3)}};
  };
  Watch w(c);
  w.Run(s, 3000);
  std::vector<qm_event> stats;
  for (const qm_event& e : w.events) {
    if (e.kind == QM_EVENT_STATS) stats.push_back(e);
  }
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].time_us, Wall(1000));
  EXPECT_EQ(stats[2].time_us, Wall(3000));
  EXPECT_DOUBLE_EQ(stats[0].rounds_per_s, 10.0);
  EXPECT_DOUBLE_EQ(stats[0].reads_per_s, 30.0);
  EXPECT_EQ(stats[0].tags_present, 3u);
  EXPECT_EQ(stats[1].failed_rounds, 5u);
  EXPECT_EQ(stats[2].rounds, 30u);
  EXPECT_EQ(stats[2].reads, 3u * (30u - 5u));
}

TEST(WatchCore, StatsPeriodsMissedDuringALongRoundAreSkipped) {
  Config c = Quiet();
  c.stats_ms = 100;
  std::vector<qm_event> events;
  Core core(c, [&](const qm_event& e) { events.push_back(e); });
  core.Begin(Us(0), Wall(0));
  core.RoundDone(Us(2050), Wall(2050), QM_E_TIMEOUT, nullptr, 0);  // a round that took 2 s
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].rounds_per_s, 1 / 2.05);
  EXPECT_EQ(core.NextTimer(), Us(2100));
}

// ---- options ----------------------------------------------------------------------------------

TEST(WatchOptions, OutsideTheirFieldAreRefused) {
  const int32_t serial_ok[] = {0, 255, QM_ADDRESS_DEFAULT};
  const int32_t serial_bad[] = {256};
  const int32_t hid_ok[] = {65535};
  const uint8_t prefix[QM_EPC_MAX + 1] = {};
  qm_watch_tag long_epc{};
  long_epc.epc_len = QM_EPC_MAX + 1;
  struct Case {
    const char* what;
    int model;
    std::function<void(qm_watch_options&)> change;
    int code;
  } cases[] = {
      {"defaults", QM_MODEL_SERIAL, [](qm_watch_options&) {}, QM_OK},
      {"size of no version", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.size += 8; }, QM_E_ARG},
      {"size of no version, shorter", QM_MODEL_SERIAL,
       [](qm_watch_options& o) { o.size = qm900::watch::kFirstOptionsSize - 8; }, QM_E_ARG},
      {"the first version's size", QM_MODEL_SERIAL,
       [](qm_watch_options& o) { o.size = qm900::watch::kFirstOptionsSize; }, QM_OK},
      {"serial addresses", QM_MODEL_SERIAL,
       [&](qm_watch_options& o) {
         o.addresses = serial_ok;
         o.address_count = 3;
       },
       QM_OK},
      {"serial address 256", QM_MODEL_SERIAL,
       [&](qm_watch_options& o) {
         o.addresses = serial_bad;
         o.address_count = 1;
       },
       QM_E_ARG},
      {"HID address 65535", QM_MODEL_HID,
       [&](qm_watch_options& o) {
         o.addresses = hid_ok;
         o.address_count = 1;
       },
       QM_OK},
      {"addresses NULL with a count", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.address_count = 2; },
       QM_E_ARG},
      {"depart 0", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.depart_ms = 0; }, QM_E_ARG},
      {"offline_after 0", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.offline_after = 0; }, QM_E_ARG},
      {"back-off cap 0", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.reconnect_max_ms = 0; }, QM_E_ARG},
      {"filter of a whole EPC", QM_MODEL_SERIAL,
       [&](qm_watch_options& o) {
         o.epc_prefix = prefix;
         o.filter_len = QM_EPC_MAX;
       },
       QM_OK},
      {"filter longer than an EPC", QM_MODEL_SERIAL,
       [&](qm_watch_options& o) {
         o.epc_prefix = prefix;
         o.filter_len = QM_EPC_MAX + 1;
       },
       QM_E_ARG},
      {"filter without a prefix", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.filter_len = 2; }, QM_E_ARG},
      {"level 256", QM_MODEL_HID, [](qm_watch_options& o) { o.min_level = 256; }, QM_E_ARG},
      {"level -2", QM_MODEL_HID, [](qm_watch_options& o) { o.min_level = -2; }, QM_E_ARG},
      {"request byte 256", QM_MODEL_SERIAL,
       [](qm_watch_options& o) {
         o.request = {0, 256, 0};
       },
       QM_E_ARG},
      {"initial NULL with a count", QM_MODEL_SERIAL, [](qm_watch_options& o) { o.initial_count = 1; },
       QM_E_ARG},
      {"initial EPC too long", QM_MODEL_SERIAL,
       [&](qm_watch_options& o) {
         o.initial = &long_epc;
         o.initial_count = 1;
       },
       QM_E_ARG},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qm_watch_options o;
    qm_watch_options_init(&o);
    k.change(o);
    Config c;
    EXPECT_EQ(qm900::watch::MakeConfig(&o, k.model, &c), k.code);
  }
  EXPECT_EQ(qm900::watch::MakeConfig(nullptr, QM_MODEL_SERIAL, nullptr), QM_E_ARG);
}

TEST(WatchOptions, AProgramBuiltAgainstTheFirstVersionGetsItsOwnFieldsOnlyAndTheNewDefaults) {
  // Its structure ends before offline_hold_ms: the first version's entry
  // point, and the sized one given that size, write nothing past it.
  for (int sized = 0; sized < 2; ++sized) {
    SCOPED_TRACE(sized);
    union {
      qm_watch_options o;
      unsigned char bytes[sizeof(qm_watch_options)];
    } u;
    std::memset(u.bytes, 0xA5, sizeof u.bytes);
    if (sized) {
      qm_watch_options_init_sized(&u.o, qm900::watch::kFirstOptionsSize);
    } else {
      (qm_watch_options_init)(&u.o);  // the function, not the header's macro
    }
    EXPECT_EQ(u.o.size, qm900::watch::kFirstOptionsSize);
    EXPECT_EQ(u.o.depart_ms, 3000u);
    for (size_t i = qm900::watch::kFirstOptionsSize; i < sizeof u.bytes; ++i)
      ASSERT_EQ(u.bytes[i], 0xA5) << i;
    Config c;
    ASSERT_EQ(qm900::watch::MakeConfig(&u.o, QM_MODEL_SERIAL, &c), QM_OK);
    EXPECT_EQ(c.offline_hold_ms, 300000);  // the byte pattern beyond is not read
  }
  qm_watch_options o;
  qm_watch_options_init(&o);
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.offline_hold_ms, 300000u);
  o.offline_hold_ms = 0;
  Config c;
  ASSERT_EQ(qm900::watch::MakeConfig(&o, QM_MODEL_SERIAL, &c), QM_OK);
  EXPECT_EQ(c.offline_hold_ms, 0);
}

}  // namespace
