// The gateway in-process, with hand-driven readers and no broker: what
// reaches the spool, what the engine is handed after a crash, reloads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>

#include "gateway.h"
#include "model/clock.h"
#include "sink/event_json.h"
#include "store/state.h"
#include "temp_dir.h"

namespace qm900::gateway {
namespace {

namespace fs = std::filesystem;

// A reader driven by the test: events go to the gateway when the test says.
// What the test looks at outlives the source (a reload destroys it).
struct HandRecord {
  SourceOptions options;
  std::vector<Tag> initial;
  EventCallback callback;
  int starts = 0;
  int stops = 0;
  std::vector<DepartReason> stop_reasons;
  void emit(const WatchEvent& e) { callback(e); }
};

class HandSource : public EventSource {
 public:
  explicit HandSource(std::shared_ptr<HandRecord> r) : record_(std::move(r)) {}
  void start(const std::vector<Tag>& tags, EventCallback cb) override {
    record_->initial = tags;
    record_->callback = std::move(cb);
    ++record_->starts;
  }
  void stop(DepartReason reason) override {
    ++record_->stops;
    record_->stop_reasons.push_back(reason);
  }

 private:
  std::shared_ptr<HandRecord> record_;
};

class GatewayTest : public ::testing::Test {
 protected:
  GatewayConfig config(const std::vector<std::string>& readers, uint32_t seen_ms = 0) {
    GatewayConfig c;
    c.site = "site";
    // Nothing listens on port 1: the broker stays unreachable.
    parse_broker_url("tcp://127.0.0.1:1", c.mqtt);
    c.mqtt.client_id = "gw-test";
    c.mqtt.spool = dir_ + "/spool";
    c.mqtt.reconnect_max_s = 1;
    for (const std::string& name : readers) {
      ReaderConfig rc;
      rc.name = name;
      rc.device = "hand:" + name;
      rc.seen_ms = seen_ms;
      c.readers.push_back(rc);
    }
    return c;
  }

  EventSourceFactory factory() {
    EventSourceFactory f;
    f.check_device = [](const std::string&) { return std::string(); };
    f.create = [this](const SourceOptions& o) -> std::unique_ptr<EventSource> {
      auto r = std::make_shared<HandRecord>();
      r->options = o;
      std::lock_guard<std::mutex> lock(mu_);
      sources_[o.name].push_back(r);
      return std::make_unique<HandSource>(r);
    };
    return f;
  }

  HandRecord& source(const std::string& name, size_t i = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    return *sources_.at(name).at(i);
  }

  std::vector<SpoolRecord> spooled() {
    Spool::Options o;
    o.dir = dir_ + "/spool";
    Spool s(o);
    std::vector<SpoolRecord> out;
    s.for_each(0, [&](const SpoolRecord& r) { out.push_back(r); });
    return out;
  }

