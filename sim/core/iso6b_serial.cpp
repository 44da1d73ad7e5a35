// ISO 18000-6B commands of the serial reader (placeholder until 6B lands).
#include "serial_reader.h"
#include "tags_6b.h"

namespace sim {

void Install6BSerialCommands(SerialReader&) {}
void Populate6B(Field6B&, int, uint32_t) {}

}  // namespace sim
