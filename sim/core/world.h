// Everything in the emulated RF field, shared by the serial reader and the
// HID reader's RF module.
#pragma once
#include "gen2_tags.h"
#include "tags_6b.h"

namespace sim {

struct World {
  Gen2Field gen2;
  Field6B iso6b;
};

}  // namespace sim
