// Win32 serial ports: synchronous handles, 8N1 at the requested rate, driver
// queues of 2048 bytes in and 1024 out.
#include "platform/win32.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/serial.h"

namespace qm900::platform {
namespace {

constexpr DWORD kInQueue = 2048;
constexpr DWORD kOutQueue = 1024;
// A read that fails while the port is still there (a line error the driver
// aborts reads for) is retried after this pause rather than at once, so a
// port stuck in that state cannot turn a receive into a busy loop.
constexpr DWORD kErrorPauseMs = 10;

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE h, const COMMTIMEOUTS& original) : h_(h), original_(original) {}
  ~Win32SerialPort() override {
    // The driver keeps its time-outs after the handle is closed; the next
    // program to open the port finds them as they were before us.
    SetCommTimeouts(h_, &original_);
    CloseHandle(h_);
  }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  void PurgeInput() override {
    PurgeComm(h_, PURGE_RXCLEAR);
    has_held_ = false;
  }
  void PurgeOutput() override { PurgeComm(h_, PURGE_TXCLEAR); }

  int Write(const uint8_t* bytes, int n) override {
    if (n < 0) return -1;
    int done = 0;
    while (done < n) {
      DWORD written = 0;
      if (!WriteFile(h_, bytes + done, static_cast<DWORD>(n - done), &written, nullptr)) {
        ClearError();
        return -1;
      }
      // Success with nothing taken: the system's write time-out ran out (a
      // line held by flow control). Going round again could last for ever.
      if (written == 0) return -1;
      done += static_cast<int>(written);
    }
    return done;
  }

  int BytesWaiting() override {
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(h_, &errors, &stat)) return -1;
    return Clamp(static_cast<uint64_t>(stat.cbInQue) + (has_held_ ? 1u : 0u));
  }

  int Read(uint8_t* dest, int n) override {
    if (n <= 0) return 0;
    int got = 0;
    if (has_held_) {
      dest[got++] = held_;
      has_held_ = false;
    }
    if (got == n) return got;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(h_, &errors, &stat)) return got > 0 ? got : -1;
    const DWORD want = std::min<DWORD>(stat.cbInQue, static_cast<DWORD>(n - got));
    if (want == 0) return got;
    // Only bytes already queued are asked for, so the read cannot block;
    // the time-outs still say "return at once" in case the queue shrank.
    if (!SetReadTimeouts(0)) return got > 0 ? got : -1;
    DWORD read = 0;
    if (!ReadFile(h_, dest + got, want, &read, nullptr)) {
      ClearError();
      return got > 0 ? got : -1;
    }
    return got + static_cast<int>(std::min(read, want));
  }

  int WaitReadable(int ms) override {
    const int waiting = BytesWaiting();
    if (waiting != 0) return waiting > 0 ? 1 : -1;
    if (ms <= 0) return 0;
    // A synchronous handle cannot wait on WaitCommEvent with a bound, but a
    // read can: with these time-outs ReadFile returns as soon as one byte
    // comes, or empty after ms. The byte is held for the next Read.
    if (!SetReadTimeouts(static_cast<DWORD>(ms))) return -1;
    DWORD read = 0;
    uint8_t byte = 0;
    if (!ReadFile(h_, &byte, 1, &read, nullptr)) {
      if (!ClearError()) return -1;  // the port is gone
      Sleep(std::min<DWORD>(kErrorPauseMs, static_cast<DWORD>(ms)));
      return 0;
    }
    if (read == 0) return 0;
    held_ = byte;
    has_held_ = true;
    return 1;
  }

 private:
  static int Clamp(uint64_t n) { return n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n); }

  bool ClearError() {
    COMSTAT stat{};
    DWORD errors = 0;
    return ClearCommError(h_, &errors, &stat) != 0;
  }

  // wait_ms 0: return at once with what is queued. Otherwise return as soon
  // as a byte is queued, or after wait_ms with nothing. The write time-outs
  // stay as the system had them.
  bool SetReadTimeouts(DWORD wait_ms) {
    wait_ms = std::min<DWORD>(wait_ms, MAXDWORD - 1);  // MAXDWORD is not a bound
    if (timeouts_set_ && wait_ms == current_wait_) return true;
    COMMTIMEOUTS t = original_;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = wait_ms == 0 ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = wait_ms;
    if (!SetCommTimeouts(h_, &t)) {
      timeouts_set_ = false;
      return false;
    }
    timeouts_set_ = true;
    current_wait_ = wait_ms;
    return true;
  }

  HANDLE h_;
  COMMTIMEOUTS original_;
  bool timeouts_set_ = false;
  DWORD current_wait_ = 0;
  // The byte a wait took off the line, ahead of the driver's queue.
  bool has_held_ = false;
  uint8_t held_ = 0;
};

}  // namespace

