// The per-user directory on POSIX, ~/.qm900: the COM table (com<n> links) and
// the virtual HID devices (hid/). One implementation of the home-directory
// rule and of the trust checks, shared by the library (compiled into QM900,
// symbols hidden), qm900-sim and the qm900 CLI (CMake target qm900_userdir).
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
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

namespace qm900::platform {

// COM numbers the table holds: com1 .. com255.
constexpr int kMaxComNumber = 255;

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
  std::string path;   // the directory examined, as a path
  uid_t owner = 0;    // kWrongOwner, kWritableByOthers: as found
  mode_t mode = 0;    // permission bits as found
  int error = 0;      // kError: errno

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
// The same for ~/.qm900/hid, looked up inside the checked ~/.qm900.
int OpenVirtualHidDir(bool create, DirCheck* why);
// The building block: `name` inside the directory descriptor `parent`
// (AT_FDCWD for a path), shown to people as `shown`.
int OpenTrustedDirAt(int parent, const std::string& name, const std::string& shown, bool create,
                     DirCheck* why);

// ---- Opening a COM port --------------------------------------------------------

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

// Opens the terminal COM n names: the target of ~/.qm900/com<n> when that
// link exists, else /dev/ttyS<n-1>. The device is opened O_RDWR|O_NOCTTY|
// O_NONBLOCK|O_CLOEXEC and must be a terminal (isatty and tcgetattr); the
// link is read relative to the checked directory's descriptor, so nothing
// between the check and the open can swap it. A refused ~/.qm900 refuses
// every COM number (no fall-back to /dev/ttyS: the table may have been
// tampered with). Returns the descriptor (O_NONBLOCK still set), or -1 with
// the reason in *why.
int OpenComDevice(int n, PortError* why);
// Opens `path` (relative paths inside the directory `dir`, AT_FDCWD for the
// working directory) as a terminal, with the checks above. With
// `own_pty_only` a pseudo-terminal is accepted only when this user owns it
// (another user's pty is a program of theirs on the other side).
int OpenTerminalAt(int dir, const std::string& path, bool own_pty_only, PortError* why);

// ---- The COM table -------------------------------------------------------------

enum class ComState {
  kNone,            // no com<n> entry: COM n is /dev/ttyS<n-1>
  kDeviceLink,      // a link of this user's to a device (qm900 ports link)
  kLiveEmulator,    // the link of a running qm900-sim (`pid`)
  kStaleEmulator,   // left by a qm900-sim that is gone: its pty may be anybody's now
  kUntrustedLink,   // com<n> is not a symbolic link owned by this user
  kUntrustedDir,    // ~/.qm900 itself is refused (`dir` says why)
};

struct ComPortInfo {
  int number = 0;
  ComState state = ComState::kNone;
  std::string link;    // the path of com<n>
  std::string target;  // what the link names, as stored in it
  pid_t pid = 0;       // kLiveEmulator (and kStaleEmulator: the one that left it)
  DirCheck dir;        // the verdict on ~/.qm900
  // For `qm900 ports`: "COM9 -> /dev/pts/4 (qm900-sim, pid 1234)",
  // "COM9 -> /dev/pts/4 (left by a qm900-sim that is gone; not used)", ...
  std::string Explain() const;
};

// The state of COM n's entry. Reads only; takes no lock.
ComPortInfo DescribeComPort(int n);
// Every com<n> entry of ~/.qm900 (n = 1..255), by number; an untrusted or
// missing directory gives none, with the verdict in *dir.
std::vector<ComPortInfo> ListComPorts(DirCheck* dir);

// Makes COM n name `target` (qm900 ports link). `target` must be a character
// device (followed through links, so /dev/serial/by-id names work); a
// relative path is taken from the working directory and stored absolute.
// An existing com<n> is replaced only with `force`, never when it is not a
// symbolic link, and never while a live emulator serves COM n. Creates
// ~/.qm900 (0700) when missing. False with one line in *error otherwise.
bool LinkComPort(int n, const std::string& target, bool force, std::string* error);
// Removes COM n from the table (qm900 ports unlink): only a symbolic link,
// never one a live emulator serves. False with one line in *error.
bool UnlinkComPort(int n, std::string* error);

// ---- Emulator side --------------------------------------------------------------

// COM n held by a running emulator. While an object lives, the emulator holds
// a lock on ~/.qm900/com<n>.lock (which also records its pid and pty), so a
// second emulator, LinkComPort and UnlinkComPort refuse COM n, and
// DescribeComPort reports kLiveEmulator. After a kill -9 the record stays
// unlocked beside the link: DescribeComPort says kStaleEmulator, the library
// refuses the link, and the next emulator replaces it.
class ComClaim {
 public:
  // Claims COM n: fails (null, *error) when ~/.qm900 is refused, when a live
  // emulator holds COM n, or when com<n> is anything but a stale emulator's
  // link (a link the user made is never replaced).
  static std::unique_ptr<ComClaim> Claim(int n, std::string* error);
  ~ComClaim();  // withdraws the link if it is still ours, drops the record
  ComClaim(const ComClaim&) = delete;
  ComClaim& operator=(const ComClaim&) = delete;

  // Makes com<n> name `device` (a pty of this emulator). False (*error) when
  // com<n> has meanwhile become something not ours.
  bool Publish(const std::string& device, std::string* error);
  // Removes com<n> if it still names what we published (the device is gone).
  void Withdraw();
  const std::string& link() const { return link_; }

 private:
  ComClaim(int dir, int lock, int n, std::string link);
  int dir_ = -1;
  int lock_ = -1;
  int n_ = 0;
  std::string link_;
  std::string published_;
};

// ---- Virtual HID sockets ----------------------------------------------------------

// Fills a Unix socket address that reaches `name` inside the directory `dir`
// without walking the directory's path again: /proc/self/fd/<dir>/<name>,
// after checking that this path leads to the very directory `dir` is. Where
// that is not available (no /proc) it falls back to dir_path/name, and the
// peer check of ConnectOwnSocketAt is what stands between a swapped
// directory and a foreign listener. False when the name does not fit.
bool SocketAddressAt(int dir, const std::string& name, const std::string& dir_path,
                     sockaddr_un* addr);
// Connects a SOCK_SEQPACKET socket to `name` in `dir` (a checked directory
// descriptor): only when the socket file is this user's, and only when the
// process listening on it runs as this user (SO_PEERCRED). -1 otherwise;
// nothing is sent on a refused connection.
int ConnectOwnSocketAt(int dir, const std::string& name, const std::string& dir_path);

}  // namespace qm900::platform
