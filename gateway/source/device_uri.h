// The form of the library's handle URIs (com:N, serial:PATH, hid:, hid:PATH,
// with ?baud=B on serial ones), checked when the configuration is read so a
// typing mistake is reported with its line instead of at open time.
#pragma once

#include <string>

namespace qm900::gateway {

// Empty when qm_open would take `uri`, else what is wrong with it. Whether
// the device exists is the library's business, at open time.
std::string check_device_uri(const std::string& uri);

}  // namespace qm900::gateway
