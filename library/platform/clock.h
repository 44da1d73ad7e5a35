// Millisecond tick for receive time-outs: a 32-bit count that wraps, compared
// only as unsigned differences (the GetTickCount contract).
#pragma once
#include <cstdint>

namespace qm900::platform {

uint32_t TickMs();

}  // namespace qm900::platform
