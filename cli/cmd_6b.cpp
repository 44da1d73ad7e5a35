// ISO 18000-6B commands (placeholder until the 6B family lands).
#include <cstdio>

#include "cli.h"

namespace cli {

int Run6BCommand(const GlobalOptions&, const std::vector<std::string>&) {
  std::fprintf(stderr, "qm900: 6b: ISO 18000-6B commands are not available yet\n");
  return 1;
}

}  // namespace cli
