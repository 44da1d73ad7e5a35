// The qm900 tool's commands that change a tag, against qm900-sim on both
// models: they look at the field first and refuse unless they reach exactly
// one tag there (--epc names it for write-epc, --force skips the look), and
// a write is read back; commission writes a GS1 key's EPC the same way.
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "sim_process.h"

namespace {

using Cli = e2e::CliProcess;

const std::string kTag1 = "300833B2DDD9014000000001";  // access and kill passwords, user memory
const std::string kTag2 = "300833B2DDD9014000000002";
const std::string kTag3 = "300833B2DDD9014000000003";
const std::string kShared = "300833B2";  // the leading bytes of all three
const std::string kNew = "E2801160600002054CC2F0A1";

const char kThreeTags[] =
    "300833B2DDD9014000000001  E2801105200074D1  00112233445566778899AABBCCDDEEFF access=11223344 "
    "kill=55667788\n"
    "300833B2DDD9014000000002  E2801105200074D2  0000000000000000 kill=01020304\n"
    "300833B2DDD9014000000003  -                 0000\n";

struct Model {
  const char* name;
  std::vector<std::string> sim;  // the emulator's reader
  std::vector<std::string> cli;  // the tool's arguments before the command
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

class CliTags : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    home_ = e2e::UseTempHome();
    ASSERT_FALSE(home_.empty());
  }

  // Starts the emulator with `tags` (a tags file's lines) in the field.
  void Start(const std::string& tags) {
    const std::string file = home_ + "/tags.txt";
    std::ofstream(file) << tags;
    std::vector<std::string> args = GetParam().sim;
    args.insert(args.end(), {"--tags-file", file});
    ASSERT_TRUE(sim_.Start(args)) << sim_.output;
  }

  // Runs the tool on this model's reader; its exit status.
  int Run(const std::vector<std::string>& command, std::string* out = nullptr, std::string* err = nullptr) {
    std::vector<std::string> args = GetParam().cli;
    args.insert(args.end(), command.begin(), command.end());
    Cli cli(args);
    const int status = cli.Wait(20000);
    if (out != nullptr) *out = cli.out();
    if (err != nullptr) *err = cli.err();
    return status;
  }

  // The EPCs in the field, as an inventory of several rounds finds them.
  std::set<std::string> Field() {
    std::string out;
    EXPECT_EQ(Run({"inventory", "--json", "--rounds", "12"}, &out), 0) << out;
    std::set<std::string> epcs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("\"epc\":\"");
      if (at != std::string::npos) epcs.insert(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return epcs;
  }

  bool Hid() const { return GetParam().cli.front() == "--hid"; }

  std::string home_;
  e2e::SimProcess sim_;
};

TEST_P(CliTags, WriteEpcWithThreeTagsRefusesAndWritesNothing) {
  Start(kThreeTags);
  std::string out, err;
  EXPECT_EQ(Run({"write-epc", kNew}, &out, &err), 1) << out << err;
  EXPECT_NE(err.find("write-epc: 3 tags in the field: "), std::string::npos) << err;
  EXPECT_NE(err.find("--epc CURRENT"), std::string::npos) << err;
  EXPECT_EQ(Field(), (std::set<std::string>{kTag1, kTag2, kTag3}));
}

TEST_P(CliTags, WriteEpcByItsCurrentEpcWritesThatTagAlone) {
  Start(kThreeTags);
  std::string out, err;
  // Leading bytes that all three share name no one tag.
  EXPECT_EQ(Run({"write-epc", "--epc", kShared, kNew}, &out, &err), 1) << out << err;
  EXPECT_NE(err.find("3 tags in the field have an EPC beginning with " + kShared), std::string::npos) << err;
  ASSERT_EQ(Run({"write-epc", "--epc", kTag2, kNew}, &out, &err), 0) << out << err;
  EXPECT_EQ(out, "old EPC  " + kTag2 + "\nnew EPC  " + kNew + " (read back)\n");
  EXPECT_EQ(Field(), (std::set<std::string>{kTag1, kNew, kTag3}));
}

TEST_P(CliTags, ForceSkipsTheLookAndTheReaderPicksTheTag) {
  Start(kThreeTags);
  std::string out, err;
  ASSERT_EQ(Run({"write-epc", "--force", kNew}, &out, &err), 0) << out << err;
  EXPECT_EQ(out, "old EPC  (not known: --force wrote without looking)\nnew EPC  " + kNew + " (read back)\n");
  const std::set<std::string> after = Field();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after.count(kNew), 1u);
}

