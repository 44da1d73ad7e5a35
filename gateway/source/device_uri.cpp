// Handle-URI check through the library's own parser, so the configuration
// accepts exactly what qm_open will take.
#include "device_uri.h"

#include "qm900_reader.h"

namespace qm900::gateway {

std::string check_device_uri(const std::string& uri) {
  // A NUL would end the URI early for the library, and what it checked
  // would not be what the configuration says.
  const int code = uri.find('\0') == std::string::npos ? qm_check_uri(uri.c_str()) : QM_E_URI;
  if (code == QM_OK) return {};
  if (code != QM_E_URI) return qm_strerror(code);
  // The library's own reason ("no port: write HOST:PORT", "tcp:// takes no
  // ?baud=: ..."), so the configuration and qm_open never disagree.
  return std::string(qm_strerror(code)) + ": " + qm_uri_reason(uri.c_str());
}

}  // namespace qm900::gateway
