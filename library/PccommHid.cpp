// HID half of Pccomm. Placeholder until the HID transport lands: nothing can
// be found, so every HID exchange fails cleanly.
#include "Pccomm.h"

namespace qm900 {

int32_t HidOpen(int32_t, int32_t) { return -1; }
int32_t HidQueryThreshold() { return -1; }
int32_t HidWrite(const uint8_t*, int32_t) { return -1; }
int32_t HidRead(uint8_t*, int32_t, int32_t*, int32_t) { return -1; }
int32_t HidClose() { return 1; }

}  // namespace qm900
