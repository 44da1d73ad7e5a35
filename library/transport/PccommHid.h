// USB HID input and output over the platform layer: finding and opening a
// reader, cutting a message into 65-byte reports and joining the answer's
// reports again. Moves bytes only; it knows no command and keeps no state of
// its own beyond the link it hands out.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Limits.h"
#include "platform/hid.h"

namespace qm900 {

// One open HID device. The link owns its report buffers, and every platform
// transfer is synchronous: a read or write has either finished or been
// abandoned by the time the call returns, and nothing is ever transferred
// into a buffer after that.
struct HidLink {
  std::shared_ptr<platform::HidSystem> system;  // keeps the handles' owner alive
  std::unique_ptr<platform::HidAttributesHandle> attributes;
  std::unique_ptr<platform::HidIoHandle> io;  // null when the I/O open failed
  std::string path;                           // as the system enumerated it
  int input_report_length = 0;
  int output_report_length = 0;
  bool gone = false;  // a transfer found the device gone
  uint8_t out_report[kHidReportLen] = {};
  uint8_t in_report[kHidReportLen] = {};
};

// Finds the first HID device with this vendor and product ID and opens it;
// null when none matched. A match whose I/O cannot be opened is still
// returned (its transfers fail), as the reader's own software does.
std::unique_ptr<HidLink> HidOpen(int32_t vendor_id, int32_t product_id);

// Why HidOpenPath failed.
enum class HidOpenError { kNone, kNoDevice, kNotReader, kPermission, kOpen };

// Opens the device the enumeration lists under `path` (the platform's path,
// or the same without its "hidapi:"/"virtual:" prefix), or with an empty
// path the first reader, if it carries the reader's IDs and its I/O opens.
std::unique_ptr<HidLink> HidOpenPath(const std::string& path, HidOpenError* error);

// A platform path as users see it: without the "hidapi:"/"virtual:" prefix.
std::string HidPublicPath(const std::string& path);

// Sends a message as 63-byte report chunks; 1, or -1 when nothing is open.
int32_t HidWrite(HidLink* c, const uint8_t* bytes, int32_t count);
// Joins report chunks until the first short one; stores at most `room`
// bytes. Returns the bytes collected (also in *out_count), -1 when nothing
// is open.
int32_t HidRead(HidLink* c, uint8_t* buf, int32_t room, int32_t* out_count, int32_t units);

}  // namespace qm900
