// Event JSON (what consumers read and what the spool gives back after a
// crash) and the watch state file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/clock.h"
#include "sink/event_json.h"
#include "store/state.h"

namespace qm900::gateway {
namespace {

WatchEvent tag_event(EventKind kind, std::vector<uint8_t> epc, int64_t t, uint64_t count = 1) {
  WatchEvent e;
  e.kind = kind;
  e.time_us = t;
  e.address = 255;
  e.epc = std::move(epc);
  e.level = 200;
  e.first_seen_us = t - 5000;
  e.last_seen_us = t;
  e.count = count;
  return e;
}

TEST(EventJson, Times) {
  struct Case {
    int64_t us;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1714564800123456, "2024-05-01T12:00:00.123Z"},  // microseconds are cut, not rounded
      {951782399999000, "2000-02-28T23:59:59.999Z"},
      {951868800000000, "2000-03-01T00:00:00.000Z"},  // after a leap day
      {-1000, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iso_time_ms(c.us), c.text);
    EXPECT_EQ(parse_iso_time_ms(c.text), c.us - ((c.us % 1000) + 1000) % 1000) << c.text;
  }
  for (const char* bad : {"", "2024-05-01T12:00:00Z", "2024-13-01T12:00:00.000Z", "2024-05-01 12:00:00.000Z",
                          "2024-05-01T12:00:00.00xZ"})
    EXPECT_FALSE(parse_iso_time_ms(bad)) << bad;
}

TEST(EventJson, IdsSortInTheOrderEventsWereMade) {
  EXPECT_EQ(event_id(0x9f3c2a7b10d4e581, 42), "9f3c2a7b10d4e581-000000000000002a");
  std::vector<std::string> ids;
  for (uint64_t seq : {9ull, 10ull, 255ull, 4096ull, 1ull << 40}) ids.push_back(event_id(7, seq));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

// Every kind gives the keys consumers rely on, and a tag event comes back
// from its text whole (to the millisecond): the state is rebuilt from it.
TEST(EventJson, EveryKindAndTheWayBack) {
  const int64_t t = 1714564800123000;
  WatchEvent offline;
  offline.kind = EventKind::reader_offline;
  offline.time_us = t;
  offline.error = -12;
  offline.message = "the device went away \xff";  // outside text, not UTF-8
  WatchEvent online;
  online.kind = EventKind::reader_online;
  online.time_us = t;
  WatchEvent stats;
  stats.kind = EventKind::stats;
  stats.time_us = t;
  stats.rounds = 10;
  stats.reads = 30;
  stats.rounds_per_s = 9.5;
  stats.reads_per_s = 28.5;
  stats.tags_present = 3;
  WatchEvent serial = tag_event(EventKind::arrive, {0x30, 0x00}, t);
  serial.level = -1;  // serial readers report no level

  const std::vector<WatchEvent> events = {tag_event(EventKind::arrive, {0xE2, 0x00, 0x34, 0x12}, t),
                                          tag_event(EventKind::seen, {0xE2, 0x00, 0x34, 0x12}, t, 7),
                                          tag_event(EventKind::depart, {0xE2, 0x00, 0x34, 0x12}, t, 9),
                                          serial,
                                          offline,
                                          online,
                                          stats};
  for (const WatchEvent& e : events) {
    SCOPED_TRACE(event_name(e.kind));
    const std::string text = event_json(e, "dock-1", "door-a", "00000000000000aa-0000000000000001");
    const auto j = nlohmann::json::parse(text);
    for (const char* key : {"id", "time", "site", "reader", "event", "epc", "level", "count"})
      EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["site"], "dock-1");
    EXPECT_EQ(j["reader"], "door-a");
    EXPECT_EQ(j["event"], event_name(e.kind));
    EXPECT_EQ(j["time"], "2024-05-01T12:00:00.123Z");

    // What MQTT 5 user properties take, read back without parsing.
    EventKeys keys;
    ASSERT_TRUE(event_keys(text, keys));
    EXPECT_EQ(keys.id, "00000000000000aa-0000000000000001");
    EXPECT_EQ(keys.reader, "door-a");
    EXPECT_EQ(keys.event, event_name(e.kind));

    const auto back = parse_event_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reader, "door-a");
    EXPECT_EQ(back->event.kind, e.kind);
    EXPECT_EQ(back->event.time_us, e.time_us);
    if (is_tag_event(e.kind)) {
      EXPECT_EQ(j["epc"], to_hex(e.epc));
      EXPECT_EQ(back->event.epc, e.epc);
      EXPECT_EQ(back->event.address, e.address);
      EXPECT_EQ(back->event.level, e.level);
      EXPECT_EQ(back->event.count, e.count);
      EXPECT_EQ(back->event.first_seen_us, e.first_seen_us);
      EXPECT_EQ(back->event.last_seen_us, e.last_seen_us);
      if (e.level < 0) {
        EXPECT_TRUE(j["level"].is_null());
      }
    } else {
      EXPECT_TRUE(j["epc"].is_null());
    }
  }
  const auto j = nlohmann::json::parse(event_json(offline, "s", "r", "x"));
  EXPECT_EQ(j["error"], -12);
  EXPECT_EQ(j["message"].get<std::string>().rfind("the device went away ", 0), 0u);

