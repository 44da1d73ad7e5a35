// GS1 tag data in the tool: the one place the commands call the codec.
#include "epc.h"

#include <cstring>

namespace cli {

const char kDecodeHelp[] = "add each tag's Pure Identity URI and GS1 key (where the EPC is GS1 tag data)";

std::string EncodeUri(const std::string& uri, const std::string& scheme, int filter, Encoded* out) {
  uint8_t epc[QM_EPC_MAX];
  size_t len = 0;
  uint16_t pc = 0;
  const int code = qm_epc_encode(uri.c_str(), scheme.empty() ? nullptr : scheme.c_str(), filter, epc,
                                 sizeof epc, &len, &pc);
  if (code == QM_E_URI) {
    return "'" + uri +
           "' gives no EPC: a Tag URI (urn:epc:tag:sgtin-96:F.PREFIX.ITEM.SERIAL), a Pure Identity URI "
           "(urn:epc:id:sgtin:PREFIX.ITEM.SERIAL) or a raw URI (urn:epc:raw:BITS.xHEX) is needed, each field "
           "within what its scheme holds";
  }
  if (code == QM_E_ARG) {
    if (!scheme.empty()) {
      return "--scheme " + scheme + (filter >= 0 ? " or --filter " + std::to_string(filter) : std::string()) +
             " does not go with '" + uri +
             "' (schemes: sgtin-96, sgtin-198, sscc-96, sgln-96, sgln-195, grai-96, grai-170, giai-96, "
             "giai-202, gsrn-96, gsrnp-96, gdti-96, gdti-174, sgcn-96, cpi-96, gid-96; a Tag URI names its "
             "own, GID-96 and raw URIs have no filter)";
    }
    return "--filter " + std::to_string(filter) + " does not go with '" + uri +
           "' (a Tag URI names its own filter; GID-96 and raw URIs have none)";
  }
  if (code != QM_OK) return std::string("cannot encode it: ") + qm_strerror(code);
  qm_epc_info info;
  qm_epc_decode(epc, len, &info);
  out->epc.assign(epc, epc + len);
  out->pc = pc;
  out->tag_uri = info.tag_uri;
  return {};
}

Gs1Read DecodeRead(const uint8_t* epc, size_t len) {
  qm_epc_info info;
  if (qm_epc_decode(epc, len, &info) != QM_OK || info.scheme == QM_EPC_RAW) return {};
  Gs1Read r;
  r.scheme = info.scheme_name;
  r.uri = info.id_uri;
  if (info.key_ai[0] != '\0') r.key = std::string("(") + info.key_ai + ")" + info.key;
  return r;
}

nlohmann::ordered_json Gs1Json(const uint8_t* epc, size_t len) {
  qm_epc_info info;
  if (qm_epc_decode(epc, len, &info) != QM_OK || info.scheme == QM_EPC_RAW) return nullptr;
  nlohmann::ordered_json j = {{"scheme", info.scheme_name}, {"uri", info.id_uri}};
  j["ai"] = info.key_ai[0] != '\0' ? nlohmann::ordered_json(info.key_ai) : nlohmann::ordered_json(nullptr);
  j["key"] = info.key[0] != '\0' ? nlohmann::ordered_json(info.key) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace cli
