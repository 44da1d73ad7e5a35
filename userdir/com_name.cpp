// The spelling of COM numbers (com_name.h), the same on every system.
#include "userdir/com_name.h"

#include <climits>

namespace qm900::platform {

std::string ComLinkName(int n) { return n < 1 ? std::string() : "com" + std::to_string(n); }

std::string ComDisplayName(int n) { return n < 1 ? std::string() : "COM" + std::to_string(n); }

int ComNumberOfLinkName(const std::string& name) {
  constexpr size_t kPrefix = 3;  // "com"
  if (name.size() <= kPrefix || name.compare(0, kPrefix, "com") != 0 || name[kPrefix] == '0') return 0;
  long long n = 0;
  for (size_t at = kPrefix; at < name.size(); ++at) {
    const char c = name[at];
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return 0;
  }
  return static_cast<int>(n);
}

}  // namespace qm900::platform
