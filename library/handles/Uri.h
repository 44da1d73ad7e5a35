// Reader URIs of the handle API: com:N, serial:PATH (each with ?baud=B),
// hid: and hid:PATH. A URI is outside input: every part is checked before
// anything is opened.
#pragma once
#include <string>

namespace qm900 {

struct ReaderUri {
  enum Kind { kCom, kSerialPath, kHidFirst, kHidPath };
  Kind kind = kCom;
  int com = 0;       // kCom: 1..255
  std::string path;  // kSerialPath, kHidPath
  int baud = 0;      // serial kinds: one of the reader's rates
};

// QM_OK with *out filled, QM_E_ARG for NULL, QM_E_URI for anything else
// that is not a reader URI.
int ParseReaderUri(const char* text, ReaderUri* out);

// The canonical text: "com:3?baud=19200", "serial:/dev/ttyUSB0?baud=115200",
// "hid:", "hid:/dev/hidraw2".
std::string CanonicalUri(const ReaderUri& uri);

}  // namespace qm900
