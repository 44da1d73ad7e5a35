// The serial port as the library needs it: the handful of operations that the
// Windows communications API offers and that Pccomm is written against.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

using SerialOpener = std::function<std::unique_ptr<SerialPort>(int port, int baud)>;

// Opens COM port `port` at `baud`, 8N1, exclusively; nullptr when it cannot
// be opened or the rate is refused. Goes through the opener installed by
// SetSerialOpener when there is one (tests put fakes behind this seam).
std::unique_ptr<SerialPort> OpenSerialPort(int port, int baud);

// Installs an opener in place of the operating system's; an empty function
// restores the real one. Returns the previous opener.
SerialOpener SetSerialOpener(SerialOpener opener);

// The system's own opener, without the seam.
std::unique_ptr<SerialPort> OpenSystemSerialPort(int port, int baud);

#ifdef _WIN32
// The name CreateFileA opens for COM port n: "COM<n>" up to 9, "\\.\COM<n>"
// from 10 on. Empty for n < 0.
std::string SerialDeviceName(int port);
#else
// The device COM port n names on this machine: the target of
// $HOME/.qm900/com<n> when that link exists, else /dev/ttyS<n-1>. Empty for
// n < 1 and when the link is refused (the trust rules of platform/paths.h).
std::string SerialPortPath(int port);
#endif

}  // namespace qm900::platform
