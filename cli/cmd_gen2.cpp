// Gen2 tag commands (placeholder until the Gen2 family lands).
#include <cstdio>

#include "cli.h"

namespace cli {

int RunGen2Command(const GlobalOptions&, const std::vector<std::string>& args) {
  std::fprintf(stderr, "qm900: %s: Gen2 commands are not available yet\n", args[0].c_str());
  return 1;
}

}  // namespace cli
