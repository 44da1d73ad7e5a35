// Reader URIs of the handle API: com:N, serial:PATH (each with ?baud=B),
// hid:, hid:PATH, and the network readers tcp://HOST:PORT and
// rfc2217://HOST:PORT?baud=B (transport/Network.h). A URI is outside input:
// every part is checked before anything is opened.
#pragma once
#include <string>

#include "transport/Network.h"

namespace qm900 {

struct ReaderUri {
  enum Kind { kCom, kSerialPath, kHidFirst, kHidPath, kTcp, kRfc2217 };
  Kind kind = kCom;
  int com = 0;       // kCom: 1..255
  std::string path;  // kSerialPath, kHidPath
  int baud = 0;      // serial kinds and kRfc2217: one of the reader's rates
  NetTarget net;     // kTcp, kRfc2217
  bool network() const { return kind == kTcp || kind == kRfc2217; }
};

// QM_OK with *out filled, QM_E_ARG for NULL, QM_E_URI for anything else
// that is not a reader URI; then *why (when given) says what is wrong, one
// line, and is "" on success.
int ParseReaderUri(const char* text, ReaderUri* out, const char** why = nullptr);

// The canonical text: "com:3?baud=19200", "serial:/dev/ttyUSB0?baud=115200",
// "hid:", "hid:/dev/hidraw2", "tcp://10.0.0.7:4001",
// "rfc2217://[fe80::1]:4001?baud=57600".
std::string CanonicalUri(const ReaderUri& uri);

}  // namespace qm900
