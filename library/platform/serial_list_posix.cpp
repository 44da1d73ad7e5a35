// Serial ports for the handle API on POSIX: the ports present (COM links the
// COM rule follows, USB serial adapters, on-board ports with hardware), with
// USB IDs from sysfs where Linux gives them.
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

#include "userdir/links.h"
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

std::vector<SerialPortInfo> ListSerialPorts() {
  std::vector<SerialPortInfo> list;
  // COM links the COM rule follows (a device linked by the user, or a live
  // emulator's pty); refused and stale ones are not offered.
  DirCheck dir;
  for (const ComPortInfo& com : ListComPorts(&dir)) {
    if (com.state != ComState::kDeviceLink && com.state != ComState::kLiveEmulator) continue;
    SerialPortInfo info;
    info.uri = "com:" + std::to_string(com.number);
    char target[PATH_MAX];
    info.path = realpath(com.target.c_str(), target) != nullptr ? target : com.target;
    info.description = com.Explain();
    info.accessible = Accessible(info.path);
    if (StartsWith(info.path, "/dev/tty")) {
      SerialPortInfo usb;
      UsbDetails(info.path.substr(5), &usb);
      info.vendor_id = usb.vendor_id;
      info.product_id = usb.product_id;
      info.serial_number = usb.serial_number;
    }
    list.push_back(std::move(info));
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
