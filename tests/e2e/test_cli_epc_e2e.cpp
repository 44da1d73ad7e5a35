// The qm900 tool's GS1 tag data: epc decode and encode (their outputs and
// exit statuses, stdin), --decode on inventory and watch, and commission,
// which writes a GS1 key's EPC with write-epc's guard, against qm900-sim on
// both models.
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "sim_process.h"

namespace {

using Cli = e2e::CliProcess;
using Json = nlohmann::json;

const std::string kSgtin = "3074257BF7194E4000001A85";  // urn:epc:id:sgtin:0614141.812345.6789
const std::string kRaw = "E28011606000020A1B2C3D4E";

int Tool(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  Cli cli(args);
  const int status = cli.Wait(20000);
  *out = cli.out();
  if (err != nullptr) *err = cli.err();
  return status;
}

std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

TEST(CliEpc, DecodeShowsEveryFormAndRawIsNoError) {
  std::string out, err;
  ASSERT_EQ(Tool({"epc", "decode", "--format", "json", kSgtin, kRaw}, &out, &err), 0) << out << err;
  const std::vector<Json> lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0]["scheme"], "sgtin-96");
  EXPECT_EQ(lines[0]["filter"], 3);
  EXPECT_EQ(lines[0]["id_uri"], "urn:epc:id:sgtin:0614141.812345.6789");
  EXPECT_EQ(lines[0]["fields"]["company_prefix"], "0614141");
  EXPECT_EQ(lines[0]["key_ai"], "01");
  EXPECT_EQ(lines[0]["key"], "80614141123458");
  EXPECT_EQ(lines[0]["element_string"], "(01)80614141123458(21)6789");
  EXPECT_EQ(lines[1]["scheme"], "raw");
  EXPECT_EQ(lines[1]["tag_uri"], "urn:epc:raw:96.x" + kRaw);
  EXPECT_TRUE(lines[1]["id_uri"].is_null());

  ASSERT_EQ(Tool({"epc", "decode", kSgtin}, &out), 0);
  EXPECT_NE(out.find("pure identity uri   urn:epc:id:sgtin:0614141.812345.6789\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gs1 key             (01) 80614141123458\n"), std::string::npos) << out;
}

// Input that is no EPC gives status 2, and the EPCs beside it are still
// decoded; stdin gives one EPC a line, blank lines and CRs ignored.
TEST(CliEpc, DecodeRefusesWhatIsNoHexAndReadsStdin) {
  std::string out, err;
  EXPECT_EQ(Tool({"epc", "decode", "--format", "json", "30Z4", kSgtin, "307"}, &out, &err), 2);
  EXPECT_EQ(JsonLines(out).size(), 1u) << out;
  EXPECT_NE(err.find("'30Z4' is not hex"), std::string::npos) << err;
  EXPECT_NE(err.find("'307' is not hex"), std::string::npos) << err;
  EXPECT_EQ(Tool({"epc", "decode", std::string(2 * 63, 'E')}, &out, &err), 2);
  EXPECT_NE(err.find("at most 62"), std::string::npos) << err;

  const std::string command =
      "printf '" + kSgtin + "\\r\\n\\n  " + kRaw + "  \\n' | " QM900_CLI_PATH + " --json epc decode -";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string piped;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) piped.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<Json> lines = JsonLines(piped);
  ASSERT_EQ(lines.size(), 2u) << piped;
  EXPECT_EQ(lines[0]["epc"], kSgtin);
  EXPECT_EQ(lines[1]["epc"], kRaw);
}

TEST(CliEpc, EncodeGivesTheEpcAndItsPcWord) {
  std::string out, err;
  ASSERT_EQ(Tool({"epc", "encode", "urn:epc:id:sgtin:0614141.812345.6789", "--filter", "3"}, &out), 0);
  EXPECT_EQ(out,
            "epc      " + kSgtin + "\npc       3000\ntag uri  urn:epc:tag:sgtin-96:3.0614141.812345.6789\n");
  ASSERT_EQ(Tool({"epc", "encode", "urn:epc:id:sgtin:0614141.812345.06789", "--format", "json"}, &out), 0);
  const Json j = Json::parse(out);
  EXPECT_EQ(j["pc"], "6800");  // the leading zero needs sgtin-198: 13 words
  EXPECT_EQ(j["tag_uri"], "urn:epc:tag:sgtin-198:0.0614141.812345.06789");

  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"epc", "encode", "sgtin:0614141.812345.6789"}, "gives no EPC"},
      {{"epc", "encode", "urn:epc:tag:sgtin-96:3.0614141.812345.6789", "--filter", "2"},
       "--filter 2 does not go"},
      {{"epc", "encode", "urn:epc:id:sgtin:0614141.812345.6789", "--scheme", "sscc-96"}, "--scheme sscc-96"},
      {{"epc", "encode", "urn:epc:id:sgtin:0614141.812345.6789", "--filter", "8"}, "--filter"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[2]);
    EXPECT_EQ(Tool(c.args, &out, &err), 2) << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// ---- against the emulator ------------------------------------------------------

