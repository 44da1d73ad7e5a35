// The gateway's use of the library's tag data (qm_epc_decode): an EPC's
// GS1 reading for the events' `gs1` object, and the raw URI EPCIS takes for
// an EPC that is not GS1. The rules are the library's; only the forms the
// gateway writes are made here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.h"

namespace qm900::gateway {

// No scheme for an EPC that is not GS1 (raw): its events carry no `gs1`.
Gs1Id gs1_of(const std::vector<uint8_t>& epc);

// The URI EPCIS lists for an EPC (in hex, as events carry it) whose event
// has no gs1 object: urn:epc:raw:BITS.xHEX; the Pure Identity URI of a GS1
// EPC spooled before the gateway decoded tag data. "" for text that is no EPC.
std::string raw_epc_uri(std::string_view hex);

}  // namespace qm900::gateway
