// The virtual HID directory on POSIX (hid_dir.h): ~/.qm900/hid checked as
// ~/.qm900 is, and connecting to a socket in it through its descriptor,
// only to a listener of this user's.
#include "userdir/hid_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "userdir/internal.h"

namespace qm900::platform {
namespace {

using detail::Fd;

// A connect to a listener whose queue is full waits; a device that never
// accepts must not hold the caller longer than a report wait.
constexpr int kConnectWaitMs = 2000;

uid_t PeerUid(int fd, bool* known) {
  *known = false;
#ifdef SO_PEERCRED
  struct ucred cred {};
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

std::string VirtualHidDirPath() {
  const std::string top = Qm900Dir();
  return top.empty() ? top : top + "/hid";
}

int OpenVirtualHidDir(bool create, DirCheck* why) {
  Fd top(OpenQm900Dir(create, why));
  if (top.get() < 0) return -1;
  return OpenTrustedDirAt(top.get(), "hid", VirtualHidDirPath(), create, why);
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
  struct stat held {
  }, seen{};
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
  struct stat st {};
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
