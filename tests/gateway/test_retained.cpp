// The retained messages beside the events, on a virtual clock: presents at
// once and then at most every present_ms, everything again on a new
// connection, the clearing of removed readers kept until acknowledged and
// across restarts (retained.json), and which topics a planted file may name.
// Also the JSON of the present and of the status, and the discovery ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <set>

#include "sink/event_json.h"
#include "sink/homeassistant.h"
#include "sink/retained.h"

namespace qm900::gateway {
namespace {

constexpr int64_t kMs = 1000;

struct Harness {
  std::map<std::string, int> presents_made;
  std::optional<std::string> file;  // retained.json as last stored
  int wakes = 0;
  bool discovery = false;
  std::unique_ptr<Retained> r;

  explicit Harness(uint32_t present_ms = 1000, bool with_discovery = false) : discovery(with_discovery) {
    Retained::Makers m;
    m.present = [this](const std::string& reader, uint64_t seq) {
      ++presents_made[reader];
      return "present of " + reader + " at " + std::to_string(seq);
    };
    if (discovery)
      m.configs = [](const std::string& reader, const ReaderIdentity& id) {
        return discovery_configs("homeassistant", "s", reader, id);
      };
    m.topics = [](const std::string& reader) {
      return std::vector<std::string>{"qm900/s/" + reader + "/status", "qm900/s/" + reader + "/present"};
    };
    m.store = [this](const std::string& json) {
      file = json;
      return true;
    };
    m.wake = [this] { ++wakes; };
    r = std::make_unique<Retained>(present_ms, std::move(m));
  }

  // Topic -> payload of what is due, acknowledging each at once unless told not to.
  std::map<std::string, std::string> due(bool all, int64_t now, uint64_t seq = 7, int64_t* next = nullptr,
                                         bool ack = true) {
    int64_t n = 0;
    std::map<std::string, std::string> out;
    for (const RetainedMessage& m : r->due(all, now, seq, &n)) {
      out[m.topic] = m.payload;
      if (ack) r->acked(m.token);
    }
    if (next) *next = n;
    return out;
  }

  std::set<std::string> stored() const {
    std::set<std::string> topics;
    std::string why;
    EXPECT_TRUE(file && Retained::from_json(*file, topics, why)) << why;
    return topics;
  }
};

TEST(Retained, PresentAtOnceThenAtMostEveryPresentMs) {
  Harness h(1000);
  h.r->add_reader("a", {});
  EXPECT_TRUE(h.due(false, 0).empty()) << "nothing before the configuration's readers are all added";
  h.r->settle();
  auto out = h.due(false, 10 * kMs, 41);
  EXPECT_EQ(out.at("qm900/s/a/present"), "present of a at 41");  // at once, with the connection's position
  int64_t next = 0;
  h.r->field_changed("a");
  EXPECT_TRUE(h.due(false, 300 * kMs, 42, &next).empty());
  EXPECT_EQ(next, 1010 * kMs) << "the next one is due present_ms after the last";
  h.r->field_changed("a");  // more changes in the window make one present, not more
  EXPECT_EQ(h.due(false, 1010 * kMs, 43, &next).size(), 1u);
  EXPECT_EQ(next, INT64_MAX) << "nothing changed since: nothing due";
  EXPECT_TRUE(h.due(false, 5000 * kMs).empty());
  // A new connection: every reader's present again, changed or not.
  h.r->add_reader("b", {});
  h.due(false, 5000 * kMs);
  out = h.due(true, 5001 * kMs, 50);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("qm900/s/b/present"), "present of b at 50");
  // Stopping: what changed goes out now, whatever present_ms says. Until
  // then a present waiting for present_ms is owed to nobody.
  h.r->field_changed("a");
  EXPECT_TRUE(h.r->idle(5002 * kMs));
  EXPECT_FALSE(h.r->idle(6001 * kMs));
  h.r->flush();
  EXPECT_FALSE(h.r->idle(5002 * kMs));
  EXPECT_EQ(h.due(false, 5002 * kMs).count("qm900/s/a/present"), 1u);
  EXPECT_TRUE(h.r->idle(5002 * kMs));
}

TEST(Retained, RemovedReadersAreClearedUntilTheBrokerHasIt) {
  Harness h(1000, true);
  h.r->add_reader("a", {"com:1", "1.5", 0});
  h.r->add_reader("b", {"com:2", "", -1});
  h.r->settle();
  // Written down before any of it goes out: status, present, three configs each.
  EXPECT_EQ(h.stored().size(), 10u);
  auto out = h.due(false, 0);
  EXPECT_EQ(out.size(), 8u);  // presents and configs; the statuses are the links'
  h.r->remove_reader("b");
  // Not acknowledged: the clearing stays in the file, and goes again on
  // the next connection.
  out = h.due(false, 1 * kMs, 7, nullptr, false);
  ASSERT_EQ(out.size(), 5u);
  for (const auto& [topic, payload] : out) EXPECT_EQ(payload, "") << topic;
  EXPECT_EQ(h.stored().size(), 10u);
  h.r->lost_connection();
  EXPECT_FALSE(h.r->idle(2 * kMs));
  out = h.due(true, 2 * kMs);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](auto& m) { return m.second.empty(); }), 5);
  std::set<std::string> left = h.stored();
  EXPECT_EQ(left.size(), 5u);
  EXPECT_TRUE(
      std::none_of(left.begin(), left.end(), [](const std::string& t) { return t.find("/b/") != t.npos; }));
  EXPECT_TRUE(h.due(false, 3 * kMs).empty());
  // A firmware learnt at reader-online updates the configs.
  h.r->identity_changed("a", {"com:1", "1.6", 0});
  out = h.due(false, 4 * kMs);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_NE(out.begin()->second.find("\"sw_version\":\"1.6\""), std::string::npos);
}

