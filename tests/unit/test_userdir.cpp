// ~/.qm900 rules (userdir/): the home-directory rule, the verdict on
// each directory, what a COM number opens, the COM table with its emulator
// records, and virtual HID sockets. Real files under a private HOME; the
// attacks by another user are in tests/e2e/test_trust_e2e.cpp (they need
// root to stage).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "userdir/hid_dir.h"
#include "userdir/links.h"
#include "platform/serial.h"

namespace {

namespace p = qm900::platform;

// A private HOME for one test, removed afterwards.
class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    char tmpl[] = "/tmp/qm900-userdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
    top = home + "/.qm900";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  void MakeTop(mode_t mode = 0700) {
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(chmod(top.c_str(), mode), 0);
  }
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (top + "/" + name).c_str()), 0);
  }

  std::string home, top;

 private:
  bool had_home_ = false;
  std::string old_home_;
};

// A pseudo-terminal of this process: a real terminal to point links at.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string path;
};

TEST(HomeDir, EnvironmentWhenAbsoluteElseThePasswordDatabase) {
  const char* saved = getenv("HOME");
  const std::string old = saved != nullptr ? saved : "";
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  std::string db = pw->pw_dir;
  while (db.size() > 1 && db.back() == '/') db.pop_back();
  struct Case {
    const char* home;  // nullptr: unset
    std::string dir, qm900;
  } cases[] = {
      {"/srv/u", "/srv/u", "/srv/u/.qm900"},
      {"/srv/u//", "/srv/u", "/srv/u/.qm900"},
      {"/", "/", "/.qm900"},
      {nullptr, db, db == "/" ? "/.qm900" : db + "/.qm900"},
      {"", db, db == "/" ? "/.qm900" : db + "/.qm900"},
      {"relative/home", db, db == "/" ? "/.qm900" : db + "/.qm900"},
  };
  for (const Case& c : cases) {
    if (c.home != nullptr) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EQ(p::HomeDir(), c.dir) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(p::Qm900Dir(), c.qm900) << (c.home ? c.home : "(unset)");
  }
  if (saved != nullptr) {
    setenv("HOME", old.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

using DirVerdict = PrivateHome;

TEST_F(DirVerdict, OnlyARealPrivateDirectoryOfOursIsUsed) {
  const std::string elsewhere = home + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    p::DirProblem expected;
    const char* fix;  // in the explanation
  } cases[] = {
      {"missing", [] {}, p::DirProblem::kMissing, "does not exist"},
      {"0700", [&] { MakeTop(0700); }, p::DirProblem::kNone, ""},
      {"0755", [&] { MakeTop(0755); }, p::DirProblem::kNone, ""},
      {"world-writable", [&] { MakeTop(0777); }, p::DirProblem::kWritableByOthers,
       "writable by group or others (mode 0777); fix with: chmod 700 ~/.qm900"},
      {"group-writable", [&] { MakeTop(0770); }, p::DirProblem::kWritableByOthers, "chmod 700 ~/.qm900"},
      {"sticky world-writable", [&] { MakeTop(01777); }, p::DirProblem::kWritableByOthers, "chmod 700"},
      {"symlink to a good directory", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), top.c_str()), 0); },
       p::DirProblem::kSymlink, "is a symbolic link"},
      {"regular file", [&] { close(open(top.c_str(), O_CREAT | O_WRONLY, 0600)); },
       p::DirProblem::kNotDirectory, "is not a directory"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    c.make();
    p::DirCheck why;
    const int fd = p::OpenQm900Dir(false, &why);
    EXPECT_EQ(why.problem, c.expected) << c.what;
    EXPECT_EQ(fd >= 0, c.expected == p::DirProblem::kNone) << c.what;
    if (fd >= 0) close(fd);
    if (!why.ok()) {
      EXPECT_NE(why.Explain().find(c.fix), std::string::npos) << c.what << ": " << why.Explain();
    }
  }
}

