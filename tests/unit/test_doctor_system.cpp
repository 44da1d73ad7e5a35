// What the qm900 tool reads of the system for its messages (cli/system.h),
// on a staged root: who holds a device, from /proc/locks and /proc/*/fd, and
// the advice for a HID reader's node this user may not open.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "doctor/permissions.h"
#include "doctor/system.h"

namespace {

class StagedSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm900-system-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sys_.root = tmpl;
  }
  void TearDown() override {
    nftw(
        sys_.root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
  }
  // Writes `text` at `path` under the root, making the directories on the way.
  void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      mkdir(sys_.At(path.substr(0, at)).c_str(), 0755);
    }
    std::ofstream(sys_.At(path), std::ios::binary) << text;
    chmod(sys_.At(path).c_str(), mode);
  }
  // The /proc/locks field that names the staged file `path`: maj:min:inode.
  std::string LockId(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(sys_.At(path).c_str(), &st), 0);
    char text[64];
    std::snprintf(text, sizeof text, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    return text;
  }
  cli::System sys_;
};

TEST_F(StagedSystem, TheHoldersOfALockAreNamedAndWaitersAreNot) {
  Write("/dev/ttyUSB0", "");
  Write("/dev/ttyUSB1", "");
  const std::string id = LockId("/dev/ttyUSB0");
  Write("/proc/locks", "1: FLOCK  ADVISORY  WRITE 4242 " + id + " 0 EOF\n" +
                           "1: -> FLOCK  ADVISORY  WRITE 4343 " + id + " 0 EOF\n" +
                           "2: POSIX  ADVISORY  WRITE 4444 " + LockId("/dev/ttyUSB1") + " 0 EOF\n" +
                           "3: FLOCK  ADVISORY  WRITE " + std::to_string(getpid()) + " " + id + " 0 EOF\n");
  // Its program, never its arguments (a command line can carry a password).
  const char cmdline[] =
      "/usr/bin/qm900\0write\0-p\0"
      "0011AABB";
  Write("/proc/4242/cmdline", std::string(cmdline, sizeof cmdline));
  const std::vector<cli::Holder> holders = cli::HoldersOf(sys_, "/dev/ttyUSB0");
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(cli::DescribeHolders(holders), "pid 4242 (/usr/bin/qm900)");
}

TEST_F(StagedSystem, WithoutALockTheProcessesWithADescriptorAreNamed) {
  Write("/dev/ttyUSB0", "");
  Write("/proc/locks", "");
  Write("/proc/555/comm", "screen\n");  // no command line: its name
  Write("/proc/555/cmdline", "");
  mkdir(sys_.At("/proc/555/fd").c_str(), 0755);
  char real[4096];
  ASSERT_NE(realpath(sys_.At("/dev/ttyUSB0").c_str(), real), nullptr);
  ASSERT_EQ(symlink(real, sys_.At("/proc/555/fd/3").c_str()), 0);
  EXPECT_EQ(cli::DescribeHolders(cli::HoldersOf(sys_, "/dev/ttyUSB0")), "pid 555 (screen)");
}

// The HID reader's node points at the udev rule: how to install it, or,
// once installed, how to make udev apply it; the group for ssh logins.
TEST_F(StagedSystem, AHidNodeThisUserMayNotOpenPointsAtTheUdevRule) {
  Write("/dev/hidraw3", "", 0600);
  cli::User alice;
  alice.uid = 12345;
  alice.name = "alice";
  auto [why, fix] = cli::AccessAdvice(sys_, alice, "/dev/hidraw3", true);
  EXPECT_NE(why.find("you may not open /dev/hidraw3 ("), std::string::npos) << why;
  EXPECT_NE(why.find("mode 0600)"), std::string::npos) << why;
  EXPECT_NE(fix.find("echo '" + std::string(cli::kHidRule) + "' | sudo tee /etc/udev/rules.d/60-qm900.rules"),
            std::string::npos)
      << fix;
  if (getgrnam("plugdev") != nullptr) {
    EXPECT_NE(fix.find("sudo usermod -aG plugdev alice"), std::string::npos) << fix;
  }
  Write("/usr/lib/udev/rules.d/60-qm900.rules", std::string(cli::kHidRule) + "\n");
  fix = cli::AccessAdvice(sys_, alice, "/dev/hidraw3", true).second;
  EXPECT_NE(
      fix.find("the rule /usr/lib/udev/rules.d/60-qm900.rules is installed but has not reached this device"),
      std::string::npos)
      << fix;
}

}  // namespace
