// The emulator's field schedule (--schedule): what a file may say, what it
// may not, and what the changes do to the field.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "schedule.h"
#include "world.h"

namespace {

using sim::ScheduleChange;
using sim::TagBytes;

std::vector<ScheduleChange> Parse(const std::string& text, std::string* error = nullptr) {
  std::istringstream in(text);
  std::vector<ScheduleChange> out;
  std::string ignored;
  if (!sim::ParseSchedule(in, &out, error != nullptr ? error : &ignored)) out.clear();
  return out;
}

std::vector<TagBytes> FieldEpcs(const sim::World& w) {
  std::vector<TagBytes> epcs;
  for (const auto& t : w.gen2.tags) epcs.push_back(t.Epc());
  return epcs;
}

const TagBytes kA = {0x30, 0x08, 0x00, 0x01};
const TagBytes kB = {0x30, 0x08, 0x00, 0x02};

TEST(ScheduleFile, ChangesComeInTimeOrderWithCommentsAndBlanksSkipped) {
  std::string error;
  const auto changes = Parse(
      "# ms   change\n"
      "\n"
      "500\t-30080001   # leaves\n"
      "0 +30080001\r\n"
      "500 +30080002\n"
      "   100    +30080002\n",
      &error);
  ASSERT_EQ(changes.size(), 4u) << error;
  EXPECT_EQ(changes[0].at_ms, 0u);
  EXPECT_EQ(changes[0].epc, kA);
  EXPECT_TRUE(changes[0].enter);
  EXPECT_EQ(changes[1].at_ms, 100u);
  // Same time: file order kept (line 3 before line 5).
  EXPECT_EQ(changes[2].line, 3);
  EXPECT_FALSE(changes[2].enter);
  EXPECT_EQ(changes[3].line, 5);
}

TEST(ScheduleFile, BadLinesAreRefusedWithTheirNumber) {
  const std::string longest_epc(31 * 4, 'A');
  struct Case {
    std::string text, error;
  } cases[] = {
      {"0 +3008\nabc +3008\n", "line 2: 'abc' is not a time"},
      {"-5 +3008\n", "line 1: '-5' is not a time"},
      {"2147483648 +3008\n", "line 1: '2147483648' is past"},
      {"99999999999 +3008\n", "line 1: '99999999999' is not a time"},
      {"0 3008\n", "line 1: '3008' does not start with +"},
      {"0 +\n", "line 1: EPC '' is not whole"},
      {"0 +300\n", "line 1: EPC '300' is not whole"},
      {"0 +30G8\n", "line 1: EPC '30G8' is not hex"},
      {"0 +" + longest_epc + "AAAA\n", "line 1: EPC longer than 31 words"},
      {"0 + 3008\n", "line 1: expected <milliseconds> <+|-><EPC hex>"},
      {"0\n", "line 1: expected"},
      {"\n\n0 +3008 extra\n", "line 3: expected"},
      {"0 +3008\n" + std::string(300, ' ') + "\n", "line 2: longer than 256 characters"},
      // No line break at all (a device file, a binary): refused at the bound,
      // not read to the end.
      {std::string(100000, '7'), "line 1: longer than 256 characters"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(Parse(c.text, &error).empty()) << c.text.substr(0, 40);
    EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << "got: " << error;
  }
  // The longest EPC and a line of exactly 256 characters are fine.
  std::string error;
  EXPECT_EQ(Parse("0 +" + longest_epc + "\n", &error).size(), 1u) << error;
  const std::string line = "1 +3008" + std::string(256 - 7, ' ');
  EXPECT_EQ(Parse(line + "\n" + line, &error).size(), 2u) << error;
}

TEST(ScheduleFile, ADirectoryIsNoSchedule) {
  std::vector<ScheduleChange> out;
  std::string error;
  EXPECT_FALSE(sim::LoadSchedule("/tmp", &out, &error));
  EXPECT_EQ(error, "is a directory");
  EXPECT_FALSE(sim::LoadSchedule("/nonexistent/schedule", &out, &error));
}

TEST(FieldSchedule, TagsComeAndGoAndKeepTheirMemory) {
  sim::World world;
  sim::PopulateGen2(world.gen2, 1, 7);  // a tag the schedule does not name
  const TagBytes other = world.gen2.tags[0].Epc();
  sim::FieldSchedule schedule(
      Parse("0 +30080001\n"
            "10 +30080002\n"
            "10 +30080001\n"  // already there: no second copy
            "20 -30080001\n"
            "20 -30080001\n"  // already gone: nothing
            "30 +30080001\n"));
  EXPECT_EQ(schedule.NextDue(), 0u);

  EXPECT_EQ(schedule.Advance(world, 0).size(), 1u);
  EXPECT_EQ(FieldEpcs(world), (std::vector<TagBytes>{other, kA}));
  // A new tag gets the memory a random one would: TID, user memory, passwords 0.
  const sim::Gen2Tag& a = world.gen2.tags[1];
  ASSERT_EQ(a.tid.size(), 12u);
  EXPECT_EQ(TagBytes(a.tid.begin(), a.tid.begin() + 4), (TagBytes{0xE2, 0x80, 0x11, 0x05}));
  EXPECT_EQ(a.tid, sim::ScheduledTag(kA).tid);  // repeatable
  EXPECT_NE(a.tid, sim::ScheduledTag(kB).tid);
  EXPECT_EQ(a.user.size(), 64u);
  EXPECT_EQ(a.AccessPassword(), 0u);
  EXPECT_EQ(a.KillPassword(), 0u);
  // Written while in the field...
  ASSERT_EQ(world.gen2.tags[1].Write(false, sim::kBankUser, 0, {0xAB, 0xCD}), sim::Gen2Result::kOk);

  EXPECT_EQ(schedule.NextDue(), 10u);
  schedule.Advance(world, 15);
  EXPECT_EQ(FieldEpcs(world), (std::vector<TagBytes>{other, kA, kB}));
  schedule.Advance(world, 25);
  EXPECT_EQ(FieldEpcs(world), (std::vector<TagBytes>{other, kB}));
  EXPECT_EQ(schedule.NextDue(), 30u);
  schedule.Advance(world, 29);
  EXPECT_EQ(FieldEpcs(world), (std::vector<TagBytes>{other, kB}));
  const auto lines = schedule.Advance(world, 1000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "+30080001 enters the field (tags in it: 3)");
  EXPECT_EQ(FieldEpcs(world), (std::vector<TagBytes>{other, kB, kA}));
  // ...and still so after leaving and coming back.
  TagBytes user;
  ASSERT_EQ(world.gen2.tags[2].Read(false, sim::kBankUser, 0, 1, &user), sim::Gen2Result::kOk);
  EXPECT_EQ(user, (TagBytes{0xAB, 0xCD}));
  EXPECT_EQ(schedule.NextDue(), UINT64_MAX);
}

}  // namespace
