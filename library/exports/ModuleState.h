// The 42 exports' module-wide state: the connection mode, and the two models'
// default readers, each a handle of its own that lives as long as the process
// (so the HID reader's threshold survives reopening). The exports open and
// use them only through the handles' internal interface, as qm_open's
// handles are.
#pragma once
#include <cstdint>
#include <mutex>

#include "handles/Handle.h"

namespace qm900 {

struct ModuleState {
  int32_t mode = kModeClosed;
  qm_reader serial{kModeSerial};
  qm_reader usb{kModeHid};
  // What commands run on with nothing open: the serial model's routines,
  // which find no link.
  qm_reader none{kModeClosed};
};

// Touch only while holding ModuleMutex().
ModuleState& State();
// Every export holds this for its whole call.
std::mutex& ModuleMutex();
// The default reader of the current mode, and its record.
qm_reader& ModuleReader();
Connection& ModuleRecord();

// The connection exports' bodies, with their results (under ModuleMutex).
int32_t ComInitial(int32_t port, int32_t baud);
int32_t ComFree();
int32_t UsbHidInitial();
int32_t UsbHidFree();

}  // namespace qm900
