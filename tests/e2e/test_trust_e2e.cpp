// Another local user against ~/.qm900, staged for real: their emulator, their
// socket, their renames, run as uid 65534 (setpriv for their qm900-sim,
// setresuid in a forked child for the rest). None of their attempts may get
// a byte from the library. Staging another user needs root; elsewhere these
// tests say so and skip. Also: emulators sharing COM numbers, live and dead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "userdir/hid_dir.h"
#include "userdir/links.h"
#include "qm900.h"
#include "sim_process.h"

namespace {

namespace p = qm900::platform;

constexpr uid_t kOther = 65534;  // nobody: the other user
// Opens raced against the renames: this many at most, for this long at most.
// Where a path was checked with lstat and then connected to, one open in a
// few hundred to a few thousand (depending on load) landed on the other
// user's socket.
constexpr int kRaceOpens = 10000;
constexpr auto kRaceTime = std::chrono::seconds(2);
const char kKillEpc[] = {0x30, 0x08, 0x33, 0x02};

#define SKIP_UNLESS_ROOT()                                                                   \
  if (geteuid() != 0) {                                                                      \
    GTEST_SKIP() << "runs as uid " << geteuid()                                              \
                 << ": staging another user (uid 65534) needs root, to switch to that user"; \
  }

std::string MakeTempDir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

std::string ReadLink(const std::string& path) {
  char buf[256] = {};
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs `body` in a child process as the other user (uid and gid 65534, no
// supplementary groups); the child's exit code is body's result.
pid_t AsOtherUser(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
      setresuid(kOther, kOther, kOther) != 0) {
    _exit(120);
  }
  _exit(body());
}

// The other user's listener on a socket they were handed: accepts every
// connection and counts connections and bytes until told to stop.
class Eavesdropper {
 public:
  // `bound`: a bound SOCK_SEQPACKET socket, not yet listening. The listen()
  // happens as the other user, so the kernel credits the listener to them.
  bool Start(int bound) {
    int stop[2], result[2];
    if (pipe(stop) != 0 || pipe(result) != 0) return false;
    pid_ = AsOtherUser([&]() -> int {
      close(stop[1]);
      close(result[0]);
      if (listen(bound, 64) != 0) return 3;
      long counts[2] = {0, 0};  // connections, bytes
      std::vector<pollfd> fds = {{bound, POLLIN, 0}, {stop[0], POLLIN, 0}};
      for (int round = 0; round < 600; ++round) {  // 60 s at most
        if (poll(fds.data(), fds.size(), 100) < 0) break;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) != 0) {
          const int c = accept4(bound, nullptr, nullptr, SOCK_NONBLOCK);
          if (c >= 0) {
            ++counts[0];
            fds.push_back({c, POLLIN, 0});
          }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
          if (fds[i].revents == 0 || fds[i].fd < 0) continue;
          char buf[256];
          const ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) counts[1] += n;
          if (n == 0) fds[i].fd = -1;
        }
      }
      return write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 4;
    });
    close(stop[0]);
    close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
    return pid_ > 0;
  }

  // Stops it; false when it did not report.
  bool Stop(long* connections, long* bytes) {
    if (pid_ <= 0) return false;
    close(stop_);
    long counts[2] = {-1, -1};
    const bool ok = read(result_, counts, sizeof counts) == sizeof counts;
    close(result_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    *connections = counts[0];
    *bytes = counts[1];
    return ok;
  }

  ~Eavesdropper() {
    long c, b;
    Stop(&c, &b);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1, result_ = -1;
};

// A bound SOCK_SEQPACKET socket at `path`, or -1.
int BoundSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class TrustE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    top = home + "/.qm900";
    cleanup.push_back(home);
  }
  void TearDown() override {
    QM_ComFree();
    QM_USBHIDFree();
    std::error_code ignored;
    for (const std::string& d : cleanup) std::filesystem::remove_all(d, ignored);
  }
  // A home for the other user, theirs alone.
  std::string OtherHome() {
    std::string dir = MakeTempDir("qm900-other");
    if (dir.empty() || chown(dir.c_str(), kOther, kOther) != 0) return {};
    cleanup.push_back(dir);
    return dir;
  }
  // The other user's qm900-sim, run through setpriv.
  bool StartOthersSim(e2e::SimProcess& sim, const std::string& other_home,
                      const std::vector<std::string>& args) {
    sim.wrapper = {"setpriv",        "--reuid=65534", "--regid=65534",
                   "--clear-groups", "env",           "HOME=" + other_home};
    return sim.Start(args);
  }

  std::string home, top;
  std::vector<std::string> cleanup;
};