TEST_P(CliTags, TheOneTagInTheFieldIsWrittenWithoutNamingIt) {
  Start(kTag2 + "\n");
  std::string out, err;
  ASSERT_EQ(Run({"write-epc", kNew}, &out, &err), 0) << out << err;
  EXPECT_EQ(out, "old EPC  " + kTag2 + "\nnew EPC  " + kNew + " (read back)\n");
  EXPECT_EQ(Field(), (std::set<std::string>{kNew}));
}

// Every command that changes a tag refuses an EPC that reaches several tags
// or none, and sends nothing: the tags' memory and the field stay as they
// were (without the look the HID reader's selection, which takes leading
// bytes, would act on the first of the three).
TEST_P(CliTags, EveryTagChangeRefusesAnEpcThatReachesSeveralTagsOrNone) {
  Start(kThreeTags);
  const struct {
    std::vector<std::string> command;
    const char* says;
  } cases[] = {
      {{"write", kShared, "user", "0", "ABCD", "-p", "11223344"},
       "3 tags in the field have an EPC beginning with"},
      {{"erase", kShared, "user", "0", "2", "-p", "11223344"}, "3 tags in the field have"},
      {{"kill", kShared, "55667788"}, "3 tags in the field have"},
      {{"lock", kShared, "user", "lock", "-p", "11223344"}, "3 tags in the field have"},
      {{"lock-user", kShared, "0", "-p", "11223344"}, "3 tags in the field have"},
      {{"eas", "set", kShared, "on", "-p", "11223344"}, "3 tags in the field have"},
      {{"protect", "set", kShared, "-p", "11223344"}, "3 tags in the field have"},
      {{"write", "E2000000", "user", "0", "ABCD"},
       "no tag in the field has an EPC beginning with E2000000 (3 tags seen"},
      {{"kill", "E2000000", "55667788"}, "no tag in the field has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    std::string out, err;
    EXPECT_EQ(Run(c.command, &out, &err), 1) << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("nothing was sent to a tag"), std::string::npos) << err;
    EXPECT_NE(err.find("--force"), std::string::npos) << err;
  }
  std::string out;
  ASSERT_EQ(Run({"read", kTag1, "user", "0", "4", "-p", "11223344"}, &out), 0) << out;
  EXPECT_EQ(out, "00112233\n");
  EXPECT_EQ(Field(), (std::set<std::string>{kTag1, kTag2, kTag3}));
  // A tag named by its EPC is changed (the third has no access password:
  // the HID reader locks without one).
  ASSERT_EQ(Run({"lock", kTag3, "user", "lock"}, &out), 0) << out;
  ASSERT_EQ(Run({"kill", kTag2, "01020304"}, &out), 0) << out;
  EXPECT_EQ(Field(), (std::set<std::string>{kTag1, kTag3}));
}

// A write shows the words before and after, read back from the tag; where
// the write moves what names the tag (its EPC, its access password), the
// read-back follows it. Passwords are never shown.
TEST_P(CliTags, WritesAreReadBackAndShown) {
  Start(kThreeTags);
  std::string out, err;
  ASSERT_EQ(Run({"write", kTag1, "user", "2", "ABCD", "-p", "11223344"}, &out, &err), 0) << out << err;
  EXPECT_EQ(out, "wrote 2 bytes to user memory at byte 2\n  before  2233\n  after   ABCD (read back)\n");
  ASSERT_EQ(Run({"erase", kTag1, "user", "0", "4", "-p", "11223344"}, &out, &err), 0) << out << err;
  EXPECT_EQ(out,
            "erased 4 bytes of user memory at byte 0\n  before  0011ABCD\n  after   00000000 (read back)\n");
  // Words 2 and 3 of reserved memory are the access password: it is read
  // back with the new one.
  ASSERT_EQ(Run({"write", kTag1, "reserved", "4", "A1B2C3D4", "-p", "11223344"}, &out, &err), 0)
      << out << err;
  EXPECT_EQ(out,
            "wrote 4 bytes to reserved memory at byte 4\n  before  (passwords are not shown)\n"
            "  after   as written (read back)\n");
  for (const char* secret : {"A1B2C3D4", "11223344"}) {
    EXPECT_EQ((out + err).find(secret), std::string::npos) << secret;
  }
  // EPC memory from byte 4 is the EPC: the tag is read back by its new one.
  ASSERT_EQ(Run({"write", kTag3, "epc", "4", "E280", "-p", "0"}, &out, &err), 0) << out << err;
  EXPECT_EQ(out, "wrote 2 bytes to EPC memory at byte 4\n  before  3008\n  after   E280 (read back)\n");
  EXPECT_EQ(Field(), (std::set<std::string>{kTag1, kTag2, "E28033B2DDD9014000000003"}));
  // Without the new password the tag refuses: the password did change.
  EXPECT_EQ(Run({"read", kTag1, "reserved", "4", "4", "-p", "11223344"}, &out, &err), 1) << out << err;
}

