// HID devices on POSIX: real readers through hidapi (hidraw backend), then
// the virtual devices that qm900-sim and the tests provide - SOCK_SEQPACKET
// sockets at ~/.qm900/hid/<vid>_<pid>_<name>.sock, one message per report.
#include "platform/hid.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "userdir/hid_dir.h"

#ifdef QM900_HAVE_HIDAPI
#include <hidapi/hidapi.h>
#endif

namespace qm900::platform {
namespace {

// The reader's reports: ID 0, chunk length, 63 bytes.
constexpr int kReportLength = 65;
constexpr char kHidapiPrefix[] = "hidapi:";
constexpr char kVirtualPrefix[] = "virtual:";

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<vvvv>_<pppp>_<name>.sock" with a non-empty name.
bool ParseVirtualName(const std::string& name, HidAttributes* out) {
  static const std::string kSuffix = ".sock";
  if (name.size() < 11 + kSuffix.size() || name[4] != '_' || name[9] != '_') return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  unsigned ids[2] = {0, 0};
  for (size_t part = 0; part < 2; ++part) {
    for (size_t i = 0; i < 4; ++i) {
      const int d = HexDigit(name[part * 5 + i]);
      if (d < 0) return false;
      ids[part] = ids[part] * 16 + static_cast<unsigned>(d);
    }
  }
  out->vendor_id = static_cast<uint16_t>(ids[0]);
  out->product_id = static_cast<uint16_t>(ids[1]);
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Milliseconds left of a wait that began at `start`.
int Remaining(uint32_t start, int wait_ms) {
  if (wait_ms <= 0) return 0;
  const uint32_t spent = SystemTickMs() - start;
  return spent >= static_cast<uint32_t>(wait_ms) ? 0 : wait_ms - static_cast<int>(spent);
}

// ---- Virtual devices -------------------------------------------------------

class FixedAttributes final : public HidAttributesHandle {
 public:
  explicit FixedAttributes(HidAttributes a) : attributes_(a) {}
  bool GetAttributes(HidAttributes* out) override {
    *out = attributes_;
    return true;
  }
  bool GetCaps(HidCaps* out) override {
    out->input_report_length = kReportLength;
    out->output_report_length = kReportLength;
    return true;
  }

 private:
  HidAttributes attributes_;
};

class VirtualIo final : public HidIoHandle {
 public:
  explicit VirtualIo(int fd) : fd_(fd) {}
  ~VirtualIo() override { close(fd_); }
  VirtualIo(const VirtualIo&) = delete;
  VirtualIo& operator=(const VirtualIo&) = delete;

  int WriteReport(const uint8_t* report, int length, int wait_ms) override {
    if (length <= 0) return -1;
    const uint32_t start = SystemTickMs();
    for (;;) {
      const ssize_t n = send(fd_, report, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == length) return 1;
      if (n >= 0) return -1;  // a seqpacket send is all or nothing
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const int left = Remaining(start, wait_ms);
      if (left == 0) return 0;
      if (Wait(POLLOUT, left) < 0) return -1;
    }
  }

  int ReadReport(uint8_t* report, int room, int wait_ms) override {
    if (room <= 0) return -1;
    const uint32_t start = SystemTickMs();
    for (;;) {
      // An answer is rarely there the moment a wait begins: wait first.
      const int left = Remaining(start, wait_ms);
      if (left > 0 && Wait(POLLIN, left) < 0) return -1;
      // A message longer than room is cut by the kernel, never stored past it.
      const ssize_t n = recv(fd_, report, static_cast<size_t>(room), MSG_DONTWAIT);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return -1;  // the device went away (reports are never empty)
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (Remaining(start, wait_ms) == 0) return 0;
    }
  }

 private:
  // poll for `events` up to ms: 1 ready or hung up, 0 not within ms (or
  // interrupted), -1 on a poll failure.
  int Wait(short events, int ms) {
    pollfd p{fd_, events, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
  }

  int fd_;
};

// The virtual devices in ~/.qm900/hid, by name: sockets of this user's only,
// listed through the checked directory's descriptor (nothing at all when the
// directory is refused, see userdir/hid_dir.h).
std::vector<std::string> VirtualSockets() {
  std::vector<std::string> names;
  const int dir = OpenVirtualHidDir(false, nullptr);
  if (dir < 0) return names;
  const int listing = dup(dir);
  DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (d == nullptr) {
    if (listing >= 0) close(listing);
    close(dir);
    return names;
  }
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    HidAttributes ignored;
    struct stat st {};
    if (ParseVirtualName(name, &ignored) && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) {
      names.push_back(name);
    }
  }
  closedir(d);
  close(dir);
  std::sort(names.begin(), names.end());
  const std::string prefix = VirtualHidDir() + "/";
  for (std::string& n : names) n = prefix + n;
  return names;
}

// A connected socket to the device, or -1. The path is only a name: the
// socket is looked up again in a freshly checked ~/.qm900/hid, and reached
// through that directory's descriptor (ConnectOwnSocketAt), never by
// walking the path, so a directory swapped in after the check is never
// reached; and the listener must be this user.
int ConnectVirtual(const std::string& path) {
  const std::string dir_path = VirtualHidDir();
  if (dir_path.empty() || DirName(path) != dir_path) return -1;
  const int dir = OpenVirtualHidDir(false, nullptr);
  if (dir < 0) return -1;
  const int fd = ConnectOwnSocketAt(dir, BaseName(path), dir_path);
  close(dir);
  return fd;
}

std::unique_ptr<HidIoHandle> OpenVirtualIo(const std::string& path) {
  const int fd = ConnectVirtual(path);
  if (fd < 0) return nullptr;
  return std::make_unique<VirtualIo>(fd);
}

// A socket file nobody listens on is what an emulator that died leaves
// behind: an unplugged device, whose attributes cannot be read.
bool VirtualPresent(const std::string& path) {
  const int fd = ConnectVirtual(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---- Real devices through hidapi ---------------------------------------------

#ifdef QM900_HAVE_HIDAPI
// hidapi's wide strings, for listing: ASCII kept, anything else as '?'.
std::string Narrow(const wchar_t* w) {
  std::string out;
  for (; w != nullptr && *w != 0 && out.size() < 63; ++w) {
    out += (*w >= 0x20 && *w < 0x7F) ? static_cast<char>(*w) : '?';
  }
  return out;
}

class HidapiIo final : public HidIoHandle {
 public:
  explicit HidapiIo(hid_device* dev) : dev_(dev) {}
  ~HidapiIo() override { hid_close(dev_); }
  HidapiIo(const HidapiIo&) = delete;
  HidapiIo& operator=(const HidapiIo&) = delete;

  // hidraw takes the report ID as the first byte and, for an unnumbered
  // report (ID 0), sends only what follows it. The write itself cannot be
  // bounded through hidapi; the kernel's own USB time-out ends a stall.
  int WriteReport(const uint8_t* report, int length, int /*wait_ms*/) override {
    if (length <= 0) return -1;
    return hid_write(dev_, report, static_cast<size_t>(length)) >= 0 ? 1 : -1;
  }

  // hidraw hands over an unnumbered input report without its ID byte; the
  // reader's reports are unnumbered, so the 0 is put back in front.
  int ReadReport(uint8_t* report, int room, int wait_ms) override {
    if (room < 2) return -1;
    report[0] = 0;
    const int n = hid_read_timeout(dev_, report + 1, static_cast<size_t>(room - 1), wait_ms);
    if (n < 0) return -1;
    return n == 0 ? 0 : n + 1;
  }

 private:
  hid_device* dev_;
};
#endif

class PosixHidSystem final : public HidSystem {
 public:
  std::vector<HidInterfaceInfo> Enumerate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HidInterfaceInfo> list;
    real_.clear();
#ifdef QM900_HAVE_HIDAPI
    if (hid_device_info* devices = hid_enumerate(0, 0)) {
      for (const hid_device_info* d = devices; d != nullptr; d = d->next) {
        HidInterfaceInfo info;
        info.detail_readable = d->path != nullptr && d->path[0] != '\0';
        if (info.detail_readable) {
          info.path = std::string(kHidapiPrefix) + d->path;
          real_[info.path] = HidAttributes{d->vendor_id, d->product_id};
          info.vendor_id = d->vendor_id;
          info.product_id = d->product_id;
          info.serial_number = Narrow(d->serial_number);
          info.description = Narrow(d->product_string);
          info.accessible = access(d->path, R_OK | W_OK) == 0 ? 1 : (errno == EACCES ? 0 : -1);
        }
        list.push_back(std::move(info));
      }
      hid_free_enumeration(devices);
    }
#endif
    for (const std::string& socket : VirtualSockets()) {
      HidInterfaceInfo info;
      info.path = kVirtualPrefix + socket;
      HidAttributes a;
      if (ParseVirtualName(BaseName(socket), &a)) {
        info.vendor_id = a.vendor_id;
        info.product_id = a.product_id;
      }
      info.description = "virtual HID device " + BaseName(socket);
      info.accessible = 1;  // our own socket in our own directory
      list.push_back(std::move(info));
    }
    return list;
  }

  std::unique_ptr<HidAttributesHandle> OpenAttributes(const std::string& path) override {
    if (StartsWith(path, kVirtualPrefix)) {
      const std::string socket = path.substr(std::strlen(kVirtualPrefix));
      HidAttributes a;
      if (!ParseVirtualName(BaseName(socket), &a) || !VirtualPresent(socket)) return nullptr;
      return std::make_unique<FixedAttributes>(a);
    }
    // hidraw cannot open a device without access rights, so the attributes
    // of a real device are the ones its enumeration reported.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = real_.find(path);
    if (it == real_.end()) return nullptr;
    return std::make_unique<FixedAttributes>(it->second);
  }

  std::unique_ptr<HidIoHandle> OpenIo(const std::string& path) override {
    int ignored = 0;
    return OpenIoWithError(path, &ignored);
  }

  std::unique_ptr<HidIoHandle> OpenIoWithError(const std::string& path, int* os_error) override {
    *os_error = -1;
    if (StartsWith(path, kVirtualPrefix)) {
      errno = 0;
      auto io = OpenVirtualIo(path.substr(std::strlen(kVirtualPrefix)));
      *os_error = io ? 0 : (errno != 0 ? errno : ENOENT);
      return io;
    }
#ifdef QM900_HAVE_HIDAPI
    if (StartsWith(path, kHidapiPrefix)) {
      const char* node = path.c_str() + std::strlen(kHidapiPrefix);
      hid_device* dev = nullptr;
      {
        // hidapi sets itself up on first use, which is not safe from two
        // threads at once.
        std::lock_guard<std::mutex> lock(mutex_);
        errno = 0;
        dev = hid_open_path(node);
        *os_error = errno;
      }
      if (dev == nullptr) {
        // hidapi does not say why; the node itself does.
        if (access(node, F_OK) != 0) {
          *os_error = ENOENT;
        } else if (access(node, R_OK | W_OK) != 0) {
          *os_error = EACCES;
        } else if (*os_error == 0) {
          *os_error = -1;
        }
        return nullptr;
      }
      *os_error = 0;
      return std::make_unique<HidapiIo>(dev);
    }
#endif
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, HidAttributes> real_;  // from the last enumeration
};

}  // namespace

std::string VirtualHidDir() {
  const std::string dir = Qm900Dir();
  return dir.empty() ? dir : dir + "/hid";
}

std::shared_ptr<HidSystem> SystemHid() {
  static const std::shared_ptr<HidSystem> system = std::make_shared<PosixHidSystem>();
  return system;
}

}  // namespace qm900::platform
