// DES and two-key Triple-DES on single 8-byte blocks. No state survives a
// call; safe from any thread.
#pragma once
#include <cstdint>

namespace qm900::des {

// The three exports' bodies, with their results.
int32_t Des(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out);
int32_t Des3(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out);
int32_t Des3Cbc(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out, const uint8_t* iv);

}  // namespace qm900::des
