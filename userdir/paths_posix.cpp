// ~/.qm900 on POSIX: the home-directory rule, the trust checks, the COM table
// and its emulator records, and connecting to virtual HID sockets. Every
// lookup below ~/.qm900 goes through a directory descriptor that was opened
// once and checked, so another user who can rename things in $HOME cannot
// swap what was checked for something else before it is used.
#include "userdir/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qm900::platform {
namespace {

constexpr char kLockSuffix[] = ".lock";
// A connect to a listener whose queue is full waits; a device that never
// accepts must not hold the caller longer than a report wait.
constexpr int kConnectWaitMs = 2000;

// Closes a descriptor at the end of a scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string ComName(int n) { return "com" + std::to_string(n); }
std::string LockName(int n) { return ComName(n) + kLockSuffix; }

// A path as people know it: ~/... for the places under the home directory.
std::string Shown(const std::string& path) {
  const std::string home = HomeDir();
  if (home.empty()) return path;
  const std::string prefix = home == "/" ? home : home + "/";
  if (path.compare(0, prefix.size(), prefix) == 0) return "~/" + path.substr(prefix.size());
  return path;
}

std::string UserName(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384u);
  passwd pw{};
  passwd* found = nullptr;
  std::string id = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return std::string(found->pw_name) + " (" + id + ")";
  }
  return id;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The verdict on a directory fstat described.
DirProblem Judge(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return DirProblem::kNotDirectory;
  if (st.st_uid != geteuid()) return DirProblem::kWrongOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirProblem::kWritableByOthers;
  return DirProblem::kNone;
}

// readlinkat into a string; false when `name` is no link or cannot be read.
bool ReadLinkAt(int dir, const std::string& name, std::string* out) {
  char buf[4096];
  const ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// ---- Emulator records: com<n>.lock -------------------------------------------
//
// An emulator serving COM n holds a write lock on ~/.qm900/com<n>.lock for its
// whole life and writes "pid P\ntarget T\n" into it (T: the pty com<n> names).
// The lock is what tells a live emulator from a dead one: the kernel drops it
// when the process ends, however it ends. Open-file-description locks
// (F_OFD_*) are used where the system has them: they can be tested without
// taking them (F_OFD_GETLK), and closing some other descriptor of the file in
// the same process does not drop them, as it would a classic POSIX lock.
// Elsewhere flock stands in, tested by a try-lock.

bool TryWriteLock(int fd) {
#ifdef F_OFD_SETLK
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
#else
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

bool LockedByAnother(int fd) {
#ifdef F_OFD_GETLK
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
#else
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
#endif
}

struct Record {
  bool present = false;
  bool live = false;
  pid_t pid = 0;
  std::string target;
};

// A record file is ours when it is a regular file of this user's with one
// name (a hard link to somewhere else is not a record we wrote).
bool OwnRecordFile(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

void ParseRecord(int fd, Record* r) {
  char buf[4096 + 64];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  buf[n] = '\0';
  const std::string text(buf, static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.compare(0, 4, "pid ") == 0) {
      r->pid = static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
    } else if (line.compare(0, 7, "target ") == 0) {
      r->target = line.substr(7);
    }
    at = end + 1;
  }
}

Record ReadRecord(int dir, int n) {
  Record r;
  Fd fd(openat(dir, LockName(n).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0 || !OwnRecordFile(fd.get())) return r;
  r.present = true;
  r.live = LockedByAnother(fd.get());
  ParseRecord(fd.get(), &r);
  return r;
}

// Takes the write lock of com<n>.lock, creating the file. -1 when it cannot:
// *held_by (pid, or -1 unknown) when a live emulator holds it, else errno in
// *error. The lock must be on the file that bears the name: an emulator
// that exits removes its record, and a lock taken on the removed file would
// protect nothing, so that case is retried.
int LockRecord(int dir, int n, pid_t* held_by, int* error) {
  *held_by = 0;
  *error = 0;
  const std::string name = LockName(n);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                 0600));
    if (fd.get() < 0) {
      *error = errno;
      return -1;
    }
    if (!OwnRecordFile(fd.get())) {
      *error = EPERM;
      return -1;
    }
    if (!TryWriteLock(fd.get())) {
      Record r;
      ParseRecord(fd.get(), &r);
      *held_by = r.pid > 0 ? r.pid : -1;
      return -1;
    }
    struct stat mine{}, named{};
    if (fstat(fd.get(), &mine) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      return fd.release();
    }
  }
  *error = EAGAIN;
  return -1;
}

