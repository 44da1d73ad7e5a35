// The qm900 tool as a user runs it: what its command line accepts and
// refuses (and qm900-sim's), what `ports` lists, and `inventory --watch` when
// the reader goes away and comes back, against qm900-sim on both models.
// (`qm900 watch` has its own file.)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Cli = e2e::CliProcess;

// ---- the command line --------------------------------------------------------

TEST(CliArguments, NumbersAreDecimalUnlessWrittenInHex) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "10"})) << sim.output;
  const std::string cli = QM900_CLI_PATH;
  for (const char* com : {"10", "010", "0xA", "0x0a"}) {
    std::string out;
    EXPECT_EQ(e2e::RunCommand(cli + " --com " + com + " info", &out), 0) << com << ": " << out;
  }
  // 08 is COM8 (no octal), where nothing listens: a port failure, not a usage error.
  std::string out;
  EXPECT_EQ(e2e::RunCommand(cli + " --com 08 info", &out), 1) << out;
  EXPECT_NE(out.find("cannot open COM8"), std::string::npos) << out;
}

TEST(CliArguments, RefusedWithUsageAndStatusTwo) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  const std::string epc = "300833B2DDD9014000000001";
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"info --bogus", "--bogus"},
      {"version junk", "junk"},
      {"--com 0 info", "--com"},
      {"--com 256 info", "--com"},
      {"--com -1 info", "--com"},
      {"--com ' 3' info", "--com"},
      {"--baud +9600 info", "--baud"},
      {"--baud 12345 info", "--baud"},     // a rate the readers do not know
      {"--address 256 info", "past 255"},  // a serial reader's address is one byte
      {"--device bogus:1 info", "not a reader URI"},
      {"--device com:3 --com 3 info", "--device"},
      {"--baud 9600 info --device hid:", "--device"},
      {"des --device com:1 --encrypt --key 0011223344556677 --in 0011223344556677", "--device"},
      {"--address 65536 info", "--address"},
      {"set-power -5", ""},
      {"set-power 2x", "VALUE"},
      {"set-id 255", "254"},  // serial reader IDs end at 254
      {"set-baud 12345", "RATE"},
      {"buzzer 1 2", "V3"},
      {"threshold 65536", "VALUE"},
      {"read 300833B2DDD9014000000001 user 0 4 --password -1", "--password"},
      {"read 300833B2DDD9014000000001 user 0 4 --password 123456789", "--password"},
      {"read 300833B2DDD9014000000001 user 1 2", "START"},  // odd start
      {"read 300833B2DDD9014000000001 bank9 0 2", "BANK"},
      {"read ABC user 0 2", "EPC"},
      {"kill 300833B2DDD9014000000001 -1", ""},
      {"lock 300833B2DDD9014000000001 user 4", "ACTION"},
      {"eas set 300833B2DDD9014000000001 maybe", "STATE"},
      {"protect", "subcommand"},
      {"protect test extra", "extra"},
      {"inventory --give-up -1", "--give-up"},
      {"inventory --rounds 0", "--rounds"},
      {"inventory --cap 256", "--cap"},
      {"inventory --rounds 3 --reconnect", "--rounds"},
      {"watch --format xml", "--format"},
      {"--json watch --format csv", "contradict"},
      {"watch --depart-after 0", "--depart-after"},
      {"watch --filter E2G", "not hex digits"},
      {"watch --filter E2/F", "as many hex digits"},
      {"watch --filter "
       "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112"
       "233445566778899AABBCCDDEEFF",
       "1 to 124"},
      {"watch --min-level 3", "serial reader reports none"},
      {"watch --address 1,300", "past 255"},
      {"--hid watch --address 1,65536", "--address"},
      {"6b read E004000000000001 0 256", "LEN"},
      {"6b write E004000000000001 0 00 extra", "extra"},
      {"6b read E0040000 0 1", "UID"},
      {"des --encrypt --decrypt --key 0011223344556677 --in 0011223344556677", "--decrypt"},
      {"des --encrypt --key 00112233 --in 0011223344556677", "8 bytes"},
      {"des --encrypt --key 0011223344556677 --in 0011223344556677 --iv 00", "--iv"},
      {"ports link 0 /dev/null", "N"},
      {"ports unlink 010x", "N"},
      {"nosuchcommand", "nosuchcommand"},
      {"", "subcommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " " + c.args, &out), 2) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // Nothing was opened: a refused line never reaches the reader.
    EXPECT_EQ(out.find("cannot open"), std::string::npos) << out;
  }
}

