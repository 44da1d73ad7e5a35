// GS1 tag data in the tool: encoding a URI for the commands that write one,
// and what --decode adds to each read, so every command says the same.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm900_reader.h"

namespace cli {

struct Encoded {
  std::vector<uint8_t> epc;
  uint16_t pc = 0;      // the PC word for the EPC's length
  std::string tag_uri;  // what the EPC decodes to (its scheme and filter as chosen)
};

// Encodes `uri` with `scheme` ("" for the default) and `filter` (-1 for the
// default); "" on success, else why not, in words for the user.
std::string EncodeUri(const std::string& uri, const std::string& scheme, int filter, Encoded* out);

// What --decode adds to a read: empty strings for an EPC that is not GS1.
struct Gs1Read {
  std::string scheme;  // "sgtin-96"
  std::string uri;     // the Pure Identity URI
  std::string key;     // the GS1 key with its AI: "(01)80614141123458"
};
Gs1Read DecodeRead(const uint8_t* epc, size_t len);
// The read's "gs1" object of the JSON lines: {scheme, uri, ai, key}, or null.
nlohmann::ordered_json Gs1Json(const uint8_t* epc, size_t len);

// CLI11 help text of --decode.
extern const char kDecodeHelp[];

}  // namespace cli