// A kill frame (with its password) is what the other user is after.
int32_t TryKill() {
  unsigned char epc[sizeof kKillEpc];
  std::memcpy(epc, kKillEpc, sizeof epc);
  return QM_G2_KillTag(0, sizeof epc, epc, 0x55667788);
}

TEST_F(TrustE2E, AnotherUsersComLinkOrPtyIsNeverOpened) {
  SKIP_UNLESS_ROOT();
  const std::string other_home = OtherHome();
  ASSERT_FALSE(other_home.empty());
  e2e::SimProcess theirs;
  ASSERT_TRUE(StartOthersSim(theirs, other_home, {"--com", "1", "--trace"})) << theirs.output;
  const std::string their_pty = ReadLink(other_home + "/.qm900/com1");
  ASSERT_EQ(their_pty.compare(0, 9, "/dev/pts/"), 0) << their_pty;

  struct Row {
    const char* what;
    mode_t top_mode;
    uid_t top_owner, link_owner;
  } rows[] = {
      {"~/.qm900 world-writable, link planted by them", 0777, 0, kOther},
      {"~/.qm900 world-writable, the link looks like ours", 0777, 0, 0},
      {"~/.qm900 belongs to them", 0700, kOther, kOther},
      {"private ~/.qm900, the link is theirs", 0700, 0, kOther},
      {"private ~/.qm900, our own link, their pty (a reused pty number)", 0700, 0, 0},
  };
  for (const Row& r : rows) {
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(symlink(their_pty.c_str(), (top + "/com1").c_str()), 0);
    ASSERT_EQ(lchown((top + "/com1").c_str(), r.link_owner, r.link_owner), 0);
    ASSERT_EQ(chown(top.c_str(), r.top_owner, r.top_owner), 0);
    ASSERT_EQ(chmod(top.c_str(), r.top_mode), 0);
    EXPECT_EQ(QM_ComInitial(1, 19200), 0) << r.what;
    EXPECT_EQ(TryKill(), -1) << r.what;
    QM_ComFree();
  }
  theirs.Drain();
  EXPECT_EQ(theirs.output.find("COM1 <-"), std::string::npos) << "bytes reached the other user's emulator:\n"
                                                              << theirs.output;

  // The same steps with our own emulator do reach it: the rows above failed
  // for the reason they test, not for some other.
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  e2e::SimProcess ours;
  ASSERT_TRUE(ours.Start({"--com", "1", "--trace"})) << ours.output;
  EXPECT_EQ(QM_ComInitial(1, 19200), 1);
  TryKill();
  ours.Stop();
  EXPECT_NE(ours.output.find("COM1 <-"), std::string::npos) << ours.output;
}

TEST_F(TrustE2E, AnotherUsersListenerInOurHidDirectoryIsRefused) {
  SKIP_UNLESS_ROOT();
  ASSERT_GE(p::OpenVirtualHidDir(true, nullptr), 0);
  const std::string socket_path = top + "/hid/0471_124a_reader.sock";
  struct Row {
    const char* what;
    bool file_theirs;
  } rows[] = {
      // The file is ours (we bound it), the process answering is theirs: only
      // the peer's credentials show it.
      {"our socket file, their listener", false},
      {"their socket file and listener", true},
  };
  for (const Row& r : rows) {
    unlink(socket_path.c_str());
    const int bound = BoundSocket(socket_path);
    ASSERT_GE(bound, 0);
    if (r.file_theirs) {
      ASSERT_EQ(lchown(socket_path.c_str(), kOther, kOther), 0);
    }
    Eavesdropper eve;
    ASSERT_TRUE(eve.Start(bound));
    close(bound);
    // Their listen() must have happened before we look: a connect to a
    // bound socket that is not listening yet would fail for another reason.
    for (int i = 0; i < 200; ++i) {
      const int probe = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
      const bool up = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      close(probe);
      if (up) break;
      usleep(5000);
    }
    EXPECT_EQ(QM_USBHIDInitial(), -1) << r.what;
    EXPECT_EQ(TryKill(), -1) << r.what;
    long connections = -1, bytes = -1;
    ASSERT_TRUE(eve.Stop(&connections, &bytes)) << r.what;
    EXPECT_EQ(bytes, 0) << r.what << ": bytes reached the other user's listener";
  }

  unlink(socket_path.c_str());
  e2e::SimProcess ours;
  ASSERT_TRUE(ours.Start({"--hid"})) << ours.output;
  EXPECT_EQ(QM_USBHIDInitial(), 1);  // our own listener: accepted
}