TEST(CliArguments, HelpOnEveryCommand) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--help", "inventory"},
      {"inventory --help", "--give-up"},
      {"watch --help", "--depart-after"},
      {"read --help", "START"},
      {"protect set --help", "EPC"},
      {"6b --help", "test-lock"},
      {"6b read --help", "LEN"},
      {"des3-cbc --help", "--iv"},
      {"ports link --help", "DEVICE"},
      // Units where a value has one.
      {"set-power --help", "dBm on a serial reader, hundredths of a dBm on the HID reader"},
      {"threshold --help", "the reader's level byte, 0..255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " " + c.args, &out), 0) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// `ports` lists the names the library looks up for COM n, and nothing else
// that happens to lie in ~/.qm900.
TEST(CliPorts, ListsOnlyTheNamesTheLibraryLooksUp) {
  const std::string home = e2e::UseTempHome();
  const std::string dir = home + "/.qm900";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const struct {
    const char* name;
    bool link;
  } entries[] = {
      {"com3", true},    // COM3
      {"com6", false},   // COM6 too, but a plain file is no link: not used
      {"com010", true},  // the library opens com10 for COM10, never com010
      {"com0x4", true},  // nor com0x4 for COM4
      {"com0", true},    // there is no COM0
      {"com5.bak", true},
  };
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.link) {
      ASSERT_EQ(symlink("/dev/null", path.c_str()), 0) << path;
    } else {
      std::ofstream(path) << "not a port\n";
    }
  }
  std::string out;
  ASSERT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " ports", &out), 0) << out;
  const std::string table = out.substr(0, out.find("Devices ("));
  EXPECT_NE(table.find("COM3   -> /dev/null\n"), std::string::npos) << out;
  EXPECT_NE(table.find("COM6: ~/.qm900/com6 is not a symbolic link of yours; not used"), std::string::npos)
      << out;
  for (const char* listed : {"COM10", "COM8", "COM4", "COM0", "COM5"}) {
    EXPECT_EQ(table.find(listed), std::string::npos) << listed << " in\n" << out;
  }
}

// A running emulator's link, the link a killed one left, and what `ports
// link` will and will not replace.
TEST(CliPorts, LiveAndStaleEmulatorLinksAndWhatLinkReplaces) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  const std::string cli = QM900_CLI_PATH;
  auto run = [&](const std::string& args, std::string* out) {
    out->clear();
    return e2e::RunCommand(cli + " " + args, out);
  };
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "9"})) << sim.output;
  const std::string pid = std::to_string(sim.pid());
  std::string out;
  ASSERT_EQ(run("ports", &out), 0) << out;
  EXPECT_NE(out.find("(qm900-sim, pid " + pid + ")"), std::string::npos) << out;
  // Not even --force takes a running emulator's number.
  EXPECT_EQ(run("ports link 9 /dev/null --force", &out), 1) << out;
  EXPECT_NE(out.find("served by a running qm900-sim (pid " + pid + ")"), std::string::npos) << out;

  sim.Kill(SIGKILL);  // nothing cleans up
  ASSERT_EQ(run("ports", &out), 0) << out;
  EXPECT_NE(out.find("left by qm900-sim pid " + pid + ", which is gone; not used"), std::string::npos) << out;
  // Opening it says the same, and how to clear it.
  EXPECT_EQ(run("--com 9 info", &out), 1) << out;
  EXPECT_NE(out.find("cannot open COM9"), std::string::npos) << out;
  EXPECT_NE(out.find("qm900 ports unlink 9"), std::string::npos) << out;

  EXPECT_EQ(run("ports link 9 /dev/null", &out), 1) << out;
  EXPECT_NE(out.find("give --force to replace it"), std::string::npos) << out;
  EXPECT_EQ(run("ports link 9 /dev/null --force", &out), 0) << out;
  EXPECT_EQ(out, "COM9 -> /dev/null\n");

  // Only a character device is a port.
  const std::string file = home + "/not-a-port";
  std::ofstream(file) << "x\n";
  for (const std::string& target : {file, home}) {
    EXPECT_EQ(run("ports link 4 " + target, &out), 1) << out;
    EXPECT_NE(out.find("is not a character device"), std::string::npos) << out;
  }
  EXPECT_EQ(run("ports unlink 9", &out), 0) << out;
  EXPECT_EQ(run("ports unlink 9", &out), 1) << out;
  EXPECT_NE(out.find("COM9 is not in the table"), std::string::npos) << out;
}

