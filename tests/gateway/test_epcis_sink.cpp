// The EPCIS sink over a fake spool and a scripted capture server: batches
// by count and time, what each answer makes of a document (delivered, sent
// again, split, set aside), order kept, and nothing acknowledged to the
// spool before it is delivered or set aside.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "model/clock.h"
#include "model/event.h"
#include "sink/epcis_sink.h"

namespace qm900::gateway {
namespace {

using ojson = nlohmann::ordered_json;

class FakeSpool : public SpooledEvents {
 public:
  int add(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t seq = records_.size() + 1;
    ojson e = {{"id", "0000000000000001-" + hex16(seq)},
               {"time", "2026-12-31T10:00:00.000Z"},
               {"site", "s"},
               {"reader", "r"},
               {"event", kind},
               {"epc", "30"},
               {"first_seen", "2026-12-31T10:00:00.000Z"},
               {"last_seen", "2026-12-31T10:00:00.000Z"},
               {"gs1", {{"uri", "urn:epc:id:sgtin:0614141.812345." + std::to_string(seq)}}}};
    records_.push_back({seq, "qm900/s/r/events", e.dump()});
    return static_cast<int>(seq);
  }
  bool next(SpoolRecord& out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (pos_ >= records_.size()) return false;
    out = records_[pos_++];
    return true;
  }
  void rewind() override {
    std::lock_guard<std::mutex> lock(mu_);
    pos_ = acked_;
  }
  void acked(uint64_t seq) override {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_GE(seq, acked_) << "acknowledgements only go forward";
    EXPECT_LE(seq, pos_) << "acknowledged what was not read";
    acked_ = std::max<uint64_t>(acked_, seq);
  }
  // The EPCIS sink keeps its own dead letters; it never sets aside here.
  bool set_aside(const std::string&) override {
    ADD_FAILURE() << "set_aside is the MQTT publisher's";
    return false;
  }
  SpoolStats stats() const override {
    std::lock_guard<std::mutex> lock(mu_);
    SpoolStats st;
    st.pending = records_.size() - acked_;
    st.acked_seq = acked_;
    return st;
  }
  uint64_t acked_seq() const { return stats().acked_seq; }