  test::TempDir tmp_{"core"};
  std::string dir_ = tmp_.path();
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<HandRecord>>> sources_;
};

WatchEvent tag(EventKind kind, uint8_t epc, int64_t t, int64_t first) {
  WatchEvent e;
  e.kind = kind;
  e.time_us = t;
  e.epc = {0xE2, epc};
  e.first_seen_us = first;
  e.last_seen_us = t;
  e.count = 1;
  return e;
}

WatchEvent reader_event(EventKind kind, int64_t t) {
  WatchEvent e;
  e.kind = kind;
  e.time_us = t;
  e.message = kind == EventKind::reader_offline ? "no answer" : "";
  return e;
}

// What the engine is handed at start is what consumers were told: the saved
// state plus every event spooled after it (the gateway may have died between
// the two); a reader no longer configured departs its tags. A state file that
// cannot be read is rebuilt from the spool alone (without a bound on what
// it reads); one whose seq cannot be right keeps its tags and has the whole
// spool folded in again, so that no tag is announced twice. E is known only
// to the saved state: its arrival is in a segment long removed.
TEST_F(GatewayTest, EngineGetsTheFieldConsumersWereTold) {
  const int64_t t = 1714564800000000;
  struct Case {
    const char* name;
    std::function<void(const std::string& path, std::string json, uint64_t seq)> write;
    std::set<uint8_t> initial;
  };
  auto text = [](const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::trunc) << content;
  };
  auto with_seq = [&](const char* seq) {
    return [&text, seq](const std::string& path, std::string json, uint64_t saved) {
      const std::string at = "\"seq\":" + std::to_string(saved);
      text(path, json.replace(json.find(at), at.size(), std::string("\"seq\":") + seq));
    };
  };
  const Case cases[] = {
      {"saved state",
       [&](const std::string& p, const std::string& j, uint64_t) { text(p, j); },
       {0xB, 0xD, 0xE}},
      {"damaged state file",
       [&](const std::string& p, const std::string&, uint64_t) { text(p, "{\"vers"); },
       {0xB, 0xD}},
      {"version as a string",
       [&](const std::string& p, std::string j, uint64_t) {
         text(p, j.replace(j.find("\"version\":1"), 11, "\"version\":\"1\""));
       },
       {0xB, 0xD}},
      {"seq -1", with_seq("-1"), {0xB, 0xD, 0xE}},
      {"seq beyond every event made", with_seq("9223372036854775808"), {0xB, 0xD, 0xE}},
      {"3 GiB of state file",
       [&](const std::string& p, const std::string&, uint64_t) {
         std::ofstream(p) << "{";
         fs::resize_file(p, 3ull << 30);  // sparse: no disk taken
       },
       {0xB, 0xD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/spool");
    sources_.clear();
    const std::string spool_dir = dir_ + "/spool";
    auto put = [&](Spool& s, const char* reader, const WatchEvent& e) {
      return s.append(std::string("qm900/site/") + reader + "/events", [&](uint64_t seq) {
        return event_json(e, "site", reader, event_id(s.instance(), seq));
      });
    };
    {
      Spool::Options o;
      o.dir = spool_dir;
      Spool s(o);
      FieldState saved;
      const auto a = tag(EventKind::arrive, 0xA, t, t);
      const auto b = tag(EventKind::arrive, 0xB, t + 1000, t + 1000);
      const auto x = tag(EventKind::arrive, 0xC, t, t);
      saved.apply("door", tag(EventKind::arrive, 0xE, t - 1000, t - 1000));
      saved.apply("door", a);
      saved.apply("door", b);
      saved.apply("old", x);
      saved.set_seq(put(s, "door", a));
      saved.set_seq(put(s, "door", b));
      saved.set_seq(put(s, "old", x));
      c.write(spool_dir + "/state.json", saved.to_json(), saved.seq());
      // After the state was saved, before the crash:
      put(s, "door", tag(EventKind::depart, 0xA, t + 5000, t));
      put(s, "door", tag(EventKind::arrive, 0xD, t + 6000, t + 6000));
    }
    {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      Gateway g(config({"door"}), factory());
      g.start();
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 << 10) << "KiB more at the peak";
      std::set<uint8_t> initial;
      for (const Tag& tg : source("door").initial) initial.insert(tg.epc.at(1));
      EXPECT_EQ(initial, c.initial);
      const Tag& b = source("door").initial.front();
      EXPECT_EQ(b.first_seen_us, t + 1000);
      g.stop(std::chrono::milliseconds(0));
    }
    // "old" left the file while the gateway was stopped: its tag departs
    // (removed) with its own sighting, and is not carried on.
    const auto last = nlohmann::json::parse(spooled().back().payload);
    EXPECT_EQ(last["reader"], "old");
    EXPECT_EQ(last["event"], "depart");
    EXPECT_EQ(last["reason"], "removed");
    EXPECT_EQ(last["epc"], "E20C");
    EXPECT_EQ(last["last_seen"], iso_time_ms(t));
    std::ifstream in(spool_dir + "/state.json");
    EXPECT_FALSE(nlohmann::json::parse(in)["readers"].contains("old"));
  }
}

// A FIFO (or a directory, a link) as state.json stops the start with a
// message naming it, instead of waiting for a writer that never comes.
TEST_F(GatewayTest, StateFileThatIsNoFileStopsTheStart) {
  { Gateway g(config({"door"}), factory()); }
  fs::remove(dir_ + "/spool/state.json");
  ASSERT_EQ(::mkfifo((dir_ + "/spool/state.json").c_str(), 0600), 0);
  try {
    Gateway g(config({"door"}), factory());
    FAIL() << "the gateway started";
  } catch (const SpoolError& e) {
    EXPECT_NE(std::string(e.what()).find("state.json is a FIFO, not a regular file"), std::string::npos)
        << e.what();
  }
}

// Every arrival, departure and reader event is spooled with its id, in
// order; seen events are kept to the configured period (while the engine
// refreshes the state more often), stats only when asked for.
TEST_F(GatewayTest, SpoolGetsTheEventsToPublish) {
  struct Case {
    uint32_t seen_ms;            // configured
    uint32_t engine_seen_ms;     // asked of the engine
    std::vector<int> published;  // seconds (of 1..6) whose seen event is published
  };
  const Case cases[] = {
      {0, 1000, {}}, {1000, 1000, {1, 2, 3, 4, 5, 6}}, {3000, 1000, {3, 6}}, {2500, 834, {}}};
  const int64_t t = 1714564800000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen_ms);
    fs::remove_all(dir_ + "/spool");
    sources_.clear();
    uint64_t instance = 0;
    {
      Gateway g(config({"door"}, c.seen_ms), factory());
      instance = g.instance();
      g.start();
      HandRecord& src = source("door");
      EXPECT_EQ(src.options.seen_ms, c.engine_seen_ms);
      EXPECT_EQ(src.options.stats_ms, 1000u);
      if (c.engine_seen_ms != 1000) continue;
      src.emit(reader_event(EventKind::reader_online, t));
      src.emit(tag(EventKind::arrive, 0xA, t, t));
      for (int s = 1; s <= 6; ++s) {
        WatchEvent seen = tag(EventKind::seen, 0xA, t + s * 1000000, t);
        seen.count = static_cast<uint64_t>(s) + 1;
        src.emit(seen);
        WatchEvent stats = reader_event(EventKind::stats, t + s * 1000000);
        stats.rounds = static_cast<uint64_t>(s);
        src.emit(stats);
      }
      src.emit(reader_event(EventKind::reader_offline, t + 7000000));

      const GatewayStatus st = g.status();
      ASSERT_EQ(st.readers.size(), 1u);
      EXPECT_FALSE(st.readers[0].online);
      EXPECT_EQ(st.readers[0].error, "no answer");
      EXPECT_EQ(st.readers[0].rounds, 6u);
      EXPECT_EQ(st.readers[0].tags_present, 1u);
      EXPECT_EQ(st.readers[0].events, 3 + c.published.size());
      EXPECT_EQ(st.spool.pending, 3 + c.published.size());
      EXPECT_FALSE(st.broker.connected);
      g.stop(std::chrono::milliseconds(0));
    }

