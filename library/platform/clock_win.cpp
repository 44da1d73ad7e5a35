// Millisecond tick on Windows: GetTickCount, which wraps after 49.7 days the
// same way the tick is compared everywhere (unsigned differences).
#include "platform/win32.h"

#include "platform/clock.h"

namespace qm900::platform {

uint32_t SystemTickMs() { return static_cast<uint32_t>(GetTickCount()); }

}  // namespace qm900::platform