TEST_F(DirVerdict, CreateMakesBothLevelsPrivateAndHidFollowsTheSameRules) {
  umask(022);
  p::DirCheck why;
  int fd = p::OpenVirtualHidDir(true, &why);
  ASSERT_GE(fd, 0) << why.Explain();
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(top.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((top + "/hid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(chmod((top + "/hid").c_str(), 0777), 0);
  EXPECT_LT(p::OpenVirtualHidDir(true, &why), 0);
  EXPECT_NE(why.Explain().find("chmod 700 ~/.qm900/hid"), std::string::npos) << why.Explain();

  // hid/ fine, but ~/.qm900 above it is not: refused too.
  ASSERT_EQ(chmod((top + "/hid").c_str(), 0700), 0);
  ASSERT_EQ(chmod(top.c_str(), 0777), 0);
  EXPECT_LT(p::OpenVirtualHidDir(false, &why), 0);
  EXPECT_EQ(why.problem, p::DirProblem::kWritableByOthers);
  EXPECT_NE(why.Explain().find("chmod 700 ~/.qm900"), std::string::npos) << why.Explain();
}

TEST_F(DirVerdict, AnotherUsersDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give ~/.qm900 to another user (chown)";
  MakeTop(0700);
  ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
  p::DirCheck why;
  EXPECT_LT(p::OpenQm900Dir(true, &why), 0);
  EXPECT_EQ(why.problem, p::DirProblem::kWrongOwner);
  EXPECT_EQ(why.owner, 65534u);
  EXPECT_NE(why.Explain().find("not to you"), std::string::npos) << why.Explain();
}

// What QM_ComInitial(n) would open, and why not.
using ComOpen = PrivateHome;

TEST_F(ComOpen, OnlyOurOwnLinkToATerminalIsOpened) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  const std::string file = home + "/plain", fifo = home + "/fifo";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  MakeTop(0700);
  struct Case {
    const char* what;
    std::function<void()> make;  // makes com1
    p::PortProblem expected;
  } cases[] = {
      {"link to our pty", [&] { Link("com1", pty.path); }, p::PortProblem::kNone},
      {"link to /dev/null", [&] { Link("com1", "/dev/null"); }, p::PortProblem::kNotTerminal},
      {"link to a regular file", [&] { Link("com1", file); }, p::PortProblem::kNotTerminal},
      // Opening a FIFO would block (no writer) or wake its reader: never opened.
      {"link to a FIFO", [&] { Link("com1", fifo); }, p::PortProblem::kNotTerminal},
      {"link to nothing", [&] { Link("com1", home + "/gone"); }, p::PortProblem::kNoDevice},
      {"com1 is a regular file", [&] { close(open((top + "/com1").c_str(), O_CREAT | O_WRONLY, 0600)); },
       p::PortProblem::kUntrusted},
      {"com1 is a directory", [&] { ASSERT_EQ(mkdir((top + "/com1").c_str(), 0700), 0); },
       p::PortProblem::kUntrusted},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove_all(top + "/com1", ignored);
    c.make();
    p::PortError why;
    const int fd = p::OpenComDevice(1, &why);
    EXPECT_EQ(why.problem, c.expected) << c.what << ": " << why.Explain();
    EXPECT_EQ(fd >= 0, c.expected == p::PortProblem::kNone) << c.what;
    if (fd >= 0) {
      EXPECT_TRUE(isatty(fd));
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      close(fd);
    }
    // The library's opener agrees.
    EXPECT_EQ(p::OpenSystemSerial(p::SerialTarget::Com(1), 19200) != nullptr,
              c.expected == p::PortProblem::kNone)
        << c.what;
  }
}

TEST_F(ComOpen, AnUntrustedTableRefusesEveryNumberWithoutFallingBack) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  MakeTop(0777);
  Link("com1", pty.path);
  p::PortError why;
  EXPECT_LT(p::OpenComDevice(1, &why), 0);
  EXPECT_EQ(why.problem, p::PortProblem::kUntrusted);
  EXPECT_EQ(why.dir.problem, p::DirProblem::kWritableByOthers);
  EXPECT_NE(why.Explain().find("chmod 700 ~/.qm900"), std::string::npos) << why.Explain();
  // No link for COM 2: still refused, not /dev/ttyS1 (the table may have
  // been emptied on purpose).
  EXPECT_LT(p::OpenComDevice(2, &why), 0);
  EXPECT_EQ(why.problem, p::PortProblem::kUntrusted);
  EXPECT_EQ(p::SerialPortPath(1), "");
  EXPECT_EQ(p::OpenSystemSerial(p::SerialTarget::Com(1), 19200), nullptr);
}

// A link may name a reader on the network: the network transport takes its
// URI (ComNetworkUri) under the same trust as a device link, and the device
// open never follows it as a path. qm900 ports link stores it as given.
TEST_F(ComOpen, ANetworkLinkIsTakenOnlyUnderTheTableRules) {
  MakeTop(0700);
  std::string error;
  ASSERT_TRUE(p::LinkComPort(3, "rfc2217://10.0.0.7:4001?baud=57600", false, &error)) << error;
  EXPECT_EQ(p::DescribeComPort(3).state, p::ComState::kNetworkLink);
  EXPECT_NE(p::DescribeComPort(3).Explain().find("a reader on the network"), std::string::npos);
  EXPECT_EQ(p::ComNetworkUri(3), "rfc2217://10.0.0.7:4001?baud=57600");
  p::PortError why;
  EXPECT_LT(p::OpenComDevice(3, &why), 0);
  EXPECT_EQ(why.problem, p::PortProblem::kNoDevice);
  Link("com4", "/dev/null");
  EXPECT_EQ(p::ComNetworkUri(4), "");  // a device link names no network reader
  EXPECT_EQ(p::ComNetworkUri(5), "");  // no link at all
  // A ~/.qm900 others may write into: the URI is not taken either.
  ASSERT_EQ(chmod(top.c_str(), 0777), 0);
  EXPECT_EQ(p::ComNetworkUri(3), "");
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(top.c_str(), 0700), 0);
    ASSERT_EQ(lchown((top + "/com3").c_str(), 65534, 65534), 0);  // another user's link
    EXPECT_EQ(p::ComNetworkUri(3), "");
  }
}

