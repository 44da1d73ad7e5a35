// The trust checks on POSIX (checks.h): the home-directory rule, the verdict
// on a directory opened once as a descriptor and judged by fstat, and the
// checks on a terminal before it is used as a port. Every lookup below
// ~/.qm900 goes through a directory descriptor that was opened once and
// checked, so another user who can rename things in $HOME cannot swap what
// was checked for something else before it is used.
#include "userdir/checks.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cstdio>
#include <cstring>
#include <vector>

#include "userdir/internal.h"

namespace qm900::platform {

namespace detail {

std::string Shown(const std::string& path) {
  const std::string home = HomeDir();
  if (home.empty()) return path;
  const std::string prefix = home == "/" ? home : home + "/";
  if (path.compare(0, prefix.size(), prefix) == 0) return "~/" + path.substr(prefix.size());
  return path;
}

int Fail(PortError* why, PortProblem problem, const std::string& path, int error) {
  if (why != nullptr) {
    why->problem = problem;
    why->path = path;
    why->error = error;
  }
  return -1;
}

}  // namespace detail

namespace {

using detail::Fail;
using detail::Fd;
using detail::Shown;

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
  std::string p = Shown(path);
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
      return p + " is a symbolic link, not a directory of its own; fix with: rm " + p + " && mkdir -m 700 " +
             p;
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
      struct stat st {};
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
    struct stat st {};
    // NOLINTNEXTLINE(bugprone-branch-clone): a failed stat and a refusal left unexplained are both errors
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

// ---- Terminals ---------------------------------------------------------------------

std::string PortError::Explain() const {
  std::string p = Shown(path);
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
      return p +
             " was left by a qm900-sim that is gone, and may lead to anybody's terminal now; "
             "remove it with: qm900 ports unlink";
  }
  return p;
}

int OpenTerminalAt(int dir, const std::string& path, bool own_pty_only, PortError* why) {
  struct stat st {};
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

}  // namespace qm900::platform
