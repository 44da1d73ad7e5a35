// What Linux's sysfs says of a serial port, for the library's port list and
// for qm900 doctor: whether a tty is a serial port at all, and the USB
// device a USB serial adapter's tty hangs off. Read under `root` ("" for
// the real system; the doctor stages a system under another root for its
// tests). Nothing here opens a device; without sysfs nothing is found.
#pragma once
#include <cstdint>
#include <string>

namespace qm900::platform {

enum class TtyKind {
  kNone,     // not a serial port a reader may be on
  kUsb,      // ttyUSB<n>, ttyACM<n>: a USB serial adapter
  kOnBoard,  // ttyS<n> with hardware behind it
};

// The kind of tty `name` (a name in /dev or /sys/class/tty): ttyUSB<n> and
// ttyACM<n> are USB adapters; ttyS<n> is an on-board UART when the kernel
// found hardware there (<root>/sys/class/tty/ttyS<n>/type is there and not
// 0, "unknown"); anything else, other spellings included, is none.
TtyKind SerialTtyKind(const std::string& root, const std::string& name);

// A USB device as sysfs describes it. Its strings are the device's own
// (untrusted), at most the first 127 bytes of their first line.
struct UsbDevice {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;

  // "FTDI FT232R USB UART": maker and product, either alone, or "".
  std::string Name() const;
};

// The USB device of tty `name`: the nearest ancestor of what
// <root>/sys/class/tty/<name>/device resolves to that has an idVendor file,
// looked for at most 8 levels up and never above <root>/sys. False (and
// *out untouched) when there is none: not a USB device, or no sysfs.
bool UsbDeviceOfTty(const std::string& root, const std::string& name, UsbDevice* out);

}  // namespace qm900::platform