// What com<n> is, examined without following it.
enum class Entry { kAbsent, kOwnLink, kForeignLink, kNotLink, kError };

Entry Examine(int dir, int n, std::string* target, int* error) {
  struct stat st{};
  if (fstatat(dir, ComName(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
    return errno == ENOENT ? Entry::kAbsent : Entry::kError;
  }
  if (!S_ISLNK(st.st_mode)) return Entry::kNotLink;
  if (!ReadLinkAt(dir, ComName(n), target)) {
    *error = errno;
    return Entry::kError;
  }
  return st.st_uid == geteuid() ? Entry::kOwnLink : Entry::kForeignLink;
}

// Points com<n> at `target` in one step (a new link renamed over the name):
// a reader of the table sees the old link or the new one, never none.
bool PlaceLink(int dir, int n, const std::string& target, int* error) {
  const std::string temp = ComName(n) + ".new." + std::to_string(getpid());
  unlinkat(dir, temp.c_str(), 0);
  if (symlinkat(target.c_str(), dir, temp.c_str()) != 0) {
    *error = errno;
    return false;
  }
  if (renameat(dir, temp.c_str(), dir, ComName(n).c_str()) != 0) {
    *error = errno;
    unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return true;
}

bool IsPseudoTerminal(int fd, const struct stat& st) {
#ifdef __linux__
  (void)fd;
  // Unix98 pty slaves: majors 136 to 143.
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
#else
  (void)st;
  char name[256];
  if (ttyname_r(fd, name, sizeof name) != 0) return false;
  return std::strncmp(name, "/dev/pts/", 9) == 0 || std::strncmp(name, "/dev/ttys", 9) == 0;
#endif
}

PortProblem OpenErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return PortProblem::kPermission;
    case EBUSY:
      return PortProblem::kBusy;
    default:
      return PortProblem::kNoDevice;  // ENOENT, ENXIO, ENODEV, EIO (a pty without its master)
  }
}

// Records why a port was not opened; always -1, the failed descriptor.
int Fail(PortError* why, PortProblem problem, const std::string& path, int error = 0) {
  if (why != nullptr) {
    why->problem = problem;
    why->path = path;
    why->error = error;
  }
  return -1;
}

uid_t PeerUid(int fd, bool* known) {
  *known = false;
#ifdef SO_PEERCRED
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    *known = true;
    return cred.uid;
  }
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) == 0) {
    *known = true;
    return uid;
  }
#endif
  return 0;
}

}  // namespace

// ---- Home and directories ------------------------------------------------------

