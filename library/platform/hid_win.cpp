// HID devices on Windows: SetupAPI enumeration of the HID interface class,
// the HID class driver for attributes and report lengths, and overlapped
// reads and writes completed through one manual-reset event per device.
//
// A transfer whose wait runs out is cancelled, and the cancellation waited
// for, before the call returns: the driver never writes into (or reads from)
// the report buffer after that, so the buffer can be reused at once and freed
// when the device closes.
#include "platform/win32.h"
#include <setupapi.h>
// mingw-w64's HID headers declare C functions without extern "C" of their own.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/hid.h"

namespace qm900::platform {
namespace {

// The reader's report length (ID, chunk length, 63 bytes): the fallback when
// a device will not tell its own.
constexpr int kDefaultReportLength = 65;
// No HID report is longer than this; a device claiming more is not believed.
constexpr int kMaxReportLength = 4096;

bool IsOpen(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool ReadCaps(HANDLE h, HidCaps* out) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!HidD_GetPreparsedData(h, &preparsed)) return false;
  HIDP_CAPS caps{};
  const bool ok = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
  HidD_FreePreparsedData(preparsed);
  if (!ok) return false;
  out->input_report_length = caps.InputReportByteLength;
  out->output_report_length = caps.OutputReportByteLength;
  return true;
}

int UsableLength(int declared) {
  return declared > 0 && declared <= kMaxReportLength ? declared : kDefaultReportLength;
}

class WinAttributes final : public HidAttributesHandle {
 public:
  explicit WinAttributes(HANDLE h) : h_(h) {}
  ~WinAttributes() override { CloseHandle(h_); }
  WinAttributes(const WinAttributes&) = delete;
  WinAttributes& operator=(const WinAttributes&) = delete;

  bool GetAttributes(HidAttributes* out) override {
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!HidD_GetAttributes(h_, &a)) return false;
    out->vendor_id = a.VendorID;
    out->product_id = a.ProductID;
    return true;
  }
  bool GetCaps(HidCaps* out) override { return ReadCaps(h_, out); }

 private:
  HANDLE h_;
};

class WinIo final : public HidIoHandle {
 public:
  WinIo(HANDLE h, HANDLE event, int input_length, int output_length)
      : h_(h),
        event_(event),
        input_(static_cast<size_t>(input_length)),
        output_(static_cast<size_t>(output_length)) {}
  ~WinIo() override {
    // Nothing is ever left pending (every transfer is finished or cancelled
    // before its call returns); the cancel is a guard, not a step.
    CancelIo(h_);
    CloseHandle(h_);
    CloseHandle(event_);
  }
  WinIo(const WinIo&) = delete;
  WinIo& operator=(const WinIo&) = delete;

  int WriteReport(const uint8_t* report, int length, int wait_ms) override {
    if (length <= 0 || report == nullptr) return -1;
    // The driver takes exactly the device's output report length: a shorter
    // report is padded with zeros, a longer one cut to it.
    std::fill(output_.begin(), output_.end(), 0);
    std::memcpy(output_.data(), report, std::min(output_.size(), static_cast<size_t>(length)));
    StartOverlapped();
    DWORD done = 0;
    const BOOL ok = WriteFile(h_, output_.data(), static_cast<DWORD>(output_.size()), &done, &ov_);
    const int n = Finish(ok, wait_ms);
    if (n < 0) return n;
    return n > 0 ? 1 : 0;
  }

  int ReadReport(uint8_t* report, int room, int wait_ms) override {
    if (room <= 0 || report == nullptr) return -1;
    // The driver fails a read into less than the input report length, so
    // the report lands in the device's own buffer and is copied out.
    StartOverlapped();
    DWORD done = 0;
    const BOOL ok = ReadFile(h_, input_.data(), static_cast<DWORD>(input_.size()), &done, &ov_);
    const int n = Finish(ok, wait_ms);
    if (n <= 0) return n;
    const int got = std::min({n, room, static_cast<int>(input_.size())});
    std::memcpy(report, input_.data(), static_cast<size_t>(got));
    return got;
  }

