// qm900 doctor --probe: which port, rate and address a reader answers on.
// The probe opens every port this user may open, except the system console,
// sends the version query at each rate to the broadcast address, and puts
// the port's line settings back afterwards; and asks every HID reader.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "baud.h"
#include "qm900_reader.h"

namespace cli::doctor {

// The address asked; the rates tried are every one a reader knows
// (qm900::baud::kRates), in their order.
constexpr int kProbeAddress = 255;

struct ProbeResult {
  std::string uri;   // what was opened, without ?baud=
  std::string what;  // description from the device list
  int model = QM_MODEL_SERIAL;
  bool answered = false;
  int baud = 0;      // serial: the rate that answered
  int address = -1;  // serial: the address that answered; HID: the reader ID
  int major = 0, minor = 0;
  std::vector<int> tried;
  std::string error;  // why not
};

// The serial port `base` (a URI without ?baud=) at each rate until a reader
// answers; a failure no other rate can mend (busy, no permission, gone)
// ends it early.
ProbeResult ProbeSerial(const std::string& base, const std::string& what);
// A reader on the network (tcp://HOST:PORT or rfc2217://HOST:PORT, any
// ?baud= dropped): the connect and the Telnet set-up, then the version
// query, at each of the five rates where RFC 2217 sets them; what failed
// says whether the connection was refused, timed out, or the Telnet server
// would not be a COM port.
ProbeResult ProbeNetwork(const std::string& uri);
// The HID reader `d`: its version and reader ID.
ProbeResult ProbeHid(const qm_device& d);
// Every device of `devices`, serial ports first (each device once, though a
// COM link may name it too), then the HID readers; `each` sees each result
// as it comes (a port that does not answer takes a second).
std::vector<ProbeResult> ProbeAll(const std::vector<qm_device>& devices,
                                  const std::function<void(const ProbeResult&)>& each);

}  // namespace cli::doctor
