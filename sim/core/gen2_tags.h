// Gen2 tag population of the emulator (filled in with the Gen2 commands).
#pragma once
#include <cstdint>
#include <string>

namespace sim {

struct Gen2Field {};

// Random but seeded population of n tags.
void PopulateGen2(Gen2Field& field, int n, uint32_t seed);
// One tag per line: EPC hex, optional TID hex, optional user hex. False with
// a message in *error when the file cannot be used.
bool LoadGen2File(Gen2Field& field, const std::string& path, std::string* error);

}  // namespace sim
