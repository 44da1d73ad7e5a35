// The serial port as the library needs it: the handful of operations that the
// Windows communications API offers and that Pccomm is written against.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm900::platform {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Discard bytes received but not read (PURGE_RXCLEAR).
  virtual void PurgeInput() = 0;
  // Discard bytes written but not yet sent (PURGE_TXCLEAR).
  virtual void PurgeOutput() = 0;
  // Write all n bytes; returns n, or -1 when the port refused them.
  virtual int Write(const uint8_t* bytes, int n) = 0;
  // Bytes waiting in the driver's input queue (cbInQue); -1 when the port is
  // gone (the device was unplugged, the pty's other side closed).
  virtual int BytesWaiting() = 0;
  // Read up to n bytes that are already waiting, never blocking; returns the
  // count read, or -1 on a read error.
  virtual int Read(uint8_t* dest, int n) = 0;
  // Block until input arrives, the port fails, or ms milliseconds pass.
  // Returns 1 when bytes are waiting, 0 on time-out, -1 when the port is gone.
  virtual int WaitReadable(int ms) = 0;
};

// Why an open failed.
enum class SerialOpenError {
  kNone,
  kNoDevice,    // no such port
  kPermission,  // present, but this user may not open it
  kBusy,        // held by another program
  kSetup,       // not a terminal, or the rate was refused
  kUntrusted,   // the COM link or its folder is not private to this user
};

// What an open names: COM port `com` by the COM-number rule (QM_ComInitial,
// com:N), or, when `path` is set, the device at `path` without that rule (a
// device node, or on Windows a name CreateFileA takes: serial:PATH).
struct SerialTarget {
  int com = 0;
  std::string path;
  static SerialTarget Com(int n) { return SerialTarget{n, {}}; }
  static SerialTarget Path(std::string p) { return SerialTarget{0, std::move(p)}; }
};

// The one way to a serial port: opens `target` at `baud`, 8N1, exclusively;
// null with *error (when given) saying why. Goes through the opener installed
// by SetSerialOpener when there is one (tests put fakes behind this seam),
// else the system's. An opener always gets a place for the reason.
std::unique_ptr<SerialPort> OpenSerial(const SerialTarget& target, int baud,
                                       SerialOpenError* error = nullptr);

using SerialOpener =
    std::function<std::unique_ptr<SerialPort>(const SerialTarget& target, int baud, SerialOpenError* error)>;

// Installs an opener in place of the operating system's; an empty function
// restores the real one. Returns the previous opener.
SerialOpener SetSerialOpener(SerialOpener opener);

// The system's own opener, without the seam (one implementation per OS).
std::unique_ptr<SerialPort> OpenSystemSerial(const SerialTarget& target, int baud,
                                             SerialOpenError* error = nullptr);

// The URI of a reader on the network that COM port n names (a ~/.qm900
// COM link may hold one: userdir/links.h), so that the 42 reach it by its
// number; empty when n names a device, and always while an opener is
// installed (a fake stands for the whole COM table) and on Windows.
std::string NetworkComUri(int n);
// The system's answer, without the seam (one implementation per OS).
std::string SystemNetworkComUri(int n);

// A serial port present on this machine, for listing.
struct SerialPortInfo {
  std::string uri;         // what the handle API opens: "com:3", "serial:/dev/ttyUSB0"
  std::string path;        // the device node
  uint16_t vendor_id = 0;  // USB IDs where the system says, else 0
  uint16_t product_id = 0;
  std::string serial_number;
  std::string description;
  int accessible = -1;  // 1 this user may open it, 0 not, -1 unknown
};

// COM links the COM-number rule would follow, USB serial adapters and the
// on-board ports that have hardware behind them.
std::vector<SerialPortInfo> ListSerialPorts();

#ifdef _WIN32
// The name CreateFileA opens for COM port n: "COM<n>" up to 9, "\\.\COM<n>"
// from 10 on. Empty for n < 0.
std::string SerialDeviceName(int port);
#else
// The device COM port n names on this machine: the target of
// $HOME/.qm900/com<n> when that link exists, else /dev/ttyS<n-1>. Empty for
// n < 1 and when the link is refused (the trust rules of userdir/links.h).
std::string SerialPortPath(int port);
#endif

}  // namespace qm900::platform
