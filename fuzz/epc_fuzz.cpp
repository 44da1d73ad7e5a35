// GS1 tag data on arbitrary input, read two ways: as EPC bytes to decode and
// as a URI to encode. Checks: decoding always succeeds and its texts are
// terminated within their fields; whatever decodes encodes back from its Tag
// URI to the same bytes; whatever encodes from a Tag or Pure Identity URI
// decodes to a scheme, and its Tag URI encodes to the same bytes again.
#include <cstdlib>
#include <cstring>
#include <string>

#include "qm900_reader.h"

namespace {

void Terminated(const char* text, size_t room) {
  if (memchr(text, '\0', room) == nullptr) std::abort();
}

void CheckDecoded(const uint8_t* epc, size_t len) {
  qm_epc_info info;
  if (qm_epc_decode(epc, len, &info) != QM_OK) std::abort();
  Terminated(info.scheme_name, sizeof info.scheme_name);
  Terminated(info.tag_uri, sizeof info.tag_uri);
  Terminated(info.id_uri, sizeof info.id_uri);
  Terminated(info.key_ai, sizeof info.key_ai);
  Terminated(info.key, sizeof info.key);
  Terminated(info.element_string, sizeof info.element_string);
  Terminated(info.digital_link, sizeof info.digital_link);
  if (info.field_count < 0 || info.field_count > QM_EPC_FIELDS) std::abort();
  for (const qm_epc_field& f : info.fields) {
    Terminated(f.name, sizeof f.name);
    Terminated(f.value, sizeof f.value);
  }
  uint8_t again[QM_EPC_MAX];
  size_t n = 0;
  if (qm_epc_encode(info.tag_uri, nullptr, -1, again, sizeof again, &n, nullptr) != QM_OK) {
    std::abort();
  }
  if (n != len || (len > 0 && std::memcmp(again, epc, len) != 0)) std::abort();
  if (info.scheme != QM_EPC_RAW) {
    // The Pure Identity URI with the scheme and filter gives the same bytes.
    const int filter = info.filter;
    if (qm_epc_encode(info.id_uri, info.scheme_name, filter, again, sizeof again, &n, nullptr) != QM_OK ||
        n != len || std::memcmp(again, epc, len) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckDecoded(data, size < QM_EPC_MAX ? size : QM_EPC_MAX);

  const std::string text(reinterpret_cast<const char*>(data), size);  // NULs end it early
  uint8_t epc[QM_EPC_MAX];
  size_t len = 0;
  uint16_t pc = 0;
  const int code = qm_epc_encode(text.c_str(), nullptr, -1, epc, sizeof epc, &len, &pc);
  if (code != QM_OK && code != QM_E_URI && code != QM_E_ARG) std::abort();
  if (code == QM_OK) {
    if (len > QM_EPC_MAX || pc >> 11 != (len + 1) / 2) std::abort();
    qm_epc_info info;
    if (qm_epc_decode(epc, len, &info) != QM_OK) std::abort();
    // A raw URI may carry any bytes, GS1 ones too; the others name a scheme.
    const bool raw_uri = text.compare(0, 12, "urn:epc:raw:") == 0;
    if (info.scheme == QM_EPC_RAW && !raw_uri) std::abort();
    CheckDecoded(epc, len);
  }
  return 0;
}