TEST(Retained, AReaderBackBeforeItsClearingWentKeepsItsTopics) {
  Harness h;
  h.r->add_reader("a", {});
  h.r->settle();
  h.due(false, 0);
  h.r->remove_reader("a");
  h.r->add_reader("a", {});
  auto out = h.due(false, 1 * kMs);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("qm900/s/a/present"), "present of a at 7");
  EXPECT_EQ(h.stored().size(), 2u);
}

// The topics the file held and the configuration no longer makes: cleared
// once settled, and only they.
TEST(Retained, WhatStoodBeforeTheStartAndIsNoMoreIsCleared) {
  Harness before(1000, true);
  before.r->add_reader("a", {});
  before.r->add_reader("gone", {});
  before.r->settle();
  Harness h;  // discovery off now
  h.r->load(before.file);
  h.r->add_reader("a", {});
  h.r->settle();
  auto out = h.due(false, 0);
  std::set<std::string> cleared;
  for (const auto& [topic, payload] : out)
    if (payload.empty()) cleared.insert(topic);
  EXPECT_EQ(cleared.size(), 3u + 5u) << "a's three configs, and everything of gone";
  EXPECT_FALSE(cleared.count("qm900/s/a/status"));
  EXPECT_FALSE(cleared.count("qm900/s/a/present"));
  EXPECT_EQ(h.stored(), (std::set<std::string>{"qm900/s/a/present", "qm900/s/a/status"}));
}