// commission: a GS1 key's EPC, written by write-epc's own write.
const std::string kSgtinEpc = "3074257BF7194E4000001A85";  // urn:epc:tag:sgtin-96:3.0614141.812345.6789

TEST_P(CliTags, CommissionWritesTheKeysEpcToTheOneTag) {
  Start(kNew + "\n");
  std::string out, err;
  ASSERT_EQ(Run({"commission", "--gtin", "80614141123458", "--prefix-length", "7", "--serial", "6789",
                 "--filter", "3"},
                &out, &err),
            0)
      << out << err;
  EXPECT_EQ(out, "commissioning urn:epc:tag:sgtin-96:3.0614141.812345.6789\nold EPC  " + kNew +
                     "\nnew EPC  " + kSgtinEpc + " (read back)\n");
  EXPECT_EQ(Field(), std::set<std::string>{kSgtinEpc});
  // An SSCC by its Pure Identity URI, of the same length.
  ASSERT_EQ(Run({"commission", "urn:epc:id:sscc:0614141.1234567890", "--filter", "3"}, &out, &err), 0)
      << out << err;
  EXPECT_EQ(Field(), std::set<std::string>{"3174257BF4499602D2000000"});
}

// write-epc's guard: with two tags in the field nothing is written; and
// what names no key is refused before the reader is opened.
TEST_P(CliTags, CommissionRefusesLikeWriteEpc) {
  Start(kNew + "\n" + kSgtinEpc + "\n");
  std::string out, err;
  EXPECT_EQ(Run({"commission", "--sscc", "106141412345678908", "--prefix-length", "7"}, &out, &err), 1)
      << out << err;
  EXPECT_NE(err.find("commission: 2 tags in the field"), std::string::npos) << err;
  EXPECT_EQ(Field(), (std::set<std::string>{kNew, kSgtinEpc}));

  const struct {
    std::vector<std::string> args;
    const char* says;
  } usage[] = {
      {{"commission", "--gtin", "80614141123458", "--serial", "1"}, "needs --prefix-length"},
      {{"commission", "--gtin", "80614141123459", "--serial", "1", "--prefix-length", "7"}, "is no GS1 key"},
      {{"commission", "--gtin", "80614141123458", "--prefix-length", "7"}, "--gtin needs --serial"},
      {{"commission", "--sscc", "106141412345678908", "--gtin", "80614141123458"}, "give one of"},
      {{"commission", "urn:epc:id:sgtin:0614141.812345.6789", "--prefix-length", "7"}, "not a URI"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(Run(c.args, &out, &err), 2) << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModels, CliTags,
                         ::testing::Values(Model{"Serial", {"--com", "33"}, {"--com", "33"}},
                                           Model{"Hid", {"--hid"}, {"--hid"}}),
                         [](const ::testing::TestParamInfo<Model>& info) { return info.param.name; });

// Tags that share an EPC (blank tags often do) are so many tags. A serial
// answer lists each of them; the HID reader's polls cannot tell them apart.
TEST(CliTagsSerial, TagsThatShareAnEpcAreCounted) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  const std::string file = std::string(getenv("HOME")) + "/tags.txt";
  std::ofstream(file) << kTag1 << "\n" << kTag1 << "\n" << kTag2 << "\n";
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "34", "--tags-file", file})) << sim.output;
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"--com", "34", "write-epc", "--epc", kTag1, kNew},
                                             {"--com", "34", "write", kTag1, "user", "0", "ABCD"}}) {
    Cli cli(command);
    EXPECT_EQ(cli.Wait(20000), 1) << cli.out() << cli.err();
    EXPECT_NE(cli.err().find("2 tags in the field have an EPC beginning with " + kTag1 + ": " + kTag1 +
                             " (2 tags)"),
              std::string::npos)
        << cli.err();
  }
}

// A tag below the HID reader's threshold answers a poll without its EPC: it
// may be the one a write reaches, so it counts.
TEST(CliTagsHid, ATagBelowTheThresholdCounts) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  const std::string file = std::string(getenv("HOME")) + "/tags.txt";
  std::ofstream(file) << kTag1 << "\n" << kTag2 << " - - level=32\n";
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--hid", "--tags-file", file})) << sim.output;
  Cli set({"--hid", "threshold", "64"});
  ASSERT_EQ(set.Wait(10000), 0) << set.err();
  Cli write({"--hid", "write-epc", kNew});
  EXPECT_EQ(write.Wait(20000), 1) << write.out() << write.err();
  EXPECT_NE(
      write.err().find("1 tag in the field: " + kTag1 +
                       ", and a tag below the inventory threshold, whose EPC the reader does not report"),
      std::string::npos)
      << write.err();
  EXPECT_NE(write.err().find("lower the threshold"), std::string::npos) << write.err();
}

}  // namespace
