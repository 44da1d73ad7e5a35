// Handle-URI check through the library's own parser, so the configuration
// accepts exactly what qm_open will take.
#include "device_uri.h"

#include "baud.h"
#include "qm900_reader.h"

namespace qm900::gateway {

std::string check_device_uri(const std::string& uri) {
  // A NUL would end the URI early for the library, and what it checked
  // would not be what the configuration says.
  const int code = uri.find('\0') == std::string::npos ? qm_check_uri(uri.c_str()) : QM_E_URI;
  if (code == QM_OK) return {};
  return std::string(qm_strerror(code)) +
         " (a reader URI is com:N with N 1 to 255, serial:/PATH, hid: or hid:PATH; "
         "serial ones may add ?baud= " +
         baud::List() + ")";
}

}  // namespace qm900::gateway
