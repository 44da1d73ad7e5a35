// Virtual HID host (placeholder until the USB HID model lands).
#include "host.h"

namespace sim {

std::unique_ptr<Host> MakeHidHost(World&, const std::string&, const HostOptions&,
                                  std::string* error) {
  *error = "the HID reader is not available in this build";
  return nullptr;
}

}  // namespace sim