  for (const char* bad : {"", "[]", "{\"reader\":\"r\"}",
                          "{\"reader\":\"r\",\"event\":\"arrive\","
                          "\"time\":\"2024-05-01T12:00:00.123Z\",\"epc\":\"zz\"}"})
    EXPECT_FALSE(parse_event_json(bad)) << bad;
}

TEST(FieldState, FollowsTheEventsAndSurvivesItsFile) {
  FieldState st;
  const std::vector<uint8_t> a = {0xAA}, b = {0xBB};
  st.apply("door", tag_event(EventKind::arrive, a, 1000000));
  st.apply("door", tag_event(EventKind::arrive, b, 1000000));
  WatchEvent seen = tag_event(EventKind::seen, a, 2000000, 5);
  seen.first_seen_us = 1000000 - 5000;  // as at its arrival
  st.apply("door", seen);
  st.apply("door", tag_event(EventKind::depart, b, 3000000));
  WatchEvent offline;
  offline.kind = EventKind::reader_offline;
  st.apply("door", offline);  // an outage keeps the field as it is
  st.apply("shelf", tag_event(EventKind::arrive, b, 1500000));
  st.set_seq(17);
  EXPECT_TRUE(st.dirty());

  auto tags = st.tags("door");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].epc, a);
  EXPECT_EQ(tags[0].first_seen_us, 1000000 - 5000);
  EXPECT_EQ(tags[0].last_seen_us, 2000000);
  EXPECT_EQ(tags[0].count, 5u);

  std::string why;
  const auto back = FieldState::from_json(st.to_json(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->seq(), 17u);
  const auto again = back->tags("door");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].epc, a);
  EXPECT_EQ(again[0].address, 255);
  EXPECT_EQ(again[0].last_seen_us, 2000000);
  EXPECT_EQ(again[0].count, 5u);
  EXPECT_EQ(again[0].level, 200);
  EXPECT_EQ(back->size("shelf"), 1u);

  for (const char* bad : {"", "{}", "{\"version\":2,\"seq\":1,\"readers\":{}}",
                          "{\"version\":1,\"seq\":1,\"readers\":{\"d\":[{\"epc\":\"AA\"}]}}"}) {
    EXPECT_FALSE(FieldState::from_json(bad, why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

// The file is outside input: each key, type and range is checked, nothing
// throws; a seq that is no sequence number leaves the tags usable.
TEST(FieldState, StateFileIsReadStrictly) {
  const std::string tag =
      R"({"address":1,"epc":"E200","first_seen_us":5,"last_seen_us":6,"count":2,"level":40})";
  auto file = [&](const std::string& version, const std::string& seq, const std::string& t) {
    return "{\"version\":" + version + ",\"seq\":" + seq + ",\"readers\":{\"door\":[" + t + "]}}";
  };
  struct Case {
    std::string text;
    bool usable;
    bool seq_known;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    std::string t = tag;
    const size_t at = t.find("\"" + key + "\":") + key.size() + 3;
    return t.replace(at, t.find_first_of(",}", at) - at, value);
  };
  const Case cases[] = {
      {file("1", "7", tag), true, true},
      {file("1", "-1", tag), true, false},
      {file("1", "1.5", tag), true, false},
      {file("1", "\"7\"", tag), true, false},
      {file("1", "18446744073709551615", tag), true, true},  // a number; its range is the spool's to judge
      {file("\"1\"", "7", tag), false, false},
      {file("1.0", "7", tag), false, false},
      {file("-1", "7", tag), false, false},
      {file("1", "7", with("address", "4294967296")), false, false},
      {file("1", "7", with("address", "1.5")), false, false},
      {file("1", "7", with("level", "256")), false, false},
      {file("1", "7", with("level", "-2")), false, false},
      {file("1", "7", with("count", "-1")), false, false},
      {file("1", "7", with("first_seen_us", "9223372036854775808")), false, false},
      {file("1", "7", with("epc", "\"E2Z0\"")), false, false},
      {file("1", "7", with("epc", "7")), false, false},
      {file("1", "7", R"({"address":1,"epc":"E200"})"), false, false},
      {file("1", "7", tag.substr(0, tag.size() - 1) + R"(,"colour":1})"), false, false},
      {file("1", "7", "[" + tag + "]"), false, false},
      {R"({"version":1,"seq":7,"readers":{"a/b":[]}})", false, false},
      {R"({"version":1,"seq":7,"readers":{},"readers":{}})", false, false},
      {R"({"version":1,"seq":7,"readers":[]})", false, false},
      {R"({"version":1,"seq":7})", false, false},
      {"[1,2,3]", false, false},
      {std::string(100000, '[') + std::string(100000, ']'), false, false},
      {file("1", "7", tag) + "x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    std::string why;
    bool seq_known = true;
    const auto st = FieldState::from_json(c.text, why, &seq_known);
    ASSERT_EQ(st.has_value(), c.usable) << why;
    if (!st) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(seq_known, c.seq_known);
    EXPECT_EQ(st->seq(), c.seq_known ? std::stoull(c.text.substr(c.text.find("\"seq\":") + 6)) : 0u);
    ASSERT_EQ(st->tags("door").size(), 1u);
    EXPECT_EQ(st->tags("door")[0].level, 40);
  }
}

}  // namespace
}  // namespace qm900::gateway