    const auto recs = spooled();
    std::vector<std::string> kinds;
    std::vector<std::string> ids;
    for (const SpoolRecord& r : recs) {
      EXPECT_EQ(r.topic, "qm900/site/door/events");
      const auto j = nlohmann::json::parse(r.payload);
      kinds.push_back(j["event"].get<std::string>() +
                      (j["event"] == "seen" ? "@" + std::to_string(j["count"].get<int>() - 1) : ""));
      ids.push_back(j["id"]);
      EXPECT_EQ(j["id"], event_id(instance, r.seq));
    }
    std::vector<std::string> expect = {"reader-online", "arrive"};
    for (int s : c.published) expect.push_back("seen@" + std::to_string(s));
    expect.emplace_back("reader-offline");
    EXPECT_EQ(kinds, expect);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // The state kept up with every seen event, published or not.
    std::ifstream in(dir_ + "/spool/state.json");
    const auto state = nlohmann::json::parse(in);
    EXPECT_EQ(state["readers"]["door"][0]["last_seen_us"], t + 6000000);
  }
}

// A removed reader's tags depart (reason removed); a changed one restarts
// with its field carried over, as across a restart; the others run on. A
// stop departs nothing unless the reader has depart_on_stop.
TEST_F(GatewayTest, ReloadTouchesOnlyWhatChanged) {
  Gateway g(config({"a", "b", "c"}), factory());
  g.start();
  const int64_t t = 1714564800000000;
  source("b").emit(tag(EventKind::arrive, 0xB, t, t));
  source("c").emit(tag(EventKind::arrive, 0xC, t, t));

  GatewayConfig next = config({"a", "c", "d"});
  next.readers[0].depart_on_stop = true;   // a: only what a stop does
  next.readers[1].depart_after_ms = 9000;  // c changes
  g.reload(next);

  EXPECT_EQ(source("a").starts, 1);
  EXPECT_EQ(source("a").stops, 0);
  EXPECT_EQ(source("b").stop_reasons, std::vector<DepartReason>{DepartReason::removed});
  EXPECT_EQ(source("c").stop_reasons, std::vector<DepartReason>{DepartReason::none});
  EXPECT_EQ(source("c", 1).options.depart_ms, 9000u);
  ASSERT_EQ(source("c", 1).initial.size(), 1u);  // carried over
  EXPECT_EQ(source("c", 1).initial[0].epc, (std::vector<uint8_t>{0xE2, 0xC}));
  EXPECT_EQ(source("d").starts, 1);
  std::vector<std::string> names;
  for (const ReaderStatus& r : g.status().readers) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  g.stop(std::chrono::milliseconds(0));
  EXPECT_EQ(source("a").stop_reasons, std::vector<DepartReason>{DepartReason::stop});
  EXPECT_EQ(source("c", 1).stop_reasons, std::vector<DepartReason>{DepartReason::none});
  EXPECT_EQ(source("d").stop_reasons, std::vector<DepartReason>{DepartReason::none});

  // b is gone, and so are its tags: nothing is carried to a later start;
  // c's are, for the next start.
  std::ifstream in(dir_ + "/spool/state.json");
  const auto state = nlohmann::json::parse(in);
  EXPECT_FALSE(state["readers"].contains("b"));
  EXPECT_EQ(state["readers"]["c"].size(), 1u);
}

