// The HID reader's RF module behind the tunnel command 0xF7 (placeholder
// until the tunnel lands: the reader refuses the command).
#include "hid_reader.h"

namespace sim {

struct RfModuleState {};

void InstallModuleCommands(HidReader& reader) {
  reader.module = std::make_shared<RfModuleState>();
  reader.Register(0xF7, [](HidReader&, const Request&) { return Answer{kStatusUnknownCommand, {}}; });
}

}  // namespace sim