TEST_F(ComOpen, WithoutALinkTheNumberNamesTheOnboardPort) {
  p::PortError why;
  EXPECT_LT(p::OpenComDevice(0, &why), 0);
  EXPECT_EQ(why.problem, p::PortProblem::kBadNumber);
  EXPECT_LT(p::OpenComDevice(250, &why), 0);  // /dev/ttyS249: no such device here
  EXPECT_EQ(why.path, "/dev/ttyS249");
  EXPECT_EQ(p::SerialPortPath(250), "/dev/ttyS249");
  MakeTop(0700);
  EXPECT_EQ(p::SerialPortPath(250), "/dev/ttyS249");
}

// The COM table: the user's links, emulator records, live and stale.
using ComTable = PrivateHome;

TEST_F(ComTable, LiveEmulatorHoldsItsNumberAgainstEveryoneAndCleansUp) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  std::string error;
  auto claim = p::ComClaim::Claim(9, &error);
  ASSERT_TRUE(claim) << error;
  struct stat st {};
  ASSERT_EQ(stat(top.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // made private by the claim
  ASSERT_TRUE(claim->Publish(pty.path, &error)) << error;

  p::ComPortInfo info = p::DescribeComPort(9);
  EXPECT_EQ(info.state, p::ComState::kLiveEmulator);
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.target, pty.path);
  EXPECT_NE(info.Explain().find("pid " + std::to_string(getpid())), std::string::npos) << info.Explain();
  int fd = p::OpenComDevice(9, nullptr);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  const std::string pid = std::to_string(getpid());
  EXPECT_FALSE(p::ComClaim::Claim(9, &error));
  EXPECT_NE(error.find("pid " + pid), std::string::npos) << error;
  EXPECT_FALSE(p::LinkComPort(9, "/dev/null", true, &error));
  EXPECT_NE(error.find("pid " + pid), std::string::npos) << error;
  EXPECT_FALSE(p::UnlinkComPort(9, &error));
  EXPECT_NE(error.find("pid " + pid), std::string::npos) << error;
  EXPECT_EQ(p::DescribeComPort(9).target, pty.path);  // nothing changed it

  // Unplugged: the link goes, the number stays held.
  claim->Withdraw();
  info = p::DescribeComPort(9);
  EXPECT_EQ(info.state, p::ComState::kNone);
  EXPECT_EQ(info.pid, getpid());
  EXPECT_FALSE(p::ComClaim::Claim(9, &error));
  ASSERT_TRUE(claim->Publish(pty.path, &error)) << error;

  claim.reset();
  EXPECT_NE(access((top + "/com9").c_str(), F_OK), 0);
  EXPECT_NE(access((top + "/com9.lock").c_str(), F_OK), 0);
  EXPECT_EQ(p::DescribeComPort(9).state, p::ComState::kNone);
}

