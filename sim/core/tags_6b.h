// ISO 18000-6B tag population of the emulator (filled in with the 6B commands).
#pragma once
#include <cstdint>

namespace sim {

struct Field6B {};

void Populate6B(Field6B& field, int n, uint32_t seed);

}  // namespace sim
