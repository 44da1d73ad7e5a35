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
#include <string>
#include <utility>
#include <vector>

#include "userdir/links.h"
#include "userdir/sysfs.h"
#include "platform/serial.h"

namespace qm900::platform {
namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

int Accessible(const std::string& path) {
  if (access(path.c_str(), R_OK | W_OK) == 0) return 1;
  return (errno == EACCES || errno == EPERM) ? 0 : -1;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts() {
  std::vector<SerialPortInfo> list;
  // COM links the COM rule follows (a device linked by the user, or a live
  // emulator's pty); refused and stale ones are not offered.
  DirCheck dir;
  for (const ComPortInfo& com : ListComPorts(&dir)) {
    if (com.state != ComState::kDeviceLink && com.state != ComState::kLiveEmulator &&
        com.state != ComState::kNetworkLink) {
      continue;
    }
    SerialPortInfo info;
    info.uri = "com:" + std::to_string(com.number);
    if (com.state == ComState::kNetworkLink) {
      // Listed as the user linked it; whether the server answers is the
      // open's to find out.
      info.path = com.target;
      info.description = com.Explain();
      list.push_back(std::move(info));
      continue;
    }
    char target[PATH_MAX];
    info.path = realpath(com.target.c_str(), target) != nullptr ? target : com.target;
    info.description = com.Explain();
    info.accessible = Accessible(info.path);
    UsbDevice usb;
    if (StartsWith(info.path, "/dev/tty") && UsbDeviceOfTty("", info.path.substr(5), &usb)) {
      info.vendor_id = usb.vendor_id;
      info.product_id = usb.product_id;
      info.serial_number = usb.serial;
    }
    list.push_back(std::move(info));
  }
  // Device nodes: USB adapters (ttyUSB, ttyACM) and on-board ports.
  std::vector<std::pair<std::string, TtyKind>> ttys;
  if (DIR* d = opendir("/dev")) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const TtyKind kind = SerialTtyKind("", name);
      if (kind != TtyKind::kNone) ttys.emplace_back(name, kind);
    }
    closedir(d);
  }
  for (const auto& [name, kind] : ttys) {
    SerialPortInfo info;
    info.path = "/dev/" + name;
    info.uri = "serial:" + info.path;
    info.accessible = Accessible(info.path);
    UsbDevice usb;
    if (kind == TtyKind::kOnBoard) {
      info.description = "on-board serial port";
    } else if (UsbDeviceOfTty("", name, &usb)) {
      info.vendor_id = usb.vendor_id;
      info.product_id = usb.product_id;
      info.serial_number = usb.serial;
      info.description = "USB serial adapter" + (usb.Name().empty() ? "" : " (" + usb.Name() + ")");
    } else {
      info.description = "USB serial adapter";
    }
    list.push_back(std::move(info));
  }
  std::sort(list.begin(), list.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.uri < b.uri; });
  return list;
}

}  // namespace qm900::platform
