// The tick source seam.
#include <utility>

#include "platform/clock.h"

namespace qm900::platform {
namespace {
std::function<uint32_t()>& Source() {
  static std::function<uint32_t()> source;
  return source;
}
}  // namespace

void SetTickSource(std::function<uint32_t()> source) { Source() = std::move(source); }

uint32_t TickMs() {
  const auto& s = Source();
  return s ? s() : SystemTickMs();
}

}  // namespace qm900::platform
