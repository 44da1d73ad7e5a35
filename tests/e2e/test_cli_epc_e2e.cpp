// The qm900 tool's GS1 tag data: epc decode and encode (their outputs and
// exit statuses, stdin), and --decode on inventory and watch against
// qm900-sim. commission, a command that changes a tag, is tested with the
// others in test_cli_tags_e2e.cpp.
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "sim_process.h"

namespace {

using Cli = e2e::CliProcess;
using Json = nlohmann::json;

// The header byte 30 marks an sgtin-96. The 24 hex digits are 96 bits, or six 16-bit words, which
// is the length the PC word 3000 in the encode test stands for.
const std::string kSgtin = "3074257BF7194E4000001A85";  // urn:epc:id:sgtin:0614141.812345.6789
// Also 96 bits long, but its first byte E2 is no GS1 scheme's header, so the tool has to report it
// as raw.
const std::string kRaw = "E28011606000020A1B2C3D4E";

// Runs the tool once to its end and returns its exit status. `out` must not be null, and both
// strings are overwritten, not appended to. A call that leaves out `err` keeps the text of an
// earlier run in the caller's variable.
int Tool(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  Cli cli(args);
  const int status = cli.Wait(20000);
  *out = cli.out();
  if (err != nullptr) *err = cli.err();
  return status;
}

// Blank lines are skipped. Json::parse throws on a line that is not JSON, which gtest reports as a
// failure of the calling test.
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
  // The GTIN is not the URI's digits in order: the 8 that leads 812345 moves in front of the
  // company prefix, giving 8 0614141 12345, and the check digit 8 is added at the end.
  EXPECT_EQ(lines[0]["key"], "80614141123458");
  EXPECT_EQ(lines[0]["element_string"], "(01)80614141123458(21)6789");
  EXPECT_EQ(lines[1]["scheme"], "raw");
  // The raw URI states the length in bits: 24 hex digits times 4 is 96.
  EXPECT_EQ(lines[1]["tag_uri"], "urn:epc:raw:96.x" + kRaw);
  EXPECT_TRUE(lines[1]["id_uri"].is_null());

  // Without --format the output is labelled text; the padding after each label is part of what is
  // compared.
  ASSERT_EQ(Tool({"epc", "decode", kSgtin}, &out), 0);
  EXPECT_NE(out.find("pure identity uri   urn:epc:id:sgtin:0614141.812345.6789\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gs1 key             (01) 80614141123458\n"), std::string::npos) << out;
}

// The standard's example EPCs, one per scheme: decoded to their Tag URIs
// and encoded back (the library's own table of them holds every form).
TEST(CliEpc, TheStandardsExamplesBothWays) {
  // A serial with letters needs the longer schemes. %2F is the URI escape of '/', so the serial
  // here is 32a/b. Their bits are padded with zeros to whole words: 198 bits become 208, or 52 hex
  // digits.
  const std::pair<const char*, const char*> examples[] = {
      {"3074257BF7194E4000001A85", "urn:epc:tag:sgtin-96:3.0614141.812345.6789"},
      {"3674257BF7194E59B2C2BF100000000000000000000000000000",
       "urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb"},
      {"3174257BF4499602D2000000", "urn:epc:tag:sscc-96:3.0614141.1234567890"},
      {"3274257BF460720000000190", "urn:epc:tag:sgln-96:3.0614141.12345.400"},
      {"3974257BF46072CD9615F8800000000000000000000000000000",
       "urn:epc:tag:sgln-195:3.0614141.12345.32a%2Fb"},
      {"3374257BF40C0E4000000190", "urn:epc:tag:grai-96:3.0614141.12345.400"},
      {"3774257BF40C0E59B2C2BF1000000000000000000000", "urn:epc:tag:grai-170:3.0614141.12345.32a%2Fb"},
      {"3474257BF40000000000162E", "urn:epc:tag:giai-96:3.0614141.5678"},
      {"3874257BF59B2C2BF10000000000000000000000000000000000", "urn:epc:tag:giai-202:3.0614141.32a%2Fb"},
      {"350007AB70425D4000000586", "urn:epc:tag:gid-96:31415.271828.1414"},
      {"2D74257BF4499602D2000000", "urn:epc:tag:gsrn-96:3.0614141.1234567890"},
      {"2C74257BF460720000000190", "urn:epc:tag:gdti-96:3.0614141.12345.400"},
  };
  std::vector<std::string> args = {"epc", "decode", "--format", "json"};
  // All EPCs go into one run, and the loop below relies on the output keeping the order of the
  // arguments.
  for (const auto& e : examples) args.emplace_back(e.first);
  std::string out, err;
  ASSERT_EQ(Tool(args, &out, &err), 0) << err;
  const std::vector<Json> lines = JsonLines(out);
  // Must stop the test on a mismatch, since the loop indexes `examples` by the number of lines.
  ASSERT_EQ(lines.size(), std::size(examples)) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(examples[i].second);
    EXPECT_EQ(lines[i]["tag_uri"], examples[i].second);
    // A Tag URI names its scheme and filter itself, so encoding needs neither --scheme nor
    // --filter to give the same bits back.
    ASSERT_EQ(Tool({"epc", "encode", "--format", "hex", examples[i].second}, &out, &err), 0) << err;
    EXPECT_EQ(out, std::string(examples[i].first) + "\n");
  }
}

