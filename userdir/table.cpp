// The COM table's files: com<n> links examined and replaced through the
// checked directory's descriptor, and the emulator's lock records beside
// them (table.h).
#include "userdir/table.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "userdir/com_name.h"
#include "userdir/internal.h"

namespace qm900::platform::detail {
namespace {

constexpr char kLockSuffix[] = ".lock";

// readlinkat into a string; false when `name` is no link or cannot be read.
bool ReadLinkAt(int dir, const std::string& name, std::string* out) {
  char buf[4096];
  const ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// Open-file-description locks (F_OFD_*) are used where the system has them:
// they can be tested without taking them (F_OFD_GETLK), and closing some
// other descriptor of the file in the same process does not drop them, as it
// would a classic POSIX lock. Elsewhere flock stands in, tested by a
// try-lock.

bool TryWriteLock(int fd) {
#ifdef F_OFD_SETLK
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
#else
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

bool LockedByAnother(int fd) {
#ifdef F_OFD_GETLK
  struct flock fl {};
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

// A record file is ours when it is a regular file of this user's with one
// name (a hard link to somewhere else is not a record we wrote).
bool OwnRecordFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

int CannotLock(int n, int e, std::string* error) {
  *error = "cannot lock " + Shown(LockPath(n)) + ": " + std::strerror(e);
  return -1;
}

}  // namespace

std::string LockName(int n) { return ComLinkName(n) + kLockSuffix; }

bool TableNumber(int n, std::string* error) {
  if (IsComTableNumber(n)) return true;
  *error = "COM numbers are 1 to " + std::to_string(kMaxComNumber);
  return false;
}

std::string LinkPath(int n) { return Qm900Dir() + "/" + ComLinkName(n); }
std::string LockPath(int n) { return Qm900Dir() + "/" + LockName(n); }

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

// The lock must be on the file that bears the name: an emulator
// that exits removes its record, and a lock taken on the removed file would
// protect nothing, so that case is retried.
int LockRecord(int dir, int n, const char* who, const char* advice, std::string* error) {
  const std::string name = LockName(n);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (fd.get() < 0) return CannotLock(n, errno, error);
    if (!OwnRecordFile(fd.get())) return CannotLock(n, EPERM, error);
    if (!TryWriteLock(fd.get())) {
      Record r;
      ParseRecord(fd.get(), &r);
      const long pid = r.pid > 0 ? static_cast<long>(r.pid) : -1;
      *error = ComDisplayName(n) + " is served by " + who + " qm900-sim (pid " + std::to_string(pid) + "); " +
               advice;
      return -1;
    }
    struct stat mine {
    }, named{};
    if (fstat(fd.get(), &mine) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      return fd.release();
    }
  }
  return CannotLock(n, EAGAIN, error);
}

Entry Examine(int dir, int n, std::string* target, int* error) {
  struct stat st {};
  if (fstatat(dir, ComLinkName(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
    return errno == ENOENT ? Entry::kAbsent : Entry::kError;
  }
  if (!S_ISLNK(st.st_mode)) return Entry::kNotLink;
  if (!ReadLinkAt(dir, ComLinkName(n), target)) {
    *error = errno;
    return Entry::kError;
  }
  return st.st_uid == geteuid() ? Entry::kOwnLink : Entry::kForeignLink;
}

bool PlaceLink(int dir, int n, const std::string& target, int* error) {
  const std::string temp = ComLinkName(n) + ".new." + std::to_string(getpid());
  unlinkat(dir, temp.c_str(), 0);
  if (symlinkat(target.c_str(), dir, temp.c_str()) != 0) {
    *error = errno;
    return false;
  }
  if (renameat(dir, temp.c_str(), dir, ComLinkName(n).c_str()) != 0) {
    *error = errno;
    unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace qm900::platform::detail