std::string HomeDir() {
  std::string home;
  const char* env = getenv("HOME");
  if (env != nullptr && env[0] == '/') {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384u);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::string Qm900Dir() {
  const std::string home = HomeDir();
  if (home.empty()) return {};
  return (home == "/" ? "" : home) + "/.qm900";
}

std::string DirCheck::Explain() const {
  const std::string p = Shown(path);
  switch (problem) {
    case DirProblem::kNone:
      return p + " is in order";
    case DirProblem::kMissing:
      return p + " does not exist";
    case DirProblem::kNoHome:
      return "no home directory: HOME is not an absolute path and the password database names none";
    case DirProblem::kNotDirectory:
      return p + " is not a directory; fix with: mv " + p + " " + p + ".old && mkdir -m 700 " + p;
    case DirProblem::kSymlink:
      return p + " is a symbolic link, not a directory of its own; fix with: rm " + p +
             " && mkdir -m 700 " + p;
    case DirProblem::kWrongOwner:
      return p + " belongs to " + UserName(owner) + ", not to you (" + UserName(geteuid()) +
             "); move it away and check what is in it: mv " + p + " " + p + ".suspect";
    case DirProblem::kWritableByOthers:
      return p + " is writable by group or others (mode " + Octal(mode) + "); fix with: chmod 700 " + p;
    case DirProblem::kError:
      return "cannot examine " + p + ": " + std::strerror(error);
  }
  return p;
}

int OpenTrustedDirAt(int parent, const std::string& name, const std::string& shown, bool create,
                     DirCheck* why) {
  DirCheck local;
  DirCheck& c = why != nullptr ? *why : local;
  c = DirCheck{};
  c.path = shown;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      struct stat st{};
      if (fstat(fd.get(), &st) != 0) {
        c.problem = DirProblem::kError;
        c.error = errno;
        return -1;
      }
      c.owner = st.st_uid;
      c.mode = st.st_mode;
      c.problem = Judge(st);
      return c.ok() ? fd.release() : -1;
    }
    const int err = errno;
    if (err == ENOENT) {
      if (create && attempt == 0 && (mkdirat(parent, name.c_str(), 0700) == 0 || errno == EEXIST)) {
        continue;
      }
      c.problem = create ? DirProblem::kError : DirProblem::kMissing;
      c.error = create ? errno : err;
      return -1;
    }
    // Not openable as a directory without following: say what it is.
    struct stat st{};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      c.problem = DirProblem::kError;
      c.error = err;
    } else if (S_ISLNK(st.st_mode)) {
      c.problem = DirProblem::kSymlink;
    } else if (!S_ISDIR(st.st_mode)) {
      c.problem = DirProblem::kNotDirectory;
    } else if (st.st_uid != geteuid()) {
      c.problem = DirProblem::kWrongOwner;
      c.owner = st.st_uid;
    } else {
      c.problem = DirProblem::kError;
      c.error = err;
    }
    c.mode = st.st_mode;
    return -1;
  }
  c.problem = DirProblem::kError;
  c.error = ENOENT;
  return -1;
}

int OpenQm900Dir(bool create, DirCheck* why) {
  const std::string dir = Qm900Dir();
  if (dir.empty()) {
    if (why != nullptr) {
      *why = DirCheck{};
      why->problem = DirProblem::kNoHome;
    }
    return -1;
  }
  return OpenTrustedDirAt(AT_FDCWD, dir, dir, create, why);
}

int OpenVirtualHidDir(bool create, DirCheck* why) {
  Fd top(OpenQm900Dir(create, why));
  if (top.get() < 0) return -1;
  return OpenTrustedDirAt(top.get(), "hid", Qm900Dir() + "/hid", create, why);
}

// ---- Opening a COM port ----------------------------------------------------------

std::string PortError::Explain() const {
  const std::string p = Shown(path);
  const std::string detail = error != 0 ? std::string(": ") + std::strerror(error) : std::string();
  switch (problem) {
    case PortProblem::kNone:
      return p + " opened";
    case PortProblem::kBadNumber:
      return "no such COM number (they start at 1)";
    case PortProblem::kNoDevice:
      return "no such port: " + p + detail;
    case PortProblem::kPermission:
      return "no permission to open " + p + " (a serial port usually needs the group dialout)";
    case PortProblem::kBusy:
      return p + " is in use by another program";
    case PortProblem::kNotTerminal:
      return p + " is not a serial port (not a terminal device); not opened";
    case PortProblem::kUntrusted:
      if (!dir.ok()) return dir.Explain();
      return p + " is not yours (its owner is another user); not opened";
    case PortProblem::kStaleLink:
      return p + " was left by a qm900-sim that is gone, and may lead to anybody's terminal now; "
             "remove it with: qm900 ports unlink";
  }
  return p;
}

