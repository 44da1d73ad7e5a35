// The trust checks of the per-user directory on POSIX, ~/.qm900: the
// home-directory rule, the verdict on a directory (~/.qm900, ~/.qm900/hid)
// and on the terminal a COM number or a path leads to. The COM table is in
// links.h, the virtual HID directory in hid_dir.h; the library (compiled
// into QM900, symbols hidden), qm900-sim and the qm900 CLI share all three
// (CMake target qm900_userdir).
//
// Trust rules (SECURITY.md):
// - ~/.qm900 and ~/.qm900/hid are used only when each is a real directory
//   (never reached through a symbolic link) owned by this user (effective
//   uid) and writable by nobody else (no group or other write bit).
// - com<n> is followed only when it is a symbolic link owned by this user,
//   and what it names is opened without blocking and must be a terminal; a
//   pseudo-terminal must be this user's own. A link a killed emulator left
//   behind is not followed.
// - Virtual HID sockets are found relative to the checked directory's
//   descriptor, and the process listening on one must run as this user.
//
// Everything here is synchronous and keeps no state; functions that take an
// error string fill it with one line a person can act on.
#pragma once
#include <sys/types.h>

#include <string>

namespace qm900::platform {

// $HOME when it is an absolute path, else the password database's home of
// the effective user; empty when neither names one. No trailing slash
// (except for "/" itself).
std::string HomeDir();
// HomeDir() + "/.qm900", or empty.
std::string Qm900Dir();

// ---- Directories -------------------------------------------------------------

enum class DirProblem {
  kNone,              // usable
  kMissing,           // does not exist (nothing to use, nothing wrong)
  kNoHome,            // no home directory at all
  kNotDirectory,      // something other than a directory
  kSymlink,           // a symbolic link: never followed
  kWrongOwner,        // owned by another user
  kWritableByOthers,  // group or others may write into it
  kError,             // could not be examined (errno in `error`)
};

// The verdict on one directory.
struct DirCheck {
  DirProblem problem = DirProblem::kNone;
  std::string path;  // the directory examined, as a path
  uid_t owner = 0;   // kWrongOwner, kWritableByOthers: as found
  mode_t mode = 0;   // permission bits as found
  int error = 0;     // kError: errno

  bool ok() const { return problem == DirProblem::kNone; }
  // One line: what is wrong and the command that fixes it, e.g.
  // "~/.qm900 is writable by group or others (mode 0777); fix with: chmod 700 ~/.qm900".
  std::string Explain() const;
};

// Opens ~/.qm900 as a directory descriptor (O_DIRECTORY|O_NOFOLLOW, close-on-
// exec) and checks it by fstat. With `create`, a missing directory is made
// with mode 0700 first. -1 with the reason in *why (kMissing when it is
// absent and not created). The caller closes the descriptor.
int OpenQm900Dir(bool create, DirCheck* why);
// The building block: `name` inside the directory descriptor `parent`
// (AT_FDCWD for a path), shown to people as `shown`.
int OpenTrustedDirAt(int parent, const std::string& name, const std::string& shown, bool create,
                     DirCheck* why);

// ---- Terminals -----------------------------------------------------------------

enum class PortProblem {
  kNone,
  kBadNumber,    // not a COM number (below 1)
  kNoDevice,     // nothing at the path the number resolves to
  kPermission,   // present, but this user may not open it
  kBusy,         // held by another program
  kNotTerminal,  // not a character device that is a terminal
  kUntrusted,    // ~/.qm900, the com<n> entry, or the pseudo-terminal is not this user's
  kStaleLink,    // com<n> was left by an emulator that is gone
};

struct PortError {
  PortProblem problem = PortProblem::kNone;
  std::string path;  // the link or device concerned
  DirCheck dir;      // kUntrusted because of ~/.qm900 itself: why
  int error = 0;     // errno where one applies
  std::string Explain() const;
};

// Opens `path` (relative paths inside the directory `dir`, AT_FDCWD for the
// working directory) as a terminal: a character device, opened O_RDWR|
// O_NOCTTY|O_NONBLOCK|O_CLOEXEC, that isatty and tcgetattr accept. With
// `own_pty_only` a pseudo-terminal is accepted only when this user owns it
// (another user's pty is a program of theirs on the other side). Returns the
// descriptor (O_NONBLOCK still set), or -1 with the reason in *why.
int OpenTerminalAt(int dir, const std::string& path, bool own_pty_only, PortError* why);

}  // namespace qm900::platform
