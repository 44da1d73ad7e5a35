// The COM table of ~/.qm900 on POSIX: com<n> links to devices (made by
// qm900 ports link, or by a running qm900-sim for its pty), what COM n opens,
// and the emulator's side, which holds its number for its whole life.
// Trust rules: checks.h.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "userdir/checks.h"
#include "userdir/com_name.h"

namespace qm900::platform {

// ---- Opening a COM port --------------------------------------------------------

// Opens the terminal COM n names: the target of ~/.qm900/com<n> when that
// link exists, else /dev/ttyS<n-1>. The device is opened O_RDWR|O_NOCTTY|
// O_NONBLOCK|O_CLOEXEC and must be a terminal (isatty and tcgetattr); the
// link is read relative to the checked directory's descriptor, so nothing
// between the check and the open can swap it. A refused ~/.qm900 refuses
// every COM number (no fall-back to /dev/ttyS: the table may have been
// tampered with). Returns the descriptor (O_NONBLOCK still set), or -1 with
// the reason in *why.
int OpenComDevice(int n, PortError* why);
// Whether a COM link's text names a reader on the network (tcp://...,
// rfc2217://..., any case) instead of a device. Its form is the library's
// to judge (transport/Network.h); the table only keeps it.
bool IsNetworkTarget(const std::string& target);
// The network URI COM n names: the text of ~/.qm900/com<n> when that is the
// user's own link in a trusted ~/.qm900 and names a reader on the network,
// else empty (COM n is then opened as a device, with its own checks).
std::string ComNetworkUri(int n);
// What COM n is without a link: the on-board port /dev/ttyS<n-1> (COM1 the
// first, as is traditional); empty for n < 1.
std::string OnboardComPath(int n);

// ---- The COM table -------------------------------------------------------------

enum class ComState {
  kNone,           // no com<n> entry: COM n is /dev/ttyS<n-1>
  kDeviceLink,     // a link of this user's to a device (qm900 ports link)
  kNetworkLink,    // a link of this user's naming a reader on the network (its URI)
  kLiveEmulator,   // the link of a running qm900-sim (`pid`)
  kStaleEmulator,  // left by a qm900-sim that is gone: its pty may be anybody's now
  kUntrustedLink,  // com<n> is not a symbolic link owned by this user
  kUntrustedDir,   // ~/.qm900 itself is refused (`dir` says why)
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
// missing directory gives none, with the verdict in *check.
std::vector<ComPortInfo> ListComPorts(DirCheck* check);

// Makes COM n name `target` (qm900 ports link). `target` must be a character
// device (followed through links, so /dev/serial/by-id names work), or a
// network reader's URI (IsNetworkTarget; stored as given, its form checked
// by the caller); a relative path is taken from the working directory and
// stored absolute.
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

}  // namespace qm900::platform
