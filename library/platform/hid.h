// HID devices as the library needs them: an enumeration of the present HID
// interfaces, an attributes handle per interface (vendor and product ID,
// report lengths) and an I/O handle that moves whole reports, each transfer
// waited for up to a bound. Pccomm is written against this, never against
// the operating system.
//
// Every report that crosses this interface has the layout the reader uses on
// Windows: byte 0 is the report ID (0), then the report's data. Backends
// whose system drops the ID byte of unnumbered reports (Linux hidraw) put it
// back, so callers see one layout everywhere.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm900::platform {

// One enumerated HID interface.
struct HidInterfaceInfo {
  std::string path;             // opaque to callers; handed back to the opener
  bool detail_readable = true;  // false: the system could not name it
  // What the enumeration itself tells, for listing; empty or 0 where the
  // system does not say (the attributes handle is the authority on IDs).
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;
  std::string description;
  int accessible = -1;  // 1 this user may open it, 0 not, -1 unknown
};

struct HidAttributes {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// Report lengths in bytes, report ID included.
struct HidCaps {
  int input_report_length = 0;
  int output_report_length = 0;
};

// The device opened without access rights, only to learn what it is.
class HidAttributesHandle {
 public:
  virtual ~HidAttributesHandle() = default;
  // False when the attributes cannot be read.
  virtual bool GetAttributes(HidAttributes* out) = 0;
  // False when the capabilities cannot be read.
  virtual bool GetCaps(HidCaps* out) = 0;
};

// The device opened for reading and writing.
class HidIoHandle {
 public:
  virtual ~HidIoHandle() = default;
  // Sends one output report of `length` bytes, waiting up to wait_ms for the
  // device to take it. 1 sent, 0 not taken within the wait, -1 the device
  // failed or is gone. Nothing refers to `report` once this returns.
  virtual int WriteReport(const uint8_t* report, int length, int wait_ms) = 0;
  // Receives one input report into `report` (room bytes at most), waiting up
  // to wait_ms for one to arrive (0: only one already waiting). Returns its
  // length, 0 when none came within the wait, -1 when the device failed or is
  // gone. Nothing is stored into `report` once this returns.
  virtual int ReadReport(uint8_t* report, int room, int wait_ms) = 0;
};

// The system's HID devices (or a test's fake ones).
class HidSystem {
 public:
  virtual ~HidSystem() = default;
  // Present HID interfaces, in enumeration order.
  virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
  // Null when the path cannot be opened.
  virtual std::unique_ptr<HidAttributesHandle> OpenAttributes(const std::string& path) = 0;
  virtual std::unique_ptr<HidIoHandle> OpenIo(const std::string& path) = 0;
  // OpenIo that also says why it failed: *os_error is the system's error
  // number (EACCES, ENOENT, ...), or -1 when the system gives none.
  virtual std::unique_ptr<HidIoHandle> OpenIoWithError(const std::string& path, int* os_error) {
    auto io = OpenIo(path);
    *os_error = io ? 0 : -1;
    return io;
  }
};

// The installed system: the test seam's when one is set, else the OS's.
std::shared_ptr<HidSystem> CurrentHidSystem();

// Installs a HID system in place of the operating system's; null restores
// the real one. Returns the previous one (null when it was the real one).
std::shared_ptr<HidSystem> SetHidSystem(std::shared_ptr<HidSystem> system);

// The operating system's devices, without the seam.
std::shared_ptr<HidSystem> SystemHid();

#ifndef _WIN32
// Where virtual HID devices live: Qm900Dir() + "/hid", or empty.
std::string VirtualHidDir();
#endif

}  // namespace qm900::platform