TEST_F(TrustE2E, SwappingDirectoriesDuringOpenNeverLandsOnAnotherUsersSocket) {
  SKIP_UNLESS_ROOT();
  // $HOME writable by the other user (and not sticky): they may rename
  // anything in it, ~/.qm900 included, while our ~/.qm900 itself is in
  // order. They exchange it, again and again, with a look-alike of theirs
  // whose hid/ holds their listener under our reader's name.
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  e2e::SimProcess ours;
  ASSERT_TRUE(ours.Start({"--hid"})) << ours.output;
  const std::string decoy = home + "/decoy";
  const pid_t builder = AsOtherUser([&]() -> int {
    if (mkdir(decoy.c_str(), 0700) != 0 || mkdir((decoy + "/hid").c_str(), 0700) != 0) return 1;
    return 0;
  });
  int status = 0;
  ASSERT_EQ(waitpid(builder, &status, 0), builder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const int bound = BoundSocket(decoy + "/hid/0471_124a_reader.sock");
  ASSERT_GE(bound, 0);
  ASSERT_EQ(lchown((decoy + "/hid/0471_124a_reader.sock").c_str(), kOther, kOther), 0);
  Eavesdropper eve;
  ASSERT_TRUE(eve.Start(bound));
  close(bound);

  int stop[2], result[2], started[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(result), 0);
  ASSERT_EQ(pipe(started), 0);
  const std::string ours_dir = top;
  const pid_t swapper = AsOtherUser([&]() -> int {
    close(stop[1]);
    close(result[0]);
    close(started[0]);
    long swaps = 0;
    // Bounded: at most 50 million exchanges, and it stops when told.
    while (swaps < 50000000) {
      if (renameat2(AT_FDCWD, ours_dir.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) != 0) break;
      ++swaps;
      if (swaps == 1000) close(started[1]);  // under way: the opens may begin
      if ((swaps & 63) == 0) {
        pollfd p{stop[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 0) break;
      }
    }
    return write(result[1], &swaps, sizeof swaps) == sizeof swaps ? 0 : 4;
  });
  close(stop[0]);
  close(result[1]);
  close(started[1]);
  char ignored;
  ASSERT_EQ(read(started[0], &ignored, 1), 0) << "the other user's renames did not start";
  close(started[0]);

  int opened = 0, tried = 0;
  const auto race_end = std::chrono::steady_clock::now() + kRaceTime;
  for (; tried < kRaceOpens && std::chrono::steady_clock::now() < race_end; ++tried) {
    const auto t0 = std::chrono::steady_clock::now();
    if (QM_USBHIDInitial() == 1) {
      ++opened;
      TryKill();
    }
    QM_USBHIDFree();
    // An open that waited out the report time-out met a listener that does
    // not answer: theirs. Enough said; the count below fails the test.
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1)) break;
  }
  close(stop[1]);
  long swaps = -1;
  ASSERT_EQ(read(result[0], &swaps, sizeof swaps), static_cast<ssize_t>(sizeof swaps));
  close(result[0]);
  waitpid(swapper, nullptr, 0);
  long connections = -1, bytes = -1;
  ASSERT_TRUE(eve.Stop(&connections, &bytes));
  std::printf("[ race     ] %d opens: %d reached our reader, %ld exchanges, %ld connections to theirs\n",
              tried, opened, swaps, connections);
  // Put ~/.qm900 back in its place for the emulator's clean-up.
  struct stat st {};
  if (stat(top.c_str(), &st) == 0 && st.st_uid != 0) {
    renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  }
  EXPECT_EQ(connections, 0) << "an open landed on the other user's socket";
  EXPECT_EQ(bytes, 0);
  EXPECT_GT(swaps, 0) << "the race did not run";
  EXPECT_GT(opened, 0) << "no open reached our own reader: the test proves nothing";
}