 private:
  mutable std::mutex mu_;
  std::vector<SpoolRecord> records_;
  size_t pos_ = 0;
  uint64_t acked_ = 0;
};

// Answers each document as `answer` says; keeps the serials of each.
class Scripted : public EpcisDelivery {
 public:
  using Answer = std::function<Result(const std::vector<int>& serials, int call)>;
  explicit Scripted(Answer a) : answer_(std::move(a)) {}
  Result send(const std::string& document) override {
    const ojson d = ojson::parse(document);
    std::vector<int> serials;
    for (const ojson& e : d["epcisBody"]["eventList"]) {
      const std::string uri = e["epcList"][0];
      serials.push_back(std::stoi(uri.substr(uri.rfind('.') + 1)));
      ids_[serials.back()].insert(e["eventID"].get<std::string>());
    }
    std::lock_guard<std::mutex> lock(mu_);
    sent.push_back(serials);
    return answer_(serials, static_cast<int>(sent.size()));
  }
  void cancel() override {}
  std::string target() const override { return "scripted"; }
  std::vector<std::vector<int>> documents() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent;
  }
  std::map<int, std::set<std::string>> ids_;  // serial -> eventIDs it was sent with

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<std::vector<int>> sent;
};

EpcisDelivery::Result answer(int status) {
  return {status, status ? "{\"title\":\"x\"}" : "", status ? "" : "refused"};
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

EpcisSink::Options fast(uint32_t batch_events, uint32_t batch_ms = 20) {
  EpcisSink::Options o;
  o.batch_events = batch_events;
  o.batch_ms = batch_ms;
  o.retry_min_ms = 1;
  o.retry_max_ms = 4;
  return o;
}

using Docs = std::vector<std::vector<int>>;

TEST(EpcisSink, BatchesInOrderAndSkipsWhatIsNotSelected) {
  FakeSpool spool;
  Scripted server([](const std::vector<int>&, int) { return answer(202); });
  std::vector<int> want;
  for (int i = 0; i < 25; ++i) {
    want.push_back(spool.add("arrive"));
    if (i % 5 == 0) spool.add("stats");  // not an ObjectEvent: acknowledged all the same
  }
  EpcisSink sink(fast(10), spool, server, nullptr, nullptr);
  sink.start();
  ASSERT_TRUE(eventually([&] { return spool.acked_seq() == 30; })) << spool.acked_seq();
  std::vector<int> serials;
  for (const auto& d : server.documents()) {
    EXPECT_LE(d.size(), 10u);
    serials.insert(serials.end(), d.begin(), d.end());
  }
  EXPECT_EQ(serials, want);
  EXPECT_EQ(server.documents().size(), 3u);
  // A last one waits batch_ms for company, then goes alone.
  spool.add("arrive");
  sink.notify();
  ASSERT_TRUE(eventually([&] { return spool.acked_seq() == 31; }));
  EXPECT_EQ(server.documents().back(), std::vector<int>{31});
  const EpcisStatus st = sink.status();
  EXPECT_EQ(st.delivered, 26u);
  EXPECT_EQ(st.skipped, 5u);
  EXPECT_EQ(st.pending, 0u);
  EXPECT_FALSE(st.failing);
}

TEST(EpcisSink, WhatEachAnswerMakesOfADocument) {
  const struct {
    const char* name;
    Scripted::Answer answer;
    Docs documents;  // as sent, for the events 1, 2, 3 in one batch
    uint64_t dead, duplicates;
  } cases[] = {
      {"accepted", [](auto&, int) { return answer(202); }, {{1, 2, 3}}, 0, 0},
      {"a 500 storm: the same document again",
       [](auto&, int call) { return answer(call <= 3 ? 500 : 200); },
       {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
       0,
       0},
      {"no answer",
       [](auto&, int call) { return answer(call <= 2 ? 0 : 202); },
       {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
       0,
       0},
      {"a token refused: retried, not set aside",
       [](auto&, int call) { return answer(call == 1 ? 401 : 202); },
       {{1, 2, 3}, {1, 2, 3}},
       0,
       0},
      {"rate limited",
       [](auto&, int call) { return answer(call == 1 ? 429 : 202); },
       {{1, 2, 3}, {1, 2, 3}},
       0,
       0},
      {"a redirect is not followed",
       [](auto&, int call) { return answer(call == 1 ? 302 : 202); },
       {{1, 2, 3}, {1, 2, 3}},
       0,
       0},
      {"409 of a batch: one a document, so the events not held go",
       [](auto& d, int) { return answer(d.size() > 1 || d[0] == 2 ? 409 : 202); },
       {{1, 2, 3}, {1}, {2}, {3}},
       0,
       1},
      {"one refused event is set aside, the others go",
       [](auto& d, int) { return answer(std::count(d.begin(), d.end(), 2) ? 400 : 202); },
       {{1, 2, 3}, {1}, {2}, {3}},
       1,
       0},
      {"too large",
       [](auto& d, int) { return answer(d.size() > 1 ? 413 : 202); },
       {{1, 2, 3}, {1}, {2}, {3}},
       0,
       0},
  };
  for (const auto& c : cases) {
    FakeSpool spool;
    for (int i = 0; i < 3; ++i) spool.add("arrive");
    Scripted server(c.answer);
    std::vector<std::string> dead;
    EpcisSink sink(fast(3), spool, server, nullptr, [&](const std::string& line) {
      dead.push_back(line);
      return true;
    });
    sink.start();
    EXPECT_TRUE(eventually([&] { return spool.acked_seq() == 3; })) << c.name;
    sink.stop();
    EXPECT_EQ(server.documents(), c.documents) << c.name;
    const EpcisStatus st = sink.status();
    EXPECT_EQ(st.dead_letters, c.dead) << c.name;
    EXPECT_EQ(st.duplicates, c.duplicates) << c.name;
    EXPECT_EQ(st.delivered, 3 - c.dead) << c.name;
    ASSERT_EQ(dead.size(), c.dead) << c.name;
    if (!dead.empty()) {
      const ojson line = ojson::parse(dead[0]);
      EXPECT_EQ(line["status"], 400);
      EXPECT_EQ(line["answer"], "{\"title\":\"x\"}");
      EXPECT_EQ(line["document"]["epcisBody"]["eventList"].size(), 1u);
      EXPECT_EQ(line["document"]["epcisBody"]["eventList"][0]["epcList"][0],
                "urn:epc:id:sgtin:0614141.812345.2");
    }
    for (const auto& [serial, ids] : server.ids_)
      EXPECT_EQ(ids.size(), 1u) << c.name << ": event " << serial << " went with different eventIDs";
  }
}

// A dead-letter file that takes nothing: the refused event waits (and holds
// back the ones after it) instead of being dropped.
TEST(EpcisSink, ASetAsideThatFailsKeepsTheEvent) {
  FakeSpool spool;
  spool.add("arrive");
  spool.add("arrive");
  Scripted server([](auto& d, int) { return answer(d[0] == 1 ? 422 : 202); });
  int tries = 0;
  EpcisSink sink(fast(1), spool, server, nullptr, [&](const std::string&) { return ++tries > 3; });
  sink.start();
  ASSERT_TRUE(eventually([&] { return spool.acked_seq() == 2; }));
  sink.stop();
  EXPECT_EQ(tries, 4);
  const Docs docs = server.documents();
  EXPECT_EQ(docs.back(), std::vector<int>{2});
  EXPECT_EQ(std::count(docs.begin(), docs.end(), std::vector<int>{2}), 1);
}

// Stopped while the server is down: nothing is acknowledged, and the next
// run sends the same events again, with the same eventIDs.
TEST(EpcisSink, StopInAnOutageAndResend) {
  FakeSpool spool;
  for (int i = 0; i < 4; ++i) spool.add("arrive");
  bool up = false;
  std::mutex m;
  Scripted server([&](auto&, int) {
    std::lock_guard<std::mutex> lock(m);
    return answer(up ? 202 : 503);
  });
  {
    EpcisSink sink(fast(10), spool, server, nullptr, nullptr);
    sink.start();
    ASSERT_TRUE(eventually([&] { return server.documents().size() >= 3; }));
    EXPECT_TRUE(sink.status().failing);
    EXPECT_EQ(sink.status().last_status, 503);
    EXPECT_GE(sink.status().retries, 2u);
    sink.stop();
  }
  EXPECT_EQ(spool.acked_seq(), 0u);
  {
    std::lock_guard<std::mutex> lock(m);
    up = true;
  }
  EpcisSink again(fast(10), spool, server, nullptr, nullptr);
  again.start();
  ASSERT_TRUE(eventually([&] { return spool.acked_seq() == 4; }));
  for (const auto& [serial, ids] : server.ids_) EXPECT_EQ(ids.size(), 1u) << "event " << serial;
}

}  // namespace
}  // namespace qm900::gateway