// A ~/.qm900 others may write into is refused; the tool says why and how to
// fix it, when opening and in `ports`.
TEST(CliPorts, ARefusedDirectoryIsExplainedWithItsFix) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "7", "--hid"})) << sim.output;
  ASSERT_EQ(chmod((home + "/.qm900").c_str(), 0777), 0);
  const std::string cli = QM900_CLI_PATH;
  for (const char* args : {" --com 7 info", " --hid info", " ports"}) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(e2e::RunCommand(cli + args, &out), std::string(args) == " ports" ? 0 : 1) << out;
    EXPECT_NE(out.find("writable by group or others (mode 0777); fix with: chmod 700 ~/.qm900"),
              std::string::npos)
        << out;
  }
  ASSERT_EQ(chmod((home + "/.qm900").c_str(), 0700), 0);
  std::string out;
  EXPECT_EQ(e2e::RunCommand(cli + " --com 7 info", &out), 0) << out;
}

// ---- --device ---------------------------------------------------------------------

std::string ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Seconds between a "time" value and now; the value must be ISO 8601 UTC
// with milliseconds.
double SecondsFromNow(const std::string& iso) {
  std::tm tm{};
  int ms = -1;
  char z = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &z) != 8 ||
      z != 'Z' || iso.size() != 24) {
    return 1e9;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::difftime(timegm(&tm), std::time(nullptr));
}

// JSON lines whose "reader" is `uri`: their "level" and "time" values.
struct Sighting {
  std::string level, time;
};
std::vector<Sighting> SightingsOf(const std::string& out, const std::string& uri) {
  std::vector<Sighting> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"reader\":\"" + uri + "\"}") == std::string::npos) continue;
    const size_t level = line.find("\"level\":"), time = line.find("\"time\":\"");
    if (level == std::string::npos || time == std::string::npos) continue;
    found.push_back({line.substr(level + 8, line.find(',', level) - level - 8), line.substr(time + 8, 24)});
  }
  return found;
}

// Two readers at once, each named by its device: the emulator's pty by path
// and its HID socket. The time is UTC whatever the local zone.
TEST(CliDevice, SerialAndHidReadersByPathAtOnce) {
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "3", "--hid", "door", "--tags", "2", "--seed", "5"})) << sim.output;
  const std::string pty = ReadLink(home + "/.qm900/com3");
  ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
  const std::string serial = "serial:" + pty + "?baud=19200";
  const std::string hid = "hid:" + home + "/.qm900/hid/0471_124a_door.sock";
  setenv("TZ", "JST-9", 1);  // a zone nine hours off UTC, without tzdata
  Cli a({"--device", serial, "inventory", "--json", "--rounds", "20"});
  Cli b({"inventory", "--json", "--rounds", "20", "--device", hid});  // after the command too
  unsetenv("TZ");
  EXPECT_EQ(a.Wait(20000), 0) << a.err();
  EXPECT_EQ(b.Wait(20000), 0) << b.err();
  const std::vector<Sighting> from_serial = SightingsOf(a.out(), serial);
  const std::vector<Sighting> from_hid = SightingsOf(b.out(), hid);
  EXPECT_EQ(from_serial.size(), 40u) << a.out();  // both tags every round
  ASSERT_FALSE(from_hid.empty()) << b.out();
  for (const Sighting& s : from_serial) {
    EXPECT_EQ(s.level, "null");
    EXPECT_LT(std::fabs(SecondsFromNow(s.time)), 120.0) << s.time;
  }
  for (const Sighting& s : from_hid) {
    EXPECT_NE(s.level.find_first_of("0123456789"), std::string::npos) << s.level;
    EXPECT_LT(std::fabs(SecondsFromNow(s.time)), 120.0) << s.time;
  }
  // What `ports` lists, --device takes.
  std::string out;
  ASSERT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " ports", &out), 0) << out;
  EXPECT_NE(out.find("  " + hid + " "), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " info --device " + hid, &out), 0) << out;
  EXPECT_NE(out.find("model:      USB HID"), std::string::npos) << out;
}

