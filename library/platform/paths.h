// Per-user places on POSIX: the COM table and the virtual HID devices live
// under $HOME/.qm900.
#pragma once
#include <string>

namespace qm900::platform {

// $HOME from the environment, else the password database; empty when neither
// names a directory.
std::string HomeDir();
// HomeDir() + "/.qm900", or empty.
std::string Qm900Dir();

}  // namespace qm900::platform
