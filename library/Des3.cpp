// Placeholder for the DES; replaced when that family lands.
#include "Des3.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace qm900::des {

int32_t Des(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out) {
  return -1;
}

int32_t Des3(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out) {
  return -1;
}

int32_t Des3Cbc(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out,                 const uint8_t* iv) {
  return -1;
}


}  // namespace qm900::des