TEST(Retained, APlantedFileNamesOnlyTopicsTheGatewayMakes) {
  const struct {
    const char* topic;
    bool ok;
  } cases[] = {
      {"qm900/dock-1/door.a_1/status", true},
      {"qm900/dock-1/door-a/present", true},
      {"homeassistant/binary_sensor/qm900__s__a/online/config", true},
      {"ha/site/x/sensor/qm900__s__a/reads_per_s/config", true},
      {"qm900/dock-1/door-a/events", false},  // events are never retained by the gateway
      {"qm900/+/door-a/status", false},
      {"qm900/#", false},
      {"qm900/dock-1/door-a/status/x", false},
      {"homeassistant/switch/qm900__s__a/online/config", false},
      {"homeassistant/sensor/qm900__s__a/online/state", false},
      {"homeassistant/sensor/qm900 s a/online/config", false},
      {"/sensor/n/o/config", false},
      {"other-app/settings", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Retained::plausible_topic(c.topic), c.ok) << c.topic;
  std::set<std::string> topics;
  std::string why;
  EXPECT_TRUE(
      Retained::from_json(R"({"version":1,"topics":["qm900/s/a/status","other-app/x",3]})", topics, why));
  EXPECT_EQ(topics, (std::set<std::string>{"qm900/s/a/status"}));
  EXPECT_NE(why.find("2 entries"), std::string::npos);
  for (const char* bad : {"", "[]", R"({"version":2,"topics":[]})", R"({"version":1,"topics":{}})", "{"}) {
    topics.clear();
    EXPECT_FALSE(Retained::from_json(bad, topics, why)) << bad;
  }
}

TEST(PresentJson, OldestArrivalsFirstAndCutAtTheLimit) {
  std::vector<Tag> tags;
  for (int i = 0; i < 5; ++i)
    tags.push_back(
        Tag{0, {static_cast<uint8_t>(0xE0 + i)}, (10 - i) * 1000000LL, 20000000, 3u, i == 0 ? -1 : i});
  const auto j = nlohmann::json::parse(present_json("s", "a", 30000000, "00-01", tags, 3));
  EXPECT_EQ(j["tags_present"], 5);
  EXPECT_EQ(j["truncated"], true);
  ASSERT_EQ(j["tags"].size(), 3u);
  EXPECT_EQ(j["tags"][0]["epc"], "E4");  // arrived first
  EXPECT_EQ(j["tags"][2]["epc"], "E2");
  EXPECT_EQ(j["tags"][0]["first_seen"], "1970-01-01T00:00:06.000Z");
  const auto whole = nlohmann::json::parse(present_json("s", "a", 0, "00-01", tags, 5));
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_TRUE(whole["tags"][4]["level"].is_null());
}

TEST(StatusJson, EveryStatusSaysSinceAndNamesTheGatewaysStatus) {
  StatusInfo unknown;
  unknown.reason = "stopped";
  unknown.since_us = 1000;
  auto j =
      nlohmann::json::parse(status_json("s", "a", unknown, "0123456789abcdef", "qm900/s/gateway/status"));
  EXPECT_EQ(j["since"], "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(j["gateway_status"], "qm900/s/gateway/status");
  EXPECT_TRUE(j["tags_present"].is_null() && j["rounds_per_s"].is_null() && j["reads_per_s"].is_null());
  StatusInfo online;
  online.online = true;
  online.reason = "reader";  // left over: an online status has no reason
  online.error = "left over";
  online.tags_present = 4;
  online.rounds_per_s = 19.5;
  online.reads_per_s = 0.0;
  j = nlohmann::json::parse(status_json("s", "a", online, "0123456789abcdef", "qm900/s/gateway/status"));
  EXPECT_FALSE(j.contains("reason"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["tags_present"], 4);
  EXPECT_EQ(j["reads_per_s"], 0.0);
}

// Discovery ids take A-Z a-z 0-9 _ - only: names with '.' and '_' map to
// ids no other pair of names gives.
TEST(Discovery, NodeIdsOfDifferentReadersDiffer) {
  const std::pair<const char*, const char*> names[] = {
      {"a", "b_c"}, {"a_b", "c"}, {"a.b", "c"}, {"a", "b.c"}, {"a_", "_b"}, {"a", "_ub"},
      {"a_u", "b"}, {"a", "db"},  {"a.", "b"},  {"a", "_db"}, {"a__", "b"},
  };
  std::set<std::string> ids;
  for (const auto& [site, reader] : names) {
    const std::string id = discovery_node_id(site, reader);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(c) || c == '_' || c == '-';
    })) << id;
    EXPECT_TRUE(ids.insert(id).second) << site << "/" << reader << " -> " << id;
  }
}

}  // namespace
}  // namespace qm900::gateway
