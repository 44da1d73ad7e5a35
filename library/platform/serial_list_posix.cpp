// Serial ports for the handle API on POSIX: what a failed COM open ran into,
// and the ports present (COM links, USB serial adapters, on-board ports with
// hardware), with USB IDs from sysfs where Linux gives them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/serial.h"

namespace qm900::platform {
namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The first line of a small sysfs file, or "".
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line.size() > 127 ? line.substr(0, 127) : line;
}

int Accessible(const std::string& path) {
  if (access(path.c_str(), R_OK | W_OK) == 0) return 1;
  return (errno == EACCES || errno == EPERM) ? 0 : -1;
}

// "com<digits>" -> the number, else 0.
int ComNumber(const char* name) {
  if (std::strncmp(name, "com", 3) != 0 || name[3] == '\0') return 0;
  long n = 0;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 100000) return 0;
    n = n * 10 + (*p - '0');
  }
  return static_cast<int>(n);
}

// USB details of tty `name` (ttyUSB0) from sysfs: the USB device is the
// nearest ancestor of the tty's device with an idVendor file.
void UsbDetails(const std::string& name, SerialPortInfo* info) {
  char resolved[PATH_MAX];
  const std::string device = "/sys/class/tty/" + name + "/device";
  if (realpath(device.c_str(), resolved) == nullptr) return;
  std::string dir = resolved;
  for (int depth = 0; depth < 6 && dir.size() > 1; ++depth) {
    const std::string vid = ReadLine(dir + "/idVendor");
    if (!vid.empty()) {
      info->vendor_id = static_cast<uint16_t>(std::strtoul(vid.c_str(), nullptr, 16));
      info->product_id =
          static_cast<uint16_t>(std::strtoul(ReadLine(dir + "/idProduct").c_str(), nullptr, 16));
      info->serial_number = ReadLine(dir + "/serial");
      const std::string maker = ReadLine(dir + "/manufacturer");
      const std::string product = ReadLine(dir + "/product");
      std::string what = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
      info->description = "USB serial adapter" + (what.empty() ? "" : " (" + what + ")");
      return;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
}

// An on-board UART the kernel found hardware for (type 0 is "unknown": no
// port there).
bool OnBoardPresent(const std::string& name) {
  const std::string type = ReadLine("/sys/class/tty/" + name + "/type");
  return !type.empty() && type != "0";
}

}  // namespace

SerialOpenError DiagnoseSerialPort(int port, int /*baud*/) {
  const std::string path = SerialPortPath(port);
  if (path.empty()) return SerialOpenError::kNoDevice;
  // A COM link that exists but that the rule would not follow.
  const std::string dir = Qm900Dir();
  if (!dir.empty()) {
    const std::string link = dir + "/com" + std::to_string(port);
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0 && (path != link || st.st_uid != geteuid())) {
      return SerialOpenError::kUntrusted;
    }
    struct stat d{};
    if (path == link && lstat(dir.c_str(), &d) == 0 &&
        (!S_ISDIR(d.st_mode) || d.st_uid != geteuid() || (d.st_mode & 022) != 0)) {
      return SerialOpenError::kUntrusted;
    }
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return SerialOpenError::kNoDevice;
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    return errno == EACCES || errno == EPERM ? SerialOpenError::kPermission
                                             : SerialOpenError::kNoDevice;
  }
  if (!S_ISCHR(st.st_mode)) return SerialOpenError::kSetup;
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY) return SerialOpenError::kBusy;
    if (errno == EACCES || errno == EPERM) return SerialOpenError::kPermission;
    return errno == ENXIO || errno == ENODEV ? SerialOpenError::kNoDevice : SerialOpenError::kSetup;
  }
  const bool tty = isatty(fd) != 0;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  if (!tty) return SerialOpenError::kSetup;
  return locked ? SerialOpenError::kBusy : SerialOpenError::kSetup;
}

std::vector<SerialPortInfo> ListSerialPorts() {
  std::vector<SerialPortInfo> list;
  // COM links, as far as the COM-number rule would follow them.
  const std::string dir = Qm900Dir();
  if (!dir.empty()) {
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        const int n = ComNumber(e->d_name);
        const std::string link = dir + "/" + e->d_name;
        if (n < 1 || SerialPortPath(n) != link) continue;
        SerialPortInfo info;
        info.uri = "com:" + std::to_string(n);
        char target[PATH_MAX];
        info.path = realpath(link.c_str(), target) != nullptr ? target : link;
        info.description = "COM" + std::to_string(n) + " -> " + info.path;
        info.accessible = Accessible(link);
        if (StartsWith(info.path, "/dev/")) {
          SerialPortInfo usb;
          UsbDetails(info.path.substr(5), &usb);
          info.vendor_id = usb.vendor_id;
          info.product_id = usb.product_id;
          info.serial_number = usb.serial_number;
        }
        list.push_back(std::move(info));
      }
      closedir(d);
    }
  }
  // Device nodes: USB adapters (ttyUSB, ttyACM) and on-board ports.
  std::vector<std::string> names;
  if (DIR* d = opendir("/dev")) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM") ||
          (StartsWith(name, "ttyS") && OnBoardPresent(name))) {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  for (const std::string& name : names) {
    SerialPortInfo info;
    info.path = "/dev/" + name;
    info.uri = "serial:" + info.path;
    info.accessible = Accessible(info.path);
    if (StartsWith(name, "ttyS")) {
      info.description = "on-board serial port";
    } else {
      info.description = "USB serial adapter";
      UsbDetails(name, &info);
    }
    list.push_back(std::move(info));
  }
  std::sort(list.begin(), list.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.uri < b.uri; });
  return list;
}

}  // namespace qm900::platform