TEST_F(ComTable, ExitRemovesOnlyALinkThatIsStillItsOwn) {
  Pty pty;
  std::string error;
  auto claim = p::ComClaim::Claim(4, &error);
  ASSERT_TRUE(claim) << error;
  ASSERT_TRUE(claim->Publish(pty.path, &error)) << error;
  // Replaced behind the emulator's back (not through LinkComPort, which
  // would refuse).
  ASSERT_EQ(unlink((top + "/com4").c_str()), 0);
  Link("com4", "/dev/null");
  claim.reset();
  char target[64] = {};
  ASSERT_GT(readlink((top + "/com4").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_EQ(p::DescribeComPort(4).state, p::ComState::kDeviceLink);
}

TEST_F(ComTable, AKilledEmulatorsLinkIsStaleRefusedAndReplacedByTheNext) {
  Pty pty;  // stands for a pty that has since gone to somebody else
  ASSERT_FALSE(pty.path.empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string e;
    auto claim = p::ComClaim::Claim(3, &e);
    if (!claim || !claim->Publish(pty.path, &e)) _exit(1);
    (void)raise(SIGKILL);  // no destructor runs: the link and record stay
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the emulator stand-in failed, status " << status;

  p::ComPortInfo info = p::DescribeComPort(3);
  EXPECT_EQ(info.state, p::ComState::kStaleEmulator);
  EXPECT_EQ(info.pid, child);
  EXPECT_NE(info.Explain().find("gone"), std::string::npos) << info.Explain();
  // The pty is ours and a terminal, and still not opened through the link.
  p::PortError why;
  EXPECT_LT(p::OpenComDevice(3, &why), 0);
  EXPECT_EQ(why.problem, p::PortProblem::kStaleLink);
  EXPECT_EQ(p::SerialPortPath(3), "");

  std::string error;
  EXPECT_FALSE(p::LinkComPort(3, "/dev/null", false, &error));
  EXPECT_NE(error.find("--force"), std::string::npos) << error;

  // The next emulator takes the number over.
  Pty fresh;
  auto claim = p::ComClaim::Claim(3, &error);
  ASSERT_TRUE(claim) << error;
  ASSERT_TRUE(claim->Publish(fresh.path, &error)) << error;
  info = p::DescribeComPort(3);
  EXPECT_EQ(info.state, p::ComState::kLiveEmulator);
  EXPECT_EQ(info.target, fresh.path);
}

TEST_F(ComTable, UserLinksAreMadeOnlyToDevicesAndNeverClobbered) {
  std::string error;
  const std::string file = home + "/plain";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));

  EXPECT_FALSE(p::LinkComPort(5, file, false, &error));
  EXPECT_NE(error.find("not a character device"), std::string::npos) << error;
  EXPECT_FALSE(p::LinkComPort(5, home + "/gone", false, &error));
  EXPECT_FALSE(p::LinkComPort(5, "/tmp", false, &error));
  EXPECT_FALSE(p::LinkComPort(0, "/dev/null", false, &error));
  EXPECT_FALSE(p::LinkComPort(256, "/dev/null", false, &error));

  ASSERT_TRUE(p::LinkComPort(5, "/dev/null", false, &error)) << error;
  p::ComPortInfo info = p::DescribeComPort(5);
  EXPECT_EQ(info.state, p::ComState::kDeviceLink);
  EXPECT_EQ(info.target, "/dev/null");
  EXPECT_EQ(info.Explain(), "COM5 -> /dev/null");

  EXPECT_FALSE(p::LinkComPort(5, "/dev/zero", false, &error));
  EXPECT_NE(error.find("already names /dev/null"), std::string::npos) << error;
  // An emulator does not take a number the user linked.
  EXPECT_FALSE(p::ComClaim::Claim(5, &error));
  EXPECT_NE(error.find("your link to /dev/null"), std::string::npos) << error;
  ASSERT_TRUE(p::LinkComPort(5, "/dev/zero", true, &error)) << error;
  EXPECT_EQ(p::DescribeComPort(5).target, "/dev/zero");

  // A relative device is stored absolute (from the working directory).
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir("/dev"), 0);
  EXPECT_TRUE(p::LinkComPort(6, "null", false, &error)) << error;
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(p::DescribeComPort(6).target, "/dev/null");

  // Not a link: never replaced or removed, force or not.
  close(open((top + "/com7").c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_FALSE(p::LinkComPort(7, "/dev/null", true, &error));
  EXPECT_NE(error.find("not a link"), std::string::npos) << error;
  EXPECT_FALSE(p::UnlinkComPort(7, &error));
  EXPECT_EQ(p::DescribeComPort(7).state, p::ComState::kUntrustedLink);

  std::vector<int> numbers;
  p::DirCheck dir;
  for (const p::ComPortInfo& i : p::ListComPorts(&dir)) numbers.push_back(i.number);
  EXPECT_TRUE(dir.ok());
  EXPECT_EQ(numbers, (std::vector<int>{5, 6, 7}));  // com*.lock and the like are no entries

  EXPECT_TRUE(p::UnlinkComPort(5, &error)) << error;
  EXPECT_FALSE(p::UnlinkComPort(5, &error));
  EXPECT_NE(error.find("not in the table"), std::string::npos) << error;

  // A table that cannot be trusted is neither read nor changed.
  ASSERT_EQ(chmod(top.c_str(), 0777), 0);
  EXPECT_FALSE(p::LinkComPort(8, "/dev/null", false, &error));
  EXPECT_NE(error.find("chmod 700 ~/.qm900"), std::string::npos) << error;
  EXPECT_TRUE(p::ListComPorts(&dir).empty());
  EXPECT_EQ(dir.problem, p::DirProblem::kWritableByOthers);
  EXPECT_EQ(p::DescribeComPort(6).state, p::ComState::kUntrustedDir);
}

// COM n's entry is com<n>, n in decimal without leading zeros: the only
// names the table makes are the only names it reads back as numbers.
TEST(ComName, OnlyTheSpellingTheTableMakesNamesANumber) {
  struct Case {
    const char* name;
    int n;  // 0: names no COM number
  } cases[] = {
      {"com1", 1},
      {"com10", 10},
      {"com255", 255},
      {"com256", 256},
      {"com2147483647", 2147483647},
      {"com2147483648", 0},
      {"com99999999999999999999", 0},
      {"com0", 0},
      {"com01", 0},
      {"com007", 0},
      {"com", 0},
      {"COM1", 0},
      {"Com1", 0},
      {"com1.lock", 0},
      {"com1.new.42", 0},
      {"com+1", 0},
      {"com-1", 0},
      {"com 1", 0},
      {"com1 ", 0},
      {"com1x", 0},
      {"xcom1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(p::ComNumberOfLinkName(c.name), c.n) << c.name;
  for (int n = 1; n <= 1000; ++n) ASSERT_EQ(p::ComNumberOfLinkName(p::ComLinkName(n)), n) << n;
  EXPECT_EQ(p::ComLinkName(0), "");
}

TEST_F(ComTable, EntriesSpelledOtherwiseOrBeyondTheTableAreNotListed) {
  MakeTop(0700);
  for (const char* name : {"com2", "com255", "com02", "com0", "com256", "COM3", "com4.new.1"}) {
    Link(name, "/dev/null");
  }
  std::vector<int> numbers;
  p::DirCheck dir;
  for (const p::ComPortInfo& i : p::ListComPorts(&dir)) numbers.push_back(i.number);
  EXPECT_EQ(numbers, (std::vector<int>{2, 255}));
  // com02 is not COM 2's entry, nor COM 3's "COM3": both are absent.
  ASSERT_EQ(unlink((top + "/com2").c_str()), 0);
  EXPECT_EQ(p::DescribeComPort(2).state, p::ComState::kNone);
  EXPECT_EQ(p::DescribeComPort(3).state, p::ComState::kNone);
}

// Virtual HID sockets through the library's HID system.
using VirtualHid = PrivateHome;

TEST_F(VirtualHid, SocketsAreFoundOnlyInATrustedDirectoryAndOnlyOurs) {
  p::DirCheck why;
  const int dir = p::OpenVirtualHidDir(true, &why);
  ASSERT_GE(dir, 0) << why.Explain();
  const std::string hid = top + "/hid";
  const std::string& dir_path = hid;
  sockaddr_un addr{};
  ASSERT_TRUE(p::SocketAddressAt(dir, "0471_124a_r.sock", dir_path, &addr));
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // A file posing as a device.
  close(open((hid + "/0471_124a_fake.sock").c_str(), O_CREAT | O_WRONLY, 0600));

  auto system = p::SystemHid();
  auto list = system->Enumerate();
  std::vector<std::string> paths;
  for (const auto& i : list) {
    if (i.path.find("virtual:") == 0) paths.push_back(i.path);
  }
  ASSERT_EQ(paths, std::vector<std::string>{"virtual:" + hid + "/0471_124a_r.sock"});
  EXPECT_NE(system->OpenIo(paths[0]), nullptr);
  EXPECT_EQ(p::ConnectOwnSocketAt(dir, "0471_124a_fake.sock", dir_path), -1);
  // A path outside ~/.qm900/hid is no virtual device, whatever it names.
  EXPECT_EQ(system->OpenIo("virtual:" + home + "/0471_124a_r.sock"), nullptr);
  EXPECT_EQ(system->OpenIo("virtual:" + hid + "/../hid/0471_124a_r.sock"), nullptr);

  ASSERT_EQ(chmod(hid.c_str(), 0777), 0);
  EXPECT_EQ(system->OpenIo(paths[0]), nullptr);
  EXPECT_EQ(system->OpenAttributes(paths[0]), nullptr);
  list = system->Enumerate();
  for (const auto& i : list) EXPECT_NE(i.path.find("virtual:"), 0u) << i.path;
  close(listener);
  close(dir);
}

}  // namespace
