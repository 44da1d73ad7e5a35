#include "paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace sim {

std::string Qm900Dir() {
  const char* home = getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty() || h[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) h = pw->pw_dir;
  }
  if (h.empty()) return {};
  if (h.back() != '/') h += '/';
  return h + ".qm900";
}

}  // namespace sim
