// Gen2 commands of the serial reader (placeholder until the Gen2 family lands).
#include "gen2_tags.h"
#include "serial_reader.h"

namespace sim {

void InstallGen2SerialCommands(SerialReader&) {}
void PopulateGen2(Gen2Field&, int, uint32_t) {}
bool LoadGen2File(Gen2Field&, const std::string&, std::string* error) {
  if (error) *error = "tag files are not supported yet";
  return false;
}

}  // namespace sim