 private:
  void StartOverlapped() {
    std::memset(&ov_, 0, sizeof ov_);
    ov_.hEvent = event_;
  }

  // The outcome of a transfer just started: its byte count, 0 when it did
  // not finish within wait_ms (it is cancelled), -1 when it failed.
  int Finish(BOOL started_done, int wait_ms) {
    if (!started_done && GetLastError() != ERROR_IO_PENDING) return -1;
    DWORD n = 0;
    if (started_done) return GetOverlappedResult(h_, &ov_, &n, FALSE) ? Count(n) : -1;
    const DWORD wait = wait_ms > 0 ? static_cast<DWORD>(wait_ms) : 0;
    if (WaitForSingleObject(event_, wait) == WAIT_OBJECT_0) {
      return GetOverlappedResult(h_, &ov_, &n, FALSE) ? Count(n) : -1;
    }
    // Out of time: cancel, and wait until the driver has let go of the
    // buffer and the record. A transfer that finished in the meantime still
    // counts.
    CancelIo(h_);
    if (GetOverlappedResult(h_, &ov_, &n, TRUE)) return Count(n);
    return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
  }

  static int Count(DWORD n) { return n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n); }

  HANDLE h_;
  HANDLE event_;
  OVERLAPPED ov_{};
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
};

class WinHidSystem final : public HidSystem {
 public:
  std::vector<HidInterfaceInfo> Enumerate() override {
    std::vector<HidInterfaceInfo> list;
    GUID guid{};
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return list;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA iface{};
      iface.cbSize = sizeof iface;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &iface)) break;
      HidInterfaceInfo info;
      info.detail_readable = DevicePath(set, &iface, &info.path);
      list.push_back(info);
      if (!info.detail_readable) break;  // the caller's search ends here
    }
    SetupDiDestroyDeviceInfoList(set);
    return list;
  }

  std::unique_ptr<HidAttributesHandle> OpenAttributes(const std::string& path) override {
    // No access rights: enough for attributes and capabilities, and it
    // works on devices that others hold open (keyboards, mice).
    HANDLE h =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!IsOpen(h)) return nullptr;
    return std::make_unique<WinAttributes>(h);
  }

  std::unique_ptr<HidIoHandle> OpenIo(const std::string& path) override {
    int ignored = 0;
    return OpenIoWithError(path, &ignored);
  }

  // The reason in POSIX terms, as the handle API reports it.
  std::unique_ptr<HidIoHandle> OpenIoWithError(const std::string& path, int* os_error) override {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (!IsOpen(h)) {
      const DWORD e = GetLastError();
      *os_error = e == ERROR_ACCESS_DENIED                                   ? EACCES
                  : (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? ENOENT
                                                                             : -1;
      return nullptr;
    }
    *os_error = 0;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // manual reset, not signalled
    if (event == nullptr) {
      CloseHandle(h);
      return nullptr;
    }
    HidCaps caps;
    if (!ReadCaps(h, &caps)) caps = HidCaps{};
    return std::make_unique<WinIo>(h, event, UsableLength(caps.input_report_length),
                                   UsableLength(caps.output_report_length));
  }

 private:
  // The interface's device path; false when the system cannot give it.
  static bool DevicePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface, std::string* path) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
    // DWORD-aligned storage for the record; cbSize is the size of its fixed
    // part (5 bytes on 32-bit Windows, 8 on 64-bit), not of the whole.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, iface, detail, size, nullptr, nullptr)) return false;
    // The path ends inside the record; the extra DWORD of storage is zero,
    // so even a path the system left unterminated ends there.
    const size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const char* p = detail->DevicePath;
    *path = std::string(p, strnlen(p, storage.size() * sizeof(DWORD) - offset));
    return !path->empty();
  }
};

}  // namespace

std::shared_ptr<HidSystem> SystemHid() {
  static const std::shared_ptr<HidSystem> system = std::make_shared<WinHidSystem>();
  return system;
}

}  // namespace qm900::platform
