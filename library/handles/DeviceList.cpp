// qm_list: the serial ports a reader may be on and the HID readers present,
// each with a URI that qm_open takes.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Limits.h"
#include "handles/Uri.h"
#include "transport/PccommHid.h"
#include "platform/hid.h"
#include "platform/serial.h"
#include "qm900_reader.h"

namespace {

// Copies a string into a fixed field, always terminated, never past it.
template <size_t N>
void Put(char (&field)[N], const std::string& value) {
  std::snprintf(field, N, "%s", value.c_str());
}

std::vector<qm_device> Collect() {
  std::vector<qm_device> found;
  for (const qm900::platform::SerialPortInfo& p : qm900::platform::ListSerialPorts()) {
    // A name too long for the record could not be opened from it either.
    if (p.uri.size() >= QM_URI_MAX || p.path.size() >= sizeof(qm_device{}.path)) continue;
    qm_device d{};
    Put(d.uri, p.uri);
    Put(d.path, p.path);
    d.model = QM_MODEL_SERIAL;
    d.vendor_id = p.vendor_id;
    d.product_id = p.product_id;
    Put(d.serial_number, p.serial_number);
    Put(d.description, p.description);
    d.accessible = p.accessible;
    found.push_back(d);
  }
  std::shared_ptr<qm900::platform::HidSystem> system = qm900::platform::CurrentHidSystem();
  if (system) {
    for (const qm900::platform::HidInterfaceInfo& info : system->Enumerate()) {
      if (!info.detail_readable) continue;
      uint16_t vid = info.vendor_id, pid = info.product_id;
      if (vid == 0 && pid == 0) {
        // The enumeration did not say: ask the device.
        auto attributes = system->OpenAttributes(info.path);
        qm900::platform::HidAttributes a;
        if (!attributes || !attributes->GetAttributes(&a)) continue;
        vid = a.vendor_id;
        pid = a.product_id;
      }
      if (vid != qm900::kHidVendorId || pid != qm900::kHidProductId) continue;
      const std::string path = qm900::HidPublicPath(info.path);
      const std::string uri =
          qm900::CanonicalUri(qm900::ReaderUri{qm900::ReaderUri::kHidPath, 0, path, 0, {}});
      if (uri.size() >= QM_URI_MAX || path.size() >= sizeof(qm_device{}.path)) continue;
      qm_device d{};
      Put(d.uri, uri);
      Put(d.path, path);
      d.model = QM_MODEL_HID;
      d.vendor_id = vid;
      d.product_id = pid;
      Put(d.serial_number, info.serial_number);
      Put(d.description, info.description.empty() ? std::string("USB HID reader") : info.description);
      d.accessible = info.accessible;
      found.push_back(d);
    }
  }
  return found;
}

}  // namespace

extern "C" QM_API int QM_CALL qm_list(qm_device* out, size_t room, size_t* count) {
  if (count == nullptr || (out == nullptr && room > 0)) return QM_E_ARG;
  try {
    const std::vector<qm_device> found = Collect();
    for (size_t i = 0; i < found.size() && i < room; ++i) out[i] = found[i];
    *count = found.size();
    return QM_OK;
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  } catch (...) {
    return QM_E_NO_DEVICE;
  }
}
