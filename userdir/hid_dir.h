// The virtual HID directory ~/.qm900/hid on POSIX: where qm900-sim's HID
// readers listen (SOCK_SEQPACKET sockets) and how the library reaches them,
// through the checked directory's descriptor and only when the listener is
// this user. Trust rules: checks.h.
#pragma once
#include <sys/un.h>

#include <string>

#include "userdir/checks.h"

namespace qm900::platform {

// Qm900Dir() + "/hid", or empty: the directory as a path, for messages and
// for SocketAddressAt's fall-back.
std::string VirtualHidDirPath();
// Opens ~/.qm900/hid as OpenQm900Dir opens ~/.qm900, looked up inside the
// checked ~/.qm900; a refused ~/.qm900 refuses hid/ too.
int OpenVirtualHidDir(bool create, DirCheck* why);

// Fills a Unix socket address that reaches `name` inside the directory `dir`
// without walking the directory's path again: /proc/self/fd/<dir>/<name>,
// after checking that this path leads to the very directory `dir` is. Where
// that is not available (no /proc) it falls back to dir_path/name, and the
// peer check of ConnectOwnSocketAt is what stands between a swapped
// directory and a foreign listener. False when the name does not fit.
bool SocketAddressAt(int dir, const std::string& name, const std::string& dir_path, sockaddr_un* addr);
// Connects a SOCK_SEQPACKET socket to `name` in `dir` (a checked directory
// descriptor): only when the socket file is this user's, and only when the
// process listening on it runs as this user (SO_PEERCRED). -1 otherwise;
// nothing is sent on a refused connection.
int ConnectOwnSocketAt(int dir, const std::string& name, const std::string& dir_path);

}  // namespace qm900::platform