struct Model {
  const char* name;
  std::vector<std::string> sim;  // the emulator's reader
  std::vector<std::string> cli;  // the tool's arguments before the command
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

class CliEpcTags : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    home_ = e2e::UseTempHome();
    ASSERT_FALSE(home_.empty());
  }

  void Start(const std::string& tags) {
    const std::string file = home_ + "/tags.txt";
    std::ofstream(file) << tags;
    std::vector<std::string> args = GetParam().sim;
    args.insert(args.end(), {"--tags-file", file});
    ASSERT_TRUE(sim_.Start(args)) << sim_.output;
  }

  int On(const std::vector<std::string>& command, std::string* out, std::string* err = nullptr) {
    std::vector<std::string> args = GetParam().cli;
    args.insert(args.end(), command.begin(), command.end());
    return Tool(args, out, err);
  }

  std::set<std::string> Field() {
    std::string out;
    EXPECT_EQ(On({"inventory", "--json", "--rounds", "12"}, &out), 0) << out;
    std::set<std::string> epcs;
    for (const Json& j : JsonLines(out)) {
      if (j.contains("epc") && j["epc"].is_string()) epcs.insert(j["epc"].get<std::string>());
    }
    return epcs;
  }

  std::string home_;
  e2e::SimProcess sim_;
};

TEST_P(CliEpcTags, InventoryDecodeAddsTheGs1DataOfGs1EpcsOnly) {
  Start(kSgtin + "\n" + kRaw + "\n");
  std::string out, err;
  ASSERT_EQ(On({"inventory", "--json", "--decode", "--rounds", "6"}, &out, &err), 0) << out << err;
  std::set<std::string> gs1, raw;
  for (const Json& j : JsonLines(out)) {
    if (!j.contains("epc")) continue;  // the summary
    ASSERT_TRUE(j.contains("gs1")) << j;
    if (j["gs1"].is_null()) {
      raw.insert(j["epc"].get<std::string>());
    } else {
      EXPECT_EQ(j["gs1"]["uri"], "urn:epc:id:sgtin:0614141.812345.6789");
      EXPECT_EQ(j["gs1"]["ai"], "01");
      EXPECT_EQ(j["gs1"]["key"], "80614141123458");
      gs1.insert(j["epc"].get<std::string>());
    }
  }
  EXPECT_EQ(gs1, std::set<std::string>{kSgtin});
  EXPECT_EQ(raw, std::set<std::string>{kRaw});

  // The watch's CSV: two columns more, last; empty for the raw EPC.
  ASSERT_EQ(On({"watch", "--format", "csv", "--decode", "--seconds", "1"}, &out, &err), 0) << out << err;
  std::istringstream lines(out);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header, "time,reader,event,epc,level,count,reason,id_uri,gs1_key");
  const auto ends = [](const std::string& line, const std::string& end) {
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  };
  bool sgtin = false, chip = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(",arrive," + kSgtin + ",") != std::string::npos) {
      sgtin = ends(line, ",,urn:epc:id:sgtin:0614141.812345.6789,(01)80614141123458");
    }
    if (line.find(",arrive," + kRaw + ",") != std::string::npos) chip = ends(line, ",1,,,");
  }
  EXPECT_TRUE(sgtin) << out;
  EXPECT_TRUE(chip) << out;
}

TEST_P(CliEpcTags, CommissionWritesTheKeysEpcToTheOneTag) {
  Start(kRaw + "\n");
  std::string out, err;
  ASSERT_EQ(On({"commission", "--gtin", "80614141123458", "--prefix-length", "7", "--serial", "6789",
                "--filter", "3"},
               &out, &err),
            0)
      << out << err;
  EXPECT_EQ(out, "commissioning urn:epc:tag:sgtin-96:3.0614141.812345.6789\nold EPC  " + kRaw +
                     "\nnew EPC  " + kSgtin + " (read back)\n");
  EXPECT_EQ(Field(), std::set<std::string>{kSgtin});
  // An SSCC by its Pure Identity URI, of the same length.
  ASSERT_EQ(On({"commission", "urn:epc:id:sscc:0614141.1234567890", "--filter", "3"}, &out, &err), 0)
      << out << err;
  EXPECT_EQ(Field(), std::set<std::string>{"3174257BF4499602D2000000"});
}

// write-epc's guard: with two tags in the field nothing is written; and
// what names no key is refused before the reader is opened.
TEST_P(CliEpcTags, CommissionRefusesLikeWriteEpc) {
  Start(kRaw + "\n" + kSgtin + "\n");
  std::string out, err;
  EXPECT_EQ(On({"commission", "--sscc", "106141412345678908", "--prefix-length", "7"}, &out, &err), 1)
      << out << err;
  EXPECT_NE(err.find("commission: 2 tags in the field"), std::string::npos) << err;
  EXPECT_EQ(Field(), (std::set<std::string>{kRaw, kSgtin}));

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
    EXPECT_EQ(On(c.args, &out, &err), 2) << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModels, CliEpcTags,
                         ::testing::Values(Model{"Serial", {"--com", "33"}, {"--com", "33"}},
                                           Model{"Hid", {"--hid"}, {"--hid"}}),
                         [](const ::testing::TestParamInfo<Model>& info) { return info.param.name; });

}  // namespace
