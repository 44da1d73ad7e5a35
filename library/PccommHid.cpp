// HID half of Pccomm: finding and opening the USB HID reader, cutting a
// message into 65-byte reports and joining the answer's reports again.
//
// The connection owns its report buffers, and every platform transfer is
// synchronous: a read or write has either finished or been abandoned by the
// time the call returns, and nothing is ever transferred into a buffer after
// that. A report that arrives after its wait ended stays queued at the device
// and is discarded before the next request goes out, so it cannot pass for
// the answer to a later request.
#include <algorithm>
#include <cstring>

#include "Pccomm.h"
#include "Untfunction.h"
#include "platform/clock.h"
#include "platform/hid.h"

namespace qm900 {
namespace {

// The longest message worth reading: ParseFrame accepts no larger answer.
// A reader that keeps sending full chunks past it is not answering a request,
// and the receive gives up rather than wait on it for ever.
constexpr int kMaxMessage = kMaxHidResponse;
// Stale reports discarded before a request; a bound, so that a device
// flooding reports cannot hold the caller.
constexpr int kMaxStaleReports = 64;
constexpr int kHidTimeoutUnitMs = 200;
constexpr int kOpenQueryUnits = 2;

struct HidConnection {
  std::shared_ptr<platform::HidSystem> system;  // keeps the handles' owner alive
  std::unique_ptr<platform::HidAttributesHandle> attributes;
  std::unique_ptr<platform::HidIoHandle> io;  // null when the I/O open failed
  int input_report_length = 0;
  int output_report_length = 0;
  uint8_t out_report[kHidReportLen] = {};
  uint8_t in_report[kHidReportLen] = {};
};

std::unique_ptr<HidConnection>& Connection() {
  static std::unique_ptr<HidConnection> connection;
  return connection;
}

platform::HidIoHandle* Io() {
  const auto& c = Connection();
  return c ? c->io.get() : nullptr;
}

void DiscardStaleReports(HidConnection& c) {
  for (int i = 0; i < kMaxStaleReports; ++i) {
    if (c.io->ReadReport(c.in_report, kHidReportLen, 0) <= 0) return;
  }
}

}  // namespace

int32_t HidOpen(int32_t vendor_id, int32_t product_id) {
  std::shared_ptr<platform::HidSystem> system = platform::CurrentHidSystem();
  if (!system) return -1;
  for (const platform::HidInterfaceInfo& info : system->Enumerate()) {
    // An interface the system cannot name ends the search, as on Windows.
    if (!info.detail_readable) return -1;
    auto attributes = system->OpenAttributes(info.path);
    platform::HidAttributes a;
    if (!attributes || !attributes->GetAttributes(&a) || a.vendor_id != vendor_id ||
        a.product_id != product_id) {
      continue;  // not ours: its attributes handle closes here
    }
    auto c = std::make_unique<HidConnection>();
    c->system = system;
    c->io = system->OpenIo(info.path);
    platform::HidCaps caps;
    if (attributes->GetCaps(&caps)) {
      c->input_report_length = caps.input_report_length;
      c->output_report_length = caps.output_report_length;
    }
    c->attributes = std::move(attributes);
    Connection() = std::move(c);
    State().threshold = HidQueryThreshold();
    return 1;
  }
  return -1;
}

int32_t HidQueryThreshold() {
  // The frame's length field holds its whole length, 7, where a request
  // built by SendCommand would hold 5; the reader answers it all the same.
  static const uint8_t kQuery[7] = {0x00, 0x07, 0x00, 0x00, 0xF8, 0x02, 0xFD};
  if (HidWrite(kQuery, 7) <= 0) return -1;
  uint8_t rx[kBufSize];
  int32_t received = 0;
  HidRead(rx, kBufSize, &received, kOpenQueryUnits);
  if (received <= 0) return -1;
  int32_t address = 0;
  uint8_t command = 0, status = 0;
  uint8_t data[kBufSize];
  // Parsed as a HID frame whatever the mode: it is not yet 2 here.
  const int32_t m = ParseFrameIn(kModeHid, &address, &command, &status, received, rx, data, kBufSize);
  if (m < 0) return -1;
  if (status != 0) return 0;
  if (m < 3) return -1;  // too short to hold the threshold
  return data[1] * 256 + data[2];
}

int32_t HidWrite(const uint8_t* bytes, int32_t count) {
  platform::HidIoHandle* io = Io();
  if (io == nullptr) return -1;
  if (count < 0 || (count > 0 && bytes == nullptr)) return -1;
  HidConnection& c = *Connection();
  DiscardStaleReports(c);
  // L / 63 + 1 reports: all full but the last, which may carry nothing.
  for (int32_t k = 0; k <= count / kHidChunk; ++k) {
    const int32_t chunk = std::min(kHidChunk, count - kHidChunk * k);
    std::memset(c.out_report, 0, sizeof c.out_report);
    c.out_report[0] = 0;  // report ID
    c.out_report[1] = static_cast<uint8_t>(chunk);
    if (chunk > 0) std::memcpy(c.out_report + 2, bytes + kHidChunk * k, static_cast<size_t>(chunk));
    // The outcome is not examined: the next report goes out regardless and
    // the receive shows whether the reader understood.
    io->WriteReport(c.out_report, kHidReportLen, kHidReportWaitMs);
  }
  return 1;
}

int32_t HidRead(uint8_t* buf, int32_t room, int32_t* out_count, int32_t units) {
  platform::HidIoHandle* io = Io();
  if (io == nullptr) return -1;
  HidConnection& c = *Connection();
  if (room < 0) room = 0;
  const uint32_t limit = units > 0 ? static_cast<uint32_t>(units) * kHidTimeoutUnitMs : 0u;
  int32_t total = 0;     // message bytes received
  int32_t stored = 0;    // of them, those that fit the buffer
  const uint32_t t0 = platform::TickMs();
  for (;;) {
    std::memset(c.in_report, 0, sizeof c.in_report);
    const int n = io->ReadReport(c.in_report, kHidReportLen, kHidReportWaitMs);
    if (n < 0) break;  // the device is gone: nothing more will come
    bool full = false;  // a full chunk came: more of the message follows
    if (n >= 2) {
      // A chunk length above 63 is outside the format: the report carries 63
      // bytes at most, and only those it really brought are taken.
      const int chunk = std::min<int>(c.in_report[1], kHidChunk);
      const int got = std::min(chunk, n - 2);
      const int32_t take = std::min(got, room - stored);
      if (take > 0 && buf != nullptr) {
        std::memcpy(buf + stored, c.in_report + 2, static_cast<size_t>(take));
        stored += take;
      }
      total += got;
      if (chunk < kHidChunk) break;  // the first short chunk ends the message
      full = true;
    }
    if (total > kMaxMessage) break;
    // A message under way is read to its end whatever the time; otherwise
    // the time-out decides.
    if (!full && platform::TickMs() - t0 >= limit) break;
  }
  // A message longer than the buffer cannot be parsed from what was kept:
  // it is dropped whole rather than handed on cut.
  if (total > stored) stored = 0;
  if (out_count != nullptr) *out_count = stored;
  return stored;
}

int32_t HidClose() {
  Connection().reset();
  return 1;
}

}  // namespace qm900
