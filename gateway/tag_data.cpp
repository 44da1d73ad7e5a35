// GS1 readings of EPCs with the library's codec (see tag_data.h).
#include "tag_data.h"

#include "qm900_reader.h"

namespace qm900::gateway {

Gs1Id gs1_of(const std::vector<uint8_t>& epc) {
  qm_epc_info info{};
  if (epc.empty() || qm_epc_decode(epc.data(), epc.size(), &info) != QM_OK || info.scheme == QM_EPC_RAW)
    return {};
  return Gs1Id{info.scheme_name, info.id_uri, info.key_ai, info.key};
}

std::string raw_epc_uri(std::string_view hex) {
  const auto bytes = parse_hex(hex);
  qm_epc_info info{};
  if (!bytes || bytes->empty() || qm_epc_decode(bytes->data(), bytes->size(), &info) != QM_OK) return {};
  // An event spooled before the gateway decoded tag data has no gs1
  // object even for a GS1 EPC: its Pure Identity URI all the same.
  return info.scheme == QM_EPC_RAW ? info.tag_uri : info.id_uri;
}

}  // namespace qm900::gateway
