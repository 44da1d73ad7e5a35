// HID half of the transport: finding and opening the USB HID reader, cutting
// a message into 65-byte reports and joining the answer's reports again.
//
// A report that arrives after its wait ended stays queued at the device and
// is discarded before the next request goes out, so it cannot pass for the
// answer to a later request.
#include "transport/PccommHid.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace qm900 {
namespace {

// The longest message worth reading: ParseFrame accepts no larger answer.
// A reader that keeps sending full chunks past it is not answering a request,
// and the receive gives up rather than wait on it for ever.
constexpr int kMaxMessage = kMaxHidResponse;
// Stale reports discarded before a request; a bound, so that a device
// flooding reports cannot hold the caller.
constexpr int kMaxStaleReports = 64;

void DiscardStaleReports(HidLink& c) {
  for (int i = 0; i < kMaxStaleReports; ++i) {
    const int n = c.io->ReadReport(c.in_report, kHidReportLen, 0);
    if (n < 0) c.gone = true;
    if (n <= 0) return;
  }
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The enumerated path `path` names: itself, or itself behind the platform's
// "hidapi:" or "virtual:" prefix.
bool SamePath(const std::string& enumerated, const std::string& path) {
  if (enumerated == path) return true;
  for (const char* prefix : {"hidapi:", "virtual:"}) {
    if (StartsWith(enumerated, prefix) &&
        enumerated.compare(std::strlen(prefix), std::string::npos, path) == 0) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<HidLink> MakeLink(std::shared_ptr<platform::HidSystem> system,
                                  std::unique_ptr<platform::HidAttributesHandle> attributes,
                                  const std::string& path) {
  auto c = std::make_unique<HidLink>();
  c->system = std::move(system);
  c->path = path;
  platform::HidCaps caps;
  if (attributes->GetCaps(&caps)) {
    c->input_report_length = caps.input_report_length;
    c->output_report_length = caps.output_report_length;
  }
  c->attributes = std::move(attributes);
  return c;
}

}  // namespace

std::string HidPublicPath(const std::string& path) {
  for (const char* prefix : {"hidapi:", "virtual:"}) {
    if (StartsWith(path, prefix)) return path.substr(std::strlen(prefix));
  }
  return path;
}

std::unique_ptr<HidLink> HidOpen(int32_t vendor_id, int32_t product_id) {
  std::shared_ptr<platform::HidSystem> system = platform::CurrentHidSystem();
  if (!system) return nullptr;
  for (const platform::HidInterfaceInfo& info : system->Enumerate()) {
    // An interface the system cannot name ends the search, as on Windows.
    if (!info.detail_readable) return nullptr;
    auto attributes = system->OpenAttributes(info.path);
    platform::HidAttributes a;
    if (!attributes || !attributes->GetAttributes(&a) || a.vendor_id != vendor_id ||
        a.product_id != product_id) {
      continue;  // not ours: its attributes handle closes here
    }
    auto c = MakeLink(system, std::move(attributes), info.path);
    c->io = system->OpenIo(info.path);
    return c;
  }
  return nullptr;
}

std::unique_ptr<HidLink> HidOpenPath(const std::string& path, HidOpenError* error) {
  *error = HidOpenError::kNoDevice;
  std::shared_ptr<platform::HidSystem> system = platform::CurrentHidSystem();
  if (!system) return nullptr;
  HidOpenError first_failure = HidOpenError::kNone;
  for (const platform::HidInterfaceInfo& info : system->Enumerate()) {
    if (!info.detail_readable) continue;
    const bool named = !path.empty() && SamePath(info.path, path);
    if (!path.empty() && !named) continue;
    auto attributes = system->OpenAttributes(info.path);
    platform::HidAttributes a;
    if (!attributes || !attributes->GetAttributes(&a) || a.vendor_id != kHidVendorId ||
        a.product_id != kHidProductId) {
      if (named) {
        *error = attributes ? HidOpenError::kNotReader : HidOpenError::kNoDevice;
        return nullptr;
      }
      continue;
    }
    int os_error = 0;
    auto io = system->OpenIoWithError(info.path, &os_error);
    if (!io) {
      const HidOpenError why = (os_error == EACCES || os_error == EPERM) ? HidOpenError::kPermission
                               : os_error == ENOENT                      ? HidOpenError::kNoDevice
                                                                         : HidOpenError::kOpen;
      if (named) {
        *error = why;
        return nullptr;
      }
      // The first reader that opens is taken; if none does, the first
      // reader's reason is the answer.
      if (first_failure == HidOpenError::kNone) first_failure = why;
      continue;
    }
    auto c = MakeLink(system, std::move(attributes), info.path);
    c->io = std::move(io);
    *error = HidOpenError::kNone;
    return c;
  }
  if (first_failure != HidOpenError::kNone) *error = first_failure;
  return nullptr;
}

int32_t HidWrite(HidLink* c, const uint8_t* bytes, int32_t count) {
  if (c == nullptr || !c->io) return -1;
  if (count < 0 || (count > 0 && bytes == nullptr)) return -1;
  DiscardStaleReports(*c);
  // L / 63 + 1 reports: all full but the last, which may carry nothing.
  for (int32_t k = 0; k <= count / kHidChunk; ++k) {
    const int32_t chunk = std::min(kHidChunk, count - kHidChunk * k);
    std::memset(c->out_report, 0, sizeof c->out_report);
    c->out_report[0] = 0;  // report ID
    c->out_report[1] = static_cast<uint8_t>(chunk);
    if (chunk > 0) {
      std::memcpy(c->out_report + 2, bytes + kHidChunk * k, static_cast<size_t>(chunk));
    }
    // The outcome is not examined: the next report goes out regardless and
    // the receive shows whether the reader understood.
    if (c->io->WriteReport(c->out_report, kHidReportLen, kHidReportWaitMs) < 0) c->gone = true;
  }
  return 1;
}

int32_t HidRead(HidLink* c, uint8_t* buf, int32_t room, int32_t* out_count, int32_t units) {
  if (c == nullptr || !c->io) return -1;
  if (room < 0) room = 0;
  const uint32_t limit = units > 0 ? static_cast<uint32_t>(units) * kTimeoutUnitMs : 0u;
  int32_t total = 0;   // message bytes received
  int32_t stored = 0;  // of them, those that fit the buffer
  const uint32_t t0 = platform::TickMs();
  for (;;) {
    std::memset(c->in_report, 0, sizeof c->in_report);
    const int n = c->io->ReadReport(c->in_report, kHidReportLen, kHidReportWaitMs);
    if (n < 0) {
      c->gone = true;
      break;  // the device is gone: nothing more will come
    }
    bool full = false;  // a full chunk came: more of the message follows
    if (n >= 2) {
      // A chunk length above 63 is outside the format: the report carries 63
      // bytes at most, and only those it really brought are taken.
      const int chunk = std::min<int>(c->in_report[1], kHidChunk);
      const int got = std::min(chunk, n - 2);
      const int32_t take = std::min(got, room - stored);
      if (take > 0 && buf != nullptr) {
        std::memcpy(buf + stored, c->in_report + 2, static_cast<size_t>(take));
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

}  // namespace qm900