// Input that is no EPC gives status 2, and the EPCs beside it are still
// decoded; stdin gives one EPC a line, blank lines and CRs ignored.
TEST(CliEpc, DecodeRefusesWhatIsNoHexAndReadsStdin) {
  std::string out, err;
  // 30Z4 has a digit outside hex, while 307 has only hex digits but an odd number of them; both
  // get the same message. The good EPC between them shows that decoding goes on after an error.
  EXPECT_EQ(Tool({"epc", "decode", "--format", "json", "30Z4", kSgtin, "307"}, &out, &err), 2);
  EXPECT_EQ(JsonLines(out).size(), 1u) << out;
  EXPECT_NE(err.find("'30Z4' is not hex"), std::string::npos) << err;
  EXPECT_NE(err.find("'307' is not hex"), std::string::npos) << err;
  // 63 bytes is one more than the limit of 62, which is 31 words, the most that the five length
  // bits of a PC word can count.
  EXPECT_EQ(Tool({"epc", "decode", std::string(2 * 63, 'E')}, &out, &err), 2);
  EXPECT_NE(err.find("at most 62"), std::string::npos) << err;

  // The doubled backslashes reach the shell's printf as \r and \n. The tool thus gets a line
  // ending in CR LF, an empty line, and a line with spaces on both sides of the EPC.
  const std::string command =
      "printf '" + kSgtin + "\\r\\n\\n  " + kRaw + "  \\n' | " QM900_CLI_PATH + " --json epc decode -";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string piped;
  char buf[512];
  // Reads until end of file before pclose, so the tool can write everything without meeting a
  // closed pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) piped.append(buf, n);
  // The status is the shell's, which for a pipeline is that of its last command, here the tool.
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
  // The top five bits of the PC word count the EPC's words: 0x3000 >> 11 is 6.
  EXPECT_EQ(out,
            "epc      " + kSgtin + "\npc       3000\ntag uri  urn:epc:tag:sgtin-96:3.0614141.812345.6789\n");
  // An sgtin-96 holds the serial as a number and would turn 06789 into 6789. With no --filter
  // given, the Tag URI below shows filter 0.
  ASSERT_EQ(Tool({"epc", "encode", "urn:epc:id:sgtin:0614141.812345.06789", "--format", "json"}, &out), 0);
  const Json j = Json::parse(out);
  EXPECT_EQ(j["pc"], "6800");  // the leading zero needs sgtin-198: 13 words
  EXPECT_EQ(j["tag_uri"], "urn:epc:tag:sgtin-198:0.0614141.812345.06789");

  // In order: a URI without its urn:epc:id: start, a filter given beside a Tag URI that already
  // has one, a scheme of another key type, and a filter above 7, the most its three bits hold.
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

// --decode on a serial reader (the output path is the same for the HID
// reader's reads).
TEST(CliEpcDecode, InventoryAndWatchAddTheGs1DataOfGs1EpcsOnly) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the emulator starts.
  std::ofstream(home + "/tags.txt") << kSgtin << "\n" << kRaw << "\n";
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "33", "--tags-file", home + "/tags.txt"})) << sim.output;
  // Puts the reader's arguments before the command; the number must be the one the emulator was
  // started with.
  const auto On = [](std::vector<std::string> command, std::string* out, std::string* err) {
    command.insert(command.begin(), {"--com", "33"});
    return Tool(command, out, err);
  };
  std::string out, err;
  ASSERT_EQ(On({"inventory", "--json", "--decode", "--rounds", "6"}, &out, &err), 0) << out << err;
  // Sets, because several rounds can report the same tag more than once.
  std::set<std::string> gs1, raw;
  for (const Json& j : JsonLines(out)) {
    if (!j.contains("epc")) continue;  // the summary
    // A raw EPC must still have the key, with null as its value. Checking first also matters
    // because operator[] on a const object must not be given a missing key.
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
  // Exact equality shows both that each tag was seen and that neither was put in the wrong group.
  EXPECT_EQ(gs1, std::set<std::string>{kSgtin});
  EXPECT_EQ(raw, std::set<std::string>{kRaw});

  // The watch's CSV: two columns more, last; empty for the raw EPC.
  ASSERT_EQ(On({"watch", "--format", "csv", "--decode", "--seconds", "1"}, &out, &err), 0) << out << err;
  std::istringstream lines(out);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header, "time,reader,event,epc,level,count,reason,id_uri,gs1_key");
  // The length is compared first, as the subtraction would wrap round for a line shorter than
  // `end`.
  const auto ends = [](const std::string& line, const std::string& end) {
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  };
  // Both stay false if no arrival line is found, so a tag that was never reported fails the test
  // too.
  bool sgtin = false, chip = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(",arrive," + kSgtin + ",") != std::string::npos) {
      // The empty field before the URI is the reason, which an arrival does not have.
      sgtin = ends(line, ",,urn:epc:id:sgtin:0614141.812345.6789,(01)80614141123458");
    }
    // Count 1, then three empty fields: reason, id_uri and gs1_key.
    if (line.find(",arrive," + kRaw + ",") != std::string::npos) chip = ends(line, ",1,,,");
  }
  EXPECT_TRUE(sgtin) << out;
  EXPECT_TRUE(chip) << out;
}

}  // namespace