// The status snapshot: who answered, the last offline/online changes with
// how long each lasted (at most 20), the last read, the tags in the field.
TEST_F(GatewayTest, StatusTellsWhoAnsweredItsOutagesAndItsField) {
  Gateway g(config({"door"}), factory());
  g.start();
  HandRecord& src = source("door");
  const int64_t t = 1714564800000000;
  auto online = [&](int64_t at) {
    WatchEvent e = reader_event(EventKind::reader_online, at);
    e.address = 3;
    e.firmware = 0x0105;
    e.device = "/dev/ttyUSB0";
    src.emit(e);
  };
  online(t);
  src.emit(tag(EventKind::arrive, 0xA, t + 1000, t + 1000));
  WatchEvent seen = tag(EventKind::seen, 0xA, t + 5000000, t + 1000);
  src.emit(seen);
  src.emit(tag(EventKind::arrive, 0xB, t + 2000000, t + 2000000));
  // Twelve outages of 1 s, each back after 2 s online: 25 changes.
  for (int i = 0; i < 12; ++i) {
    const int64_t at = t + 10000000 + i * 3000000;
    WatchEvent off = reader_event(EventKind::reader_offline, at);
    off.detail = "/dev/ttyUSB0: No such file or directory";
    src.emit(off);
    online(at + 1000000);
  }
  const GatewayStatus st = g.status();
  ASSERT_EQ(st.readers.size(), 1u);
  const ReaderStatus& r = st.readers[0];
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.address, 3);
  EXPECT_EQ(r.firmware, "1.5");
  EXPECT_EQ(r.resolved_device, "/dev/ttyUSB0");
  EXPECT_EQ(r.last_read_us, t + 5000000);
  EXPECT_EQ(r.went_offline, 12u);  // every outage, beyond the changes kept
  ASSERT_EQ(r.history.size(), ReaderStatus::kHistory);
  EXPECT_TRUE(r.history.back().online);
  EXPECT_EQ(r.history.back().lasted_us, -1);  // still online
  const ReaderChange& away = r.history[r.history.size() - 2];
  EXPECT_FALSE(away.online);
  EXPECT_EQ(away.lasted_us, 1000000);
  EXPECT_EQ(away.error, "no answer (/dev/ttyUSB0: No such file or directory)");
  EXPECT_EQ(r.history[r.history.size() - 3].lasted_us, 2000000);
  ASSERT_EQ(r.field.size(), 2u);  // newest arrival first
  EXPECT_EQ(r.field[0].epc, "E20B");
  EXPECT_EQ(r.field[1].epc, "E20A");
  EXPECT_EQ(r.field[1].first_seen_us, t + 1000);
  EXPECT_EQ(r.field[1].last_seen_us, t + 5000000);
  EXPECT_GT(r.field[1].dwell_us, r.field[0].dwell_us);
  g.stop(std::chrono::milliseconds(0));
}

// A field larger than a snapshot lists: the newest arrivals, all counted.
// Arrivals come in a shuffled order of their first sightings, two of them
// in the same round.
TEST_F(GatewayTest, StatusListsTheNewestTagsOfALargeField) {
  Gateway g(config({"dock"}), factory());
  g.start();
  HandRecord& src = source("dock");
  const int64_t t = 1714564800000000;
  const int n = static_cast<int>(ReaderStatus::kFieldShown) + 30;
  for (int i = 0; i < n; ++i) {
    const int k = (i * 37) % n;  // 37 is prime to n: every k once
    const int64_t first = t + (k == n - 1 ? n - 2 : k) * 1000;
    src.emit(tag(EventKind::arrive, static_cast<uint8_t>(k), first, first));
  }
  const ReaderStatus r = g.status().readers.at(0);
  EXPECT_EQ(r.tags_present, static_cast<uint32_t>(n));
  ASSERT_EQ(r.field.size(), ReaderStatus::kFieldShown);
  // k = n-2 and n-1 share the newest first sighting: EPC order between them.
  EXPECT_EQ(r.field[0].epc, to_hex({0xE2, static_cast<uint8_t>(n - 2)}));
  EXPECT_EQ(r.field[1].epc, to_hex({0xE2, static_cast<uint8_t>(n - 1)}));
  for (size_t i = 2; i < r.field.size(); ++i)
    EXPECT_EQ(r.field[i].epc, to_hex({0xE2, static_cast<uint8_t>(n - 1 - static_cast<int>(i))})) << i;
  g.stop(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace qm900::gateway
