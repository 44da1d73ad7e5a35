// Readers on the network: a serial line carried by a device server, raw over
// TCP (tcp://HOST:PORT, the server's port settings fixed on the server) or
// by Telnet with the COM-PORT option (rfc2217://HOST:PORT?baud=N, the client
// sets the line). Either is a serial port to the layers above, so the one
// frame receiver (ComReceiveFrame) reads its stream, however TCP cuts it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial.h"

namespace qm900 {

struct NetTarget {
  enum Kind { kTcp, kRfc2217 };
  Kind kind = kTcp;
  std::string host;  // a name, an IPv4 address, or an IPv6 address (no brackets)
  int port = 0;      // 1..65535
  int baud = 0;      // kRfc2217: one of the reader's rates; kTcp: 0 (the server's)
};

// Whether `uri` names a network scheme (tcp: or rfc2217:, any case), right
// or wrong: the URIs ParseNetUri is the judge of.
bool IsNetUri(const std::string& uri);

// Parses tcp://HOST:PORT or rfc2217://HOST:PORT[?baud=N] (HOST a name, an
// IPv4 address or [IPv6]; rfc2217 without a rate takes kDefaultBaud).
// Null with *out filled, else why the URI is refused, one line.
const char* ParseNetUri(const std::string& uri, NetTarget* out);

// Why a ?baud= is refused: "the rate is none of the reader's: 9600, ...
// or 115200" (the URIs of every scheme say it alike).
const char* UnknownRateReason();

// The pieces of every URI's grammar that the transport needs too (it
// cannot reach the handles' URI parser): a decimal number of at most
// `digits` digits and nothing else; and a query that is "baud=B" with B one
// of the reader's rates, null with *baud set, or why not.
bool ParseDecimal(const std::string& s, size_t digits, int* out);
const char* ParseBaudQuery(const std::string& query, int* baud);

// "tcp://host:4001", "rfc2217://[::1]:4001?baud=57600".
std::string CanonicalNetUri(const NetTarget& target);

// Why an open failed.
enum class NetOpenError {
  kNone,
  kNoHost,       // the name does not resolve
  kRefused,      // nothing listens there
  kTimeout,      // no connection, or no Telnet answer, within the time-out
  kUnreachable,  // no route to the server
  kNotComPort,   // a Telnet server that refuses the COM-PORT option
  kRate,         // the server did not take the rate
  kClosed,       // the server closed the connection while it was set up
                 // (another client holds the port, as a device server says)
};

// One line for each of them ("the device server refused the connection").
const char* NetOpenErrorText(NetOpenError e);

// Connects to `target` and, for rfc2217, negotiates the COM-PORT option and
// sets the rate, 8N1, no flow control, and purges the server's buffers; all
// within timeout_ms. Null with *error saying why.
std::unique_ptr<platform::SerialPort> NetOpen(const NetTarget& target, int timeout_ms, NetOpenError* error);

}  // namespace qm900