// A failure names who failed: the reader refusing (its own code, shown as
// it came) or the library (no answer, a spoilt answer), never one dressed as
// the other; a refused power names the range.
TEST(CliMessages, SayWhetherTheReaderRefusedOrTheLibraryFailed) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "3", "--hid", "--tags", "1"})) << sim.output;
  e2e::SimProcess silent;
  ASSERT_TRUE(silent.Start({"--com", "4", "--fault", "drop"})) << silent.output;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
    std::string never;
  };
  const std::string by_reader = "the reader's own code";
  const Case cases[] = {
      {{"--com", "3", "set-power", "31"},
       {"setting the power failed: the reader refused with status 0xFD, " + by_reader,
        "0..30 on a serial reader"},
       "library error"},
      {{"--hid", "set-power", "99"},
       {"status 0xFD, " + by_reader, "1200..2000 on the HID reader"},
       "library error"},
      {{"--hid", "read", "0011", "1", "0", "2"},
       {"RF module refused with error code 0x09, " + by_reader},
       "library error"},
      {{"--com", "3", "read", "0011", "1", "0", "2"},
       {"the reader refused with status 0xFB, " + by_reader},
       "library error"},
      {{"--com", "4", "set-power", "10"},
       {"setting the power failed: no answer from the reader within the time-out (library error -8)"},
       "refused"},
  };
  for (const Case& c : cases) {
    Cli run(c.args);
    EXPECT_EQ(run.Wait(10000), 1) << c.args[2] << ": " << run.err();
    for (const std::string& text : c.said) EXPECT_NE(run.err().find(text), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find(c.never), std::string::npos) << run.err();
  }
}

// A time-out before anything came from the reader points at the probe: a
// wrong rate or address is the usual cause. Once the reader has answered,
// a time-out is no longer about them.
TEST(CliMessages, ATimeOutBeforeAnyAnswerPointsAtTheProbe) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  e2e::SimProcess strict, flaky;
  ASSERT_TRUE(strict.Start({"--com", "35", "--baud", "57600", "--tags", "1"})) << strict.output;
  ASSERT_TRUE(flaky.Start({"--com", "36", "--fault", "drop", "--fault-every", "2"})) << flaky.output;
  const std::string probe = "'qm900 doctor --probe' finds the rate and address a reader answers on";
  const struct {
    std::vector<std::string> args;
    bool hint;
  } cases[] = {
      {{"--com", "35", "info"}, true},                                            // 19200, the reader 57600
      {{"--com", "35", "--baud", "57600", "--address", "9", "inventory"}, true},  // no reader 9 on the line
      {{"--com", "36", "info"}, false},  // the version answered; the reader ID's answer is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    Cli run(c.args);
    EXPECT_EQ(run.Wait(10000), 1) << run.err();
    EXPECT_NE(run.err().find("no answer from the reader within the time-out (library error -8)"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().find(probe) != std::string::npos, c.hint) << run.err();
  }
}

// A port another program holds names it, from /proc: the pid and the
// program of the qm900 that holds its lock (not the emulator, which keeps
// the pty open too).
TEST(CliMessages, ABusyPortNamesWhoHoldsIt) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "37", "--tags", "1"})) << sim.output;
  Cli holder({"--com", "37", "inventory", "--watch"});
  ASSERT_TRUE(holder.WaitFor(0, "E200", 8000)) << holder.err();
  Cli second({"--com", "37", "info"});
  EXPECT_EQ(second.Wait(10000), 1) << second.err();
  EXPECT_NE(second.err().find("the device is held by another program"), std::string::npos) << second.err();