int OpenTerminalAt(int dir, const std::string& path, bool own_pty_only, PortError* why) {
  struct stat st{};
  if (fstatat(dir, path.c_str(), &st, 0) != 0) return Fail(why, OpenErrno(errno), path, errno);
  // Never open a FIFO, a file or a socket: opening one can itself do harm
  // (a FIFO's writer wakes up), and none of them is a port.
  if (!S_ISCHR(st.st_mode)) return Fail(why, PortProblem::kNotTerminal, path);
  // Without O_NONBLOCK the open of a modem line waits for carrier.
  Fd fd(openat(dir, path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(why, OpenErrno(errno), path, errno);
  termios tio{};
  if (fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd.get()) ||
      tcgetattr(fd.get(), &tio) != 0) {
    return Fail(why, PortProblem::kNotTerminal, path);
  }
  if (own_pty_only && IsPseudoTerminal(fd.get(), st) && st.st_uid != geteuid()) {
    return Fail(why, PortProblem::kUntrusted, path);
  }
  if (why != nullptr) *why = PortError{};
  return fd.release();
}

int OpenComDevice(int n, PortError* why) {
  if (why != nullptr) *why = PortError{};
  if (n < 1) return Fail(why, PortProblem::kBadNumber, {});
  DirCheck check;
  Fd dir(OpenQm900Dir(false, &check));
  if (dir.get() < 0 && check.problem != DirProblem::kMissing && check.problem != DirProblem::kNoHome) {
    if (why != nullptr) why->dir = check;
    return Fail(why, PortProblem::kUntrusted, check.path);
  }
  if (dir.get() >= 0) {
    const std::string link = Qm900Dir() + "/" + ComName(n);
    std::string target;
    int error = 0;
    switch (Examine(dir.get(), n, &target, &error)) {
      case Entry::kAbsent:
        break;
      case Entry::kOwnLink: {
        const Record r = ReadRecord(dir.get(), n);
        if (r.present && !r.live && r.target == target) return Fail(why, PortProblem::kStaleLink, link);
        // A relative target is relative to the link's own directory.
        return OpenTerminalAt(dir.get(), target, true, why);
      }
      case Entry::kForeignLink:
      case Entry::kNotLink:
        return Fail(why, PortProblem::kUntrusted, link);
      case Entry::kError:
        return Fail(why, PortProblem::kNoDevice, link, error);
    }
  }
  return OpenTerminalAt(AT_FDCWD, "/dev/ttyS" + std::to_string(n - 1), true, why);
}

// ---- The COM table ---------------------------------------------------------------

std::string ComPortInfo::Explain() const {
  const std::string com = "COM" + std::to_string(number);
  const std::string pid_text = std::to_string(static_cast<long>(pid));
  switch (state) {
    case ComState::kNone:
      if (pid > 0) return com + ": no link (qm900-sim pid " + pid_text + " serves it; its reader is unplugged)";
      return com + " -> /dev/ttyS" + std::to_string(number - 1) + " (no link)";
    case ComState::kDeviceLink:
      return com + " -> " + target;
    case ComState::kLiveEmulator:
      return com + " -> " + target + " (qm900-sim, pid " + pid_text + ")";
    case ComState::kStaleEmulator:
      return com + " -> " + target + " (left by qm900-sim pid " + pid_text +
             ", which is gone; not used; remove with: qm900 ports unlink " + std::to_string(number) + ")";
    case ComState::kUntrustedLink:
      return com + ": " + Shown(link) + " is not a symbolic link of yours; not used";
    case ComState::kUntrustedDir:
      return com + ": " + dir.Explain();
  }
  return com;
}

namespace {

ComPortInfo Describe(int dir, int n) {
  ComPortInfo info;
  info.number = n;
  info.link = Qm900Dir() + "/" + ComName(n);
  int error = 0;
  const Entry e = Examine(dir, n, &info.target, &error);
  const Record r = ReadRecord(dir, n);
  switch (e) {
    case Entry::kAbsent:
    case Entry::kError:
      info.state = ComState::kNone;
      if (r.present && r.live) info.pid = r.pid;
      break;
    case Entry::kForeignLink:
    case Entry::kNotLink:
      info.state = ComState::kUntrustedLink;
      break;
    case Entry::kOwnLink:
      if (r.present && r.target == info.target) {
        info.state = r.live ? ComState::kLiveEmulator : ComState::kStaleEmulator;
        info.pid = r.pid;
      } else {
        info.state = ComState::kDeviceLink;
      }
      break;
  }
  return info;
}

}  // namespace

ComPortInfo DescribeComPort(int n) {
  ComPortInfo info;
  info.number = n;
  info.link = Qm900Dir() + "/" + ComName(n);
  Fd dir(OpenQm900Dir(false, &info.dir));
  if (dir.get() < 0) {
    if (info.dir.problem != DirProblem::kMissing) info.state = ComState::kUntrustedDir;
    return info;
  }
  ComPortInfo found = Describe(dir.get(), n);
  found.dir = info.dir;
  return found;
}

std::vector<ComPortInfo> ListComPorts(DirCheck* check) {
  std::vector<ComPortInfo> list;
  DirCheck local;
  DirCheck& c = check != nullptr ? *check : local;
  Fd dir(OpenQm900Dir(false, &c));
  if (dir.get() < 0) return list;
  for (int n = 1; n <= kMaxComNumber; ++n) {
    struct stat st{};
    if (fstatat(dir.get(), ComName(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    list.push_back(Describe(dir.get(), n));
    list.back().dir = c;
  }
  return list;
}

bool LinkComPort(int n, const std::string& target, bool force, std::string* error) {
  std::string local;
  std::string& err = error != nullptr ? *error : local;
  const std::string com = "COM" + std::to_string(n);
  if (n < 1 || n > kMaxComNumber) {
    err = "COM numbers are 1 to " + std::to_string(kMaxComNumber);
    return false;
  }
  if (target.empty()) {
    err = "no device given";
    return false;
  }
  std::string device = target;
  if (device[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      err = "cannot tell the working directory: " + std::string(std::strerror(errno));
      return false;
    }
    device = std::string(cwd) + "/" + device;
  }
  struct stat st{};
  if (stat(device.c_str(), &st) != 0) {
    err = device + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISCHR(st.st_mode)) {
    err = device + " is not a character device (a serial port is one, e.g. /dev/ttyUSB0)";
    return false;
  }
  DirCheck check;
  Fd dir(OpenQm900Dir(true, &check));
  if (dir.get() < 0) {
    err = check.Explain();
    return false;
  }
  pid_t holder = 0;
  int lock_error = 0;
  Fd lock(LockRecord(dir.get(), n, &holder, &lock_error));
  if (lock.get() < 0) {
    err = holder != 0 ? com + " is served by a running qm900-sim (pid " + std::to_string(static_cast<long>(holder)) +
                            "); stop it first"
                      : "cannot lock " + Shown(Qm900Dir() + "/" + LockName(n)) + ": " + std::strerror(lock_error);
    return false;
  }
  std::string current;
  int examine_error = 0;
  switch (Examine(dir.get(), n, &current, &examine_error)) {
    case Entry::kAbsent:
      break;
    case Entry::kNotLink:
      err = Shown(Qm900Dir() + "/" + ComName(n)) + " exists and is not a link; not replacing it";
      return false;
    case Entry::kError:
      err = "cannot examine " + Shown(Qm900Dir() + "/" + ComName(n)) + ": " + std::strerror(examine_error);
      return false;
    case Entry::kOwnLink:
    case Entry::kForeignLink:
      if (!force) {
        err = com + " already names " + current + "; give --force to replace it";
        return false;
      }
      break;
  }
  int place_error = 0;
  if (!PlaceLink(dir.get(), n, device, &place_error)) {
    err = "cannot create " + Shown(Qm900Dir() + "/" + ComName(n)) + ": " + std::strerror(place_error);
    return false;
  }
  // Whatever record was there (none, or a dead emulator's) is void now.
  unlinkat(dir.get(), LockName(n).c_str(), 0);
  return true;
}

bool UnlinkComPort(int n, std::string* error) {
  std::string local;
  std::string& err = error != nullptr ? *error : local;
  const std::string com = "COM" + std::to_string(n);
  if (n < 1 || n > kMaxComNumber) {
    err = "COM numbers are 1 to " + std::to_string(kMaxComNumber);
    return false;
  }
  DirCheck check;
  Fd dir(OpenQm900Dir(false, &check));
  if (dir.get() < 0) {
    err = check.problem == DirProblem::kMissing ? com + " is not in the table" : check.Explain();
    return false;
  }
  std::string current;
  int examine_error = 0;
  const Entry e = Examine(dir.get(), n, &current, &examine_error);
  if (e == Entry::kAbsent) {
    err = com + " is not in the table";
    return false;
  }
  if (e == Entry::kNotLink) {
    err = Shown(Qm900Dir() + "/" + ComName(n)) + " is not a link; not removing it";
    return false;
  }
  pid_t holder = 0;
  int lock_error = 0;
  Fd lock(LockRecord(dir.get(), n, &holder, &lock_error));
  if (lock.get() < 0) {
    err = holder != 0 ? com + " is served by a running qm900-sim (pid " + std::to_string(static_cast<long>(holder)) +
                            "); stop it instead"
                      : "cannot lock " + Shown(Qm900Dir() + "/" + LockName(n)) + ": " + std::strerror(lock_error);
    return false;
  }
  if (unlinkat(dir.get(), ComName(n).c_str(), 0) != 0) {
    err = "cannot remove " + Shown(Qm900Dir() + "/" + ComName(n)) + ": " + std::strerror(errno);
    return false;
  }
  unlinkat(dir.get(), LockName(n).c_str(), 0);
  return true;
}

// ---- Emulator side ---------------------------------------------------------------

ComClaim::ComClaim(int dir, int lock, int n, std::string link)
    : dir_(dir), lock_(lock), n_(n), link_(std::move(link)) {}

std::unique_ptr<ComClaim> ComClaim::Claim(int n, std::string* error) {
  std::string local;
  std::string& err = error != nullptr ? *error : local;
  const std::string com = "COM" + std::to_string(n);
  if (n < 1 || n > kMaxComNumber) {
    err = "COM numbers are 1 to " + std::to_string(kMaxComNumber);
    return nullptr;
  }
  DirCheck check;
  Fd dir(OpenQm900Dir(true, &check));
  if (dir.get() < 0) {
    err = "refusing to use it: " + check.Explain();
    return nullptr;
  }
  const std::string link = Qm900Dir() + "/" + ComName(n);
  pid_t holder = 0;
  int lock_error = 0;
  Fd lock(LockRecord(dir.get(), n, &holder, &lock_error));
  if (lock.get() < 0) {
    err = holder != 0 ? com + " is served by another qm900-sim (pid " + std::to_string(static_cast<long>(holder)) +
                            "); choose another --com"
                      : "cannot lock " + Shown(Qm900Dir() + "/" + LockName(n)) + ": " + std::strerror(lock_error);
    return nullptr;
  }
  std::string current;
  int examine_error = 0;
  Record previous;
  ParseRecord(lock.get(), &previous);
  switch (Examine(dir.get(), n, &current, &examine_error)) {
    case Entry::kAbsent:
      break;
    case Entry::kOwnLink:
      // Ours to replace only when a dead emulator left it.
      if (!previous.target.empty() && previous.target == current) break;
      err = com + " is your link to " + current + "; not replacing it (remove it with: qm900 ports unlink " +
            std::to_string(n) + ", or choose another --com)";
      return nullptr;
    case Entry::kForeignLink:
      err = Shown(link) + " is a link of another user's; not replacing it";
      return nullptr;
    case Entry::kNotLink:
      err = Shown(link) + " exists and is not a link; not replacing it";
      return nullptr;
    case Entry::kError:
      err = "cannot examine " + Shown(link) + ": " + std::strerror(examine_error);
      return nullptr;
  }
  std::unique_ptr<ComClaim> claim(new ComClaim(dir.release(), lock.release(), n, link));
  claim->published_ = current;  // the dead emulator's link, replaced by the first Publish
  return claim;
}

ComClaim::~ComClaim() {
  Withdraw();
  unlinkat(dir_, LockName(n_).c_str(), 0);  // still locked: nobody else has it
  close(lock_);
  close(dir_);
}

bool ComClaim::Publish(const std::string& device, std::string* error) {
  std::string current;
  int e = 0;
  const Entry entry = Examine(dir_, n_, &current, &e);
  if (entry != Entry::kAbsent && !(entry == Entry::kOwnLink && current == published_)) {
    if (error != nullptr) *error = Shown(link_) + " has become something not made by this emulator; not replacing it";
    return false;
  }
  // The record first: the link is never seen without the record that owns it.
  const std::string record = "pid " + std::to_string(static_cast<long>(getpid())) + "\ntarget " + device + "\n";
  if (ftruncate(lock_, 0) != 0 ||
      pwrite(lock_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    if (error != nullptr) *error = "cannot write " + Shown(Qm900Dir() + "/" + LockName(n_)) + ": " + std::strerror(errno);
    return false;
  }
  if (!PlaceLink(dir_, n_, device, &e)) {
    if (error != nullptr) *error = "cannot create " + Shown(link_) + ": " + std::strerror(e);
    return false;
  }
  published_ = device;
  return true;
}

void ComClaim::Withdraw() {
  if (published_.empty()) return;
  std::string current;
  int e = 0;
  if (Examine(dir_, n_, &current, &e) == Entry::kOwnLink && current == published_) {
    unlinkat(dir_, ComName(n_).c_str(), 0);
  }
  published_.clear();
}

// ---- Virtual HID sockets -----------------------------------------------------------
//
// Linux has no connectat(). The three ways to reach a socket inside a
// directory descriptor are: fchdir (the working directory belongs to the
// whole process: wrong in a library other threads use), a helper thread with
// unshare(CLONE_FS) (sound, but heavy for each open), and the descriptor's
// own entry in /proc/self/fd, which the kernel resolves to the directory the
// descriptor holds, not by walking its old path again. The last is used,
// after checking that the /proc entry leads to the very same directory.

bool SocketAddressAt(int dir, const std::string& name, const std::string& dir_path, sockaddr_un* addr) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  std::string path;
#ifdef __linux__
  const std::string proc = "/proc/self/fd/" + std::to_string(dir);
  struct stat held{}, seen{};
  if (fstat(dir, &held) == 0 && stat(proc.c_str(), &seen) == 0 && held.st_dev == seen.st_dev &&
      held.st_ino == seen.st_ino) {
    path = proc + "/" + name;
  }
#endif
  if (path.empty()) path = dir_path + "/" + name;
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int ConnectOwnSocketAt(int dir, const std::string& name, const std::string& dir_path) {
  struct stat st{};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != geteuid()) {
    return -1;
  }
  sockaddr_un addr{};
  if (!SocketAddressAt(dir, name, dir_path, &addr)) return -1;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  timeval wait{kConnectWaitMs / 1000, (kConnectWaitMs % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The socket file is ours, but whoever listens on it may not be (a socket
  // bound by us can be listened on by a process we handed it to, and the
  // file says nothing about who answers): the listener must be us.
  bool known = false;
  const uid_t peer = PeerUid(fd.get(), &known);
  if (!known || peer != geteuid()) return -1;
  return fd.release();
}

}  // namespace qm900::platform