std::string SerialDeviceName(int port) {
  if (port < 0) return {};
  // Only COM1 to COM9 are names that CreateFileA resolves by themselves;
  // from 10 on the port must be named in the device namespace.
  return (port <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(port);
}

namespace {

SerialOpenError FromLastError(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
      return SerialOpenError::kNoDevice;
    // A COM port held by another program refuses with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return SerialOpenError::kBusy;
    default:
      return SerialOpenError::kSetup;
  }
}

}  // namespace

std::unique_ptr<SerialPort> OpenSystemSerial(const SerialTarget& target, int baud, SerialOpenError* error) {
  SerialOpenError ignored = SerialOpenError::kNone;
  if (error == nullptr) error = &ignored;
  *error = SerialOpenError::kSetup;
  std::string name = target.path;
  if (name.empty()) {
    name = SerialDeviceName(target.com);
    if (name.empty()) {
      *error = SerialOpenError::kNoDevice;
      return nullptr;
    }
  } else if (name.size() > 3 && _strnicmp(name.c_str(), "COM", 3) == 0) {
    // "COM12" names go through the device namespace, as SerialDeviceName does.
    name = "\\\\.\\" + name;
  }
  if (baud <= 0) return nullptr;
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = FromLastError(GetLastError());
    return nullptr;
  }
  SetupComm(h, kInQueue, kOutQueue);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS original{};
  if (!GetCommState(h, &dcb) || !GetCommTimeouts(h, &original)) {
    CloseHandle(h);
    return nullptr;
  }
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(h, &dcb)) {
    CloseHandle(h);  // the driver refused the rate: no port stays open
    return nullptr;
  }
  *error = SerialOpenError::kNone;
  return std::make_unique<Win32SerialPort>(h, original);
}

// "COM<n>" with n 1..255 -> n, else 0.
int ComNumber(const char* name) {
  if (_strnicmp(name, "COM", 3) != 0 || name[3] == '\0') return 0;
  int n = 0;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 255) return 0;
    n = n * 10 + (*p - '0');
  }
  return n >= 1 && n <= 255 ? n : 0;
}

// The COM ports the system names: its device names (QueryDosDevice) and the
// serial-port map the drivers fill in (HARDWARE\DEVICEMAP\SERIALCOMM).
// Nothing is opened: opening a port can toggle its lines or, on a Bluetooth
// port, stall for seconds.
std::vector<SerialPortInfo> ListSerialPorts() {
  std::map<int, std::string> found;  // number -> what it maps to
  std::vector<char> names(1 << 16);
  const DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (const char* p = names.data(); n > 0 && p < names.data() + n && *p != '\0'; p += std::strlen(p) + 1) {
    const int com = ComNumber(p);
    char target[512];
    if (com > 0 && QueryDosDeviceA(p, target, sizeof target) != 0) found[com] = target;
  }
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    for (DWORD i = 0; i < 1024; ++i) {
      char value[256], data[64];
      DWORD value_len = sizeof value, data_len = sizeof data - 1, type = 0;
      if (RegEnumValueA(key, i, value, &value_len, nullptr, &type, reinterpret_cast<BYTE*>(data),
                        &data_len) != ERROR_SUCCESS) {
        break;
      }
      if (type != REG_SZ) continue;
      data[data_len] = '\0';
      const int com = ComNumber(data);
      if (com > 0 && found.find(com) == found.end()) found[com] = value;
    }
    RegCloseKey(key);
  }
  std::vector<SerialPortInfo> list;
  for (const auto& [com, target] : found) {
    SerialPortInfo info;
    info.uri = "com:" + std::to_string(com);
    info.path = "COM" + std::to_string(com);
    info.description = info.path + " -> " + target;
    list.push_back(std::move(info));
  }
  return list;
}

// COM numbers name devices only here: the system's COM table has no links.
std::string SystemNetworkComUri(int) { return {}; }

}  // namespace qm900::platform
