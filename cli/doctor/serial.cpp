// The doctor's look at serial ports: the USB adapters and on-board ports
// sysfs knows (userdir/sysfs.h, the same scan as the library's port list),
// whether this user may open each, and the system console, which no reader
// can share. On Windows, the ports the library lists.
#include <sys/stat.h>

#include <algorithm>

#include "doctor/checks.h"
#ifndef _WIN32
#include "userdir/sysfs.h"
#endif

namespace cli::doctor {

#ifndef _WIN32
std::vector<SerialDevice> SerialDevices(const System& sys) {
  namespace p = qm900::platform;
  std::vector<SerialDevice> list;
  for (const std::string& name : DirEntries(sys.At("/sys/class/tty"))) {
    const p::TtyKind kind = p::SerialTtyKind(sys.root, name);
    if (kind == p::TtyKind::kNone) continue;
    SerialDevice d;
    d.name = name;
    d.usb = kind == p::TtyKind::kUsb;
    d.devnum = FirstLine(sys.At("/sys/class/tty/" + name + "/dev"));
    p::UsbDevice usb;
    if (d.usb && p::UsbDeviceOfTty(sys.root, name, &usb)) {
      d.vid = usb.vendor_id;
      d.pid = usb.product_id;
      d.product = usb.Name();
    }
    list.push_back(std::move(d));
  }
  return list;
}

std::string Describe(const SerialDevice& d) {
  if (!d.usb) return "on-board serial port /dev/" + d.name;
  std::string text = "USB serial adapter /dev/" + d.name;
  if (d.vid != 0 || d.pid != 0)
    text += " (" + Hex4(d.vid) + ":" + Hex4(d.pid) + (d.product.empty() ? "" : " " + d.product) + ")";
  return text;
}

std::vector<std::string> ConsoleTerminals(const System& sys) {
  std::vector<std::string> names;
  const std::string active = FirstLine(sys.At("/sys/class/tty/console/active"));
  size_t at = 0;
  while (at < active.size()) {
    size_t end = active.find(' ', at);
    if (end == std::string::npos) end = active.size();
    if (end > at) names.push_back(active.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool IsConsole(const std::vector<std::string>& consoles, const std::string& name) {
  return std::find(consoles.begin(), consoles.end(), name) != consoles.end();
}

Findings CheckSerialPorts(const System& sys, const User& user, const std::vector<SerialDevice>& devices) {
  Findings found;
  const std::vector<std::string> consoles = ConsoleTerminals(sys);
  for (const SerialDevice& d : devices) {
    const std::string node = "/dev/" + d.name;
    if (IsConsole(consoles, d.name)) {
      found.push_back(
          {"serial-port", Verdict::kInfo, node,
           Describe(d) + " is the system console: no reader can share it, and --probe leaves it alone"});
      continue;
    }
    struct stat st {};
    Json details{{"usb", d.usb}};
    if (d.usb) {
      details["vendor_id"] = Hex4(d.vid);
      details["product_id"] = Hex4(d.pid);
    }
    if (stat(sys.At(node).c_str(), &st) != 0) {
      found.push_back({"serial-port", Verdict::kWarn, node,
                       Describe(d) + " is present, but " + node + " is missing",
                       "unplug the adapter and plug it in again", details});
      continue;
    }
    details.update(NodeDetails(st));
    if (sys.MayOpen(sys.At(node))) {
      found.push_back(
          {"serial-port", Verdict::kOk, node, Describe(d) + ": you may open it", "", details, true});
      continue;
    }
    auto [why, fix] = AccessAdvice(sys, user, node, false);
    // A USB adapter plugged in is most likely the reader's; an on-board
    // port may well have nothing on it.
    found.push_back({"serial-port", d.usb ? Verdict::kFail : Verdict::kWarn, node, Describe(d) + ": " + why,
                     fix, details});
  }
  return found;
}
#else
Findings CheckWindowsPorts(const std::vector<qm_device>& devices) {
  Findings found;
  for (const qm_device& d : devices) {
    if (d.model != QM_MODEL_SERIAL) continue;
    found.push_back({"serial-port", Verdict::kOk, d.uri, std::string(d.uri) + " (" + d.description + ")", "",
                     Json::object(), true});
  }
  return found;
}
#endif

}  // namespace cli::doctor
