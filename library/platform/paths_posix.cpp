// Home directory lookup for the per-user COM table and virtual HID devices.
#include "platform/paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace qm900::platform {

std::string HomeDir() {
  const char* home = getenv("HOME");
  // A relative or empty HOME falls through, so the result never depends on the working directory.
  if (home != nullptr && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384u);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry yields 0 with found null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string Qm900Dir() {
  std::string home = HomeDir();
  if (home.empty()) return {};
  // HOME "/" gives "/.qm900", "/home/u" gives "/home/u/.qm900".
  if (home.back() != '/') home += '/';
  return home + ".qm900";
}

}  // namespace qm900::platform