// ---- Emulators sharing COM numbers -----------------------------------------------

class ComNumbersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    top = home + "/.qm900";
  }
  void TearDown() override { QM_ComFree(); }
  std::string home, top;
};

TEST_F(ComNumbersE2E, ALiveEmulatorKeepsItsNumberAKilledOnesLinkIsStale) {
  e2e::SimProcess first;
  ASSERT_TRUE(first.Start({"--com", "9"})) << first.output;
  const std::string pid = std::to_string(first.pid());
  const std::string pty = ReadLink(top + "/com9");

  e2e::SimProcess second;
  EXPECT_FALSE(second.Start({"--com", "9"}));
  EXPECT_TRUE(WIFEXITED(second.exit_status) && WEXITSTATUS(second.exit_status) != 0)
      << "status " << second.exit_status;
  EXPECT_NE(second.output.find("pid " + pid), std::string::npos) << second.output;
  EXPECT_EQ(ReadLink(top + "/com9"), pty);
  ASSERT_EQ(QM_ComInitial(9, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(255), 0x0105);
  QM_ComFree();
  p::ComPortInfo info = p::DescribeComPort(9);
  EXPECT_EQ(info.state, p::ComState::kLiveEmulator);
  EXPECT_EQ(std::to_string(info.pid), pid);

  // Killed: nothing cleans up, and the link is now a dead emulator's.
  first.Kill(SIGKILL);
  info = p::DescribeComPort(9);
  EXPECT_EQ(info.state, p::ComState::kStaleEmulator) << info.Explain();
  EXPECT_EQ(std::to_string(info.pid), pid);
  EXPECT_EQ(QM_ComInitial(9, 19200), 0);
  // Another emulator may well get the dead one's pty number; the stale link
  // still leads nowhere.
  e2e::SimProcess other;
  ASSERT_TRUE(other.Start({"--com", "3"})) << other.output;
  EXPECT_EQ(QM_ComInitial(9, 19200), 0);
  if (ReadLink(top + "/com3") == pty)
    std::printf("[ note     ] COM3 got the dead emulator's pty %s\n", pty.c_str());

  // The next emulator on COM9 takes the stale link over, and on exit
  // removes its link and record.
  e2e::SimProcess third;
  ASSERT_TRUE(third.Start({"--com", "9"})) << third.output;
  EXPECT_EQ(p::DescribeComPort(9).state, p::ComState::kLiveEmulator);
  ASSERT_EQ(QM_ComInitial(9, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(255), 0x0105);
  QM_ComFree();
  const int status = third.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(access((top + "/com9").c_str(), F_OK), 0);
  EXPECT_NE(access((top + "/com9.lock").c_str(), F_OK), 0);
}

TEST_F(ComNumbersE2E, EmulatorRefusesAUserLinkAndAnUntrustedDirectory) {
  std::string error;
  ASSERT_TRUE(p::LinkComPort(5, "/dev/null", false, &error)) << error;
  e2e::SimProcess sim;
  EXPECT_FALSE(sim.Start({"--com", "5"}));
  EXPECT_TRUE(WIFEXITED(sim.exit_status) && WEXITSTATUS(sim.exit_status) != 0);
  EXPECT_NE(sim.output.find("your link to /dev/null"), std::string::npos) << sim.output;
  EXPECT_EQ(ReadLink(top + "/com5"), "/dev/null");

  ASSERT_EQ(chmod(top.c_str(), 0777), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--com", "6"}, std::vector<std::string>{"--hid"}}) {
    e2e::SimProcess refused;
    EXPECT_FALSE(refused.Start(args));
    EXPECT_TRUE(WIFEXITED(refused.exit_status) && WEXITSTATUS(refused.exit_status) != 0);
    EXPECT_NE(refused.output.find("chmod 700 ~/.qm900"), std::string::npos) << refused.output;
  }
  EXPECT_NE(access((top + "/com6").c_str(), F_OK), 0);
  EXPECT_NE(access((top + "/hid").c_str(), F_OK), 0);
}

}  // namespace