#ifdef QM900_EMULATOR_PATH
  // A cross build's qm900 runs inside qemu-user: /proc names the emulator.
  const std::string program = QM900_EMULATOR_PATH;
#else
  const std::string program = QM900_CLI_PATH;
#endif
  EXPECT_NE(
      second.err().find(" is held by pid " + std::to_string(holder.pid()) + " (" + program + "); stop it"),
      std::string::npos)
      << second.err();
  EXPECT_EQ(second.err().find("pid " + std::to_string(sim.pid())), std::string::npos) << second.err();
}

// A port this user may not open names the group to join and the usermod
// line (as the user nobody, on a pty given to root:dialout 0660).
TEST(CliMessages, PermissionDeniedNamesTheGroupToJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a device to another user and running as nobody needs root";
  const group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout";
  const std::string home = e2e::UseTempHome();
  ASSERT_FALSE(home.empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "38"})) << sim.output;
  const std::string pty = ReadLink(home + "/.qm900/com38");
  ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
  ASSERT_EQ(chown(pty.c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(pty.c_str(), 0660), 0);
  std::string out;
  EXPECT_EQ(e2e::RunCommand("setpriv --reuid=nobody --regid=nogroup --clear-groups -- " +
                                std::string(QM900_CLI_PATH) + " --device serial:" + pty + " info",
                            &out),
            1)
      << out;
  EXPECT_NE(
      out.find("you may not open " + pty +
               " (owner root, group dialout, mode 0660): you are not in group "
               "dialout\nqm900: fix: sudo usermod -aG dialout nobody\nqm900:      then log out and in again"),
      std::string::npos)
      << out;
}

// qm900-sim reads its numbers the same way, and a version only as MAJOR.MINOR.
TEST(SimArguments, VersionIsMajorDotMinorAndNumbersAreDecimal) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  for (const char* bad :
       {"1.5x", "1", "1.5.6", "256.0", "1.256", "-1.5", "1.-5", "+1.5", ".5", "1.", "0x1.5", " 1.5"}) {
    SCOPED_TRACE(bad);
    e2e::SimProcess sim;
    EXPECT_FALSE(sim.Start({"--com", "3", "--version", bad}));
    EXPECT_NE(sim.output.find("is not MAJOR.MINOR"), std::string::npos) << sim.output;
  }
  for (const char* bad : {"--com=3", "--com 0", "--com -3", "--power 0x"}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_EQ(e2e::RunCommand(std::string(QM900_SIM_PATH) + " " + bad, &out), 2) << out;
  }
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "010", "--version", "255.0"})) << sim.output;
  std::string out;
  EXPECT_EQ(e2e::RunCommand(std::string(QM900_CLI_PATH) + " --com 10 info", &out), 0) << out;
  EXPECT_NE(out.find("version:    255.0"), std::string::npos) << out;
}

// ---- inventory --watch while the reader goes away ----------------------------------

struct Model {
  const char* name;
  std::vector<std::string> sim;  // the emulator's arguments
  std::vector<std::string> cli;  // the tool's arguments before the command
};

class WatchOutage : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override { ASSERT_FALSE(e2e::UseTempHome().empty()); }

  std::vector<std::string> Args(const std::vector<std::string>& command) const {
    std::vector<std::string> args = GetParam().cli;
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
};

// Fraction of a core the tool used over `seconds` of the reader's absence.
double CoreShare(Cli& cli, double seconds) {
  const double before = cli.CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (cli.CpuSeconds() - before) / wall;
}

