// The header-only rules of common/ the tools share with the library: the
// back-off's steps, the baud list's check and texts, and the statistics fields.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backoff.h"
#include "baud.h"
#include "qm900_reader.h"
#include "stats_fields.h"

namespace {

template <class T>
std::vector<T> Waits(qm900::Backoff<T>& b, int n) {
  std::vector<T> out;
  for (int i = 0; i < n; ++i) out.push_back(b.next());
  return out;
}

TEST(Backoff, DoublesUpToItsCapAndStartsOverOnReset) {
  struct Case {
    long long first, cap;
    std::vector<long long> waits;
  };
  const Case cases[] = {
      {50, 1000, {50, 100, 200, 400, 800, 1000, 1000}},  // the cap, not 1600
      {100, 100, {100, 100, 100}},
      {250, 100, {100, 100}},  // a first wait above the cap is the cap
      {1, 3, {1, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    qm900::Backoff<long long> b(c.first, c.cap);
    EXPECT_EQ(Waits(b, static_cast<int>(c.waits.size())), c.waits) << c.first << ".." << c.cap;
    b.reset();
    EXPECT_EQ(b.wait(), c.waits.front());
  }
}

TEST(Backoff, ACapNearTheTypesEndIsReachedWithoutOverflow) {
  const unsigned cap = std::numeric_limits<unsigned>::max() - 1;
  qm900::Backoff<unsigned> b(cap / 2 + 1, cap);
  EXPECT_EQ(Waits(b, 3), (std::vector<unsigned>{cap / 2 + 1, cap, cap}));

  using ms = std::chrono::milliseconds;
  qm900::Backoff<ms> d(ms(250), ms(10000));
  d.grow();
  EXPECT_EQ(d.wait(), ms(500));
}

TEST(BaudList, TheToolsTextsAndCheckAreTheHeadersList) {
  EXPECT_EQ(qm900::baud::List(), "9600, 19200, 38400, 57600 or 115200");
  EXPECT_EQ(qm900::baud::List(", "), "9600, 19200, 38400, 57600, 115200");
  EXPECT_EQ(qm900::baud::Texts().size(), static_cast<size_t>(QM_BAUD_COUNT));
  for (long long rate : {9600LL, 19200LL, 38400LL, 57600LL, 115200LL})
    EXPECT_TRUE(qm900::baud::Known(rate)) << rate;
  // The reader's unused indexes 3 and 4 are no rates; near-misses are none.
  for (long long rate : {0LL, -9600LL, 14400LL, 28800LL, 115201LL, 230400LL})
    EXPECT_FALSE(qm900::baud::Known(rate)) << rate;
  EXPECT_TRUE(qm900::baud::Known(qm900::baud::kDefault));
}

// Each field gets its own member of the event (distinct values show a swap),
// the rates as double and the counts as integers, in the table's order.
TEST(StatsFields, EachFieldTakesItsOwnMemberInTheTablesOrder) {
  qm_event e{};
  e.rounds_per_s = 12.5;
  e.reads_per_s = 40.25;
  e.rounds = 1;
  e.reads = 2;
  e.failed_rounds = 3;
  e.tags_present = 4;
  std::vector<std::pair<std::string, double>> got;
  std::vector<bool> rate;
  qm900::ForEachStat(e, [&](const qm900::StatsField& f, auto v) {
    got.emplace_back(f.name, static_cast<double>(v));
    rate.push_back(std::is_floating_point_v<decltype(v)>);
  });
  const std::vector<std::pair<std::string, double>> want = {{"rounds_per_s", 12.5}, {"reads_per_s", 40.25},
                                                            {"rounds", 1},          {"reads", 2},
                                                            {"failed_rounds", 3},   {"tags_present", 4}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(rate.size(), std::size(qm900::kStatsFields));
  for (size_t i = 0; i < rate.size(); ++i)
    EXPECT_EQ(rate[i], std::string(qm900::kStatsFields[i].unit) == "1/s") << qm900::kStatsFields[i].name;
}

}  // namespace