TEST_P(WatchOutage, BacksOffSaysSoAndGivesUp) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start(GetParam().sim)) << sim.output;
  Cli cli(Args({"inventory", "--watch", "--give-up", "3"}));
  ASSERT_TRUE(cli.WaitFor(0, "E200", 8000)) << cli.out() << cli.err();
  sim.Stop();
  const auto gone = Clock::now();
  ASSERT_TRUE(cli.WaitFor(1, "the reader stopped answering", 8000)) << cli.err();
  EXPECT_NE(cli.err().find("giving up after 3 s"), std::string::npos) << cli.err();
  // Silent rounds back off: today's figure is far below 1% of a core; a
  // loop without pause takes all of one.
  const double share = CoreShare(cli, 1.5);
  EXPECT_LT(share, 0.1) << "CPU share while the reader is absent";
  const int status = cli.Wait(10000);
  const double silence = std::chrono::duration<double>(Clock::now() - gone).count();
  EXPECT_EQ(status, 1) << cli.err();
  EXPECT_NE(cli.err().find("no answer from the reader for 3 s; giving up"), std::string::npos) << cli.err();
  EXPECT_GE(silence, 2.0);  // not before its time (counted from the last answer)
  // One line says the reader went away, however many rounds went unanswered.
  size_t lines = 0;
  for (size_t at = 0; (at = cli.err().find("stopped answering", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << cli.err();
  // The summary still comes, with the failed rounds counted.
  EXPECT_NE(cli.out().find("failed)"), std::string::npos) << cli.out();
}

TEST_P(WatchOutage, ReconnectsAndResumesWhenTheReaderReturns) {
  auto sim = std::make_unique<e2e::SimProcess>();
  ASSERT_TRUE(sim->Start(GetParam().sim)) << sim->output;
  // No hold: the outage is no reason to keep the tags.
  Cli cli(Args({"inventory", "--watch", "--reconnect", "--json", "--offline-hold", "0"}));
  ASSERT_TRUE(cli.WaitFor(0, "\"epc\":\"E200", 8000)) << cli.out() << cli.err();
  sim.reset();  // stops it: its port or socket goes away
  ASSERT_TRUE(cli.WaitFor(1, "the reader stopped answering; reopening", 8000)) << cli.err();
  const double share = CoreShare(cli, 2.0);
  EXPECT_LT(share, 0.1) << "CPU share while the reader is absent";
  EXPECT_EQ(cli.err().find("giving up"), std::string::npos) << cli.err();
  // The tags depart by the clock (3 s after their last read); then their
  // return is an arrival, which shows the rounds resumed.
  const std::string arrive = "\"event\":\"arrive\"", depart = "\"event\":\"depart\"";
  size_t at = 0;
  for (size_t from = 0; (from = cli.out().find(arrive, from)) != std::string::npos; ++from) {
    ASSERT_TRUE(cli.WaitFor(0, depart, 5000, at)) << cli.out();
    at = cli.out().find(depart, at) + 1;
  }

  sim = std::make_unique<e2e::SimProcess>();
  ASSERT_TRUE(sim->Start(GetParam().sim)) << sim->output;
  // The back-off is capped at 1 s: the watch finds the reader again soon.
  ASSERT_TRUE(cli.WaitFor(1, "the reader answers again; watch resumed", 5000)) << cli.err();
  const size_t offline = cli.out().find("\"event\":\"reader-offline\"");
  ASSERT_NE(offline, std::string::npos) << cli.out();
  ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"reader-online\"", 5000, offline)) << cli.out();
  const size_t resumed = cli.out().find("\"event\":\"reader-online\"", offline);
  ASSERT_TRUE(cli.WaitFor(0, "\"event\":\"arrive\",\"epc\":\"E200", 5000, resumed)) << cli.out();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(5000), 0) << cli.err();
  // The last line is the summary, after the sightings of both connections.
  const std::string last = cli.out().substr(cli.out().rfind('{'));
  EXPECT_EQ(last.rfind("{\"rounds\":", 0), 0u) << cli.out();
  EXPECT_NE(last.find("\"unique\":2"), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(
    BothModels, WatchOutage,
    ::testing::Values(Model{"Serial", {"--com", "61", "--tags", "2", "--seed", "5"}, {"--com", "61"}},
                      Model{"Hid", {"--hid", "watch", "--tags", "2", "--seed", "5"}, {"--hid"}}),
    [](const ::testing::TestParamInfo<Model>& info) { return info.param.name; });

}  // namespace
