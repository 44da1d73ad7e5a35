// The doctor's look at ModemManager, which sends modem commands to serial
// ports as they appear: whether it runs (/proc), and whether the udev
// database says it leaves each USB adapter alone; the rule that makes it.
#ifndef _WIN32
#include <cstdint>
#include <cstdlib>

#include "doctor/checks.h"

namespace cli::doctor {
namespace {

// Returns the pid of the first process whose comm equals the name, or 0 for none, which is no
// process's number in /proc. Linux cuts comm to 15 characters; "ModemManager" has 12 and so
// compares whole, but a longer name would never match.
long FindProcess(const System& sys, const std::string& comm) {
  for (const std::string& name : DirEntries(sys.At("/proc"))) {
    // Process directories in /proc have all-digit names; this passes over entries such as "self"
    // and "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (FirstLine(sys.At("/proc/" + name + "/comm")) == comm) return std::strtol(name.c_str(), nullptr, 10);
  }
  return 0;
}

// The udev rule that keeps ModemManager off the USB serial adapter vid:pid.
std::string ModemManagerRule(uint16_t vid, uint16_t pid) {
  // The action test lets the rule apply to add and change events alike, so a later udevadm trigger
  // reaches an adapter that is already plugged in.
  return "ACTION!=\"remove\", SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + Hex4(vid) +
         "\", ATTRS{idProduct}==\"" + Hex4(pid) + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}

}  // namespace

// Without a running ModemManager there is one finding and the devices are not looked at. Otherwise
// each USB adapter gets its own finding, and a general hint stands in when there is no USB
// adapter.
Findings CheckModemManager(const System& sys, const std::vector<SerialDevice>& devices) {
  Findings found;
  const long pid = FindProcess(sys, "ModemManager");
  if (pid == 0) {
    found.push_back({"modemmanager", Verdict::kOk, "ModemManager", "ModemManager is not running"});
    return found;
  }
  const std::string running = "ModemManager is running (pid " + std::to_string(pid) + ")";
  // Both fixes below end with these lines. Reloading alone changes only how later events are
  // handled; the trigger replays events for the ports already present.
  const std::string how =
      "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty\n"
      "(or, when nothing on this machine is a modem: sudo systemctl disable --now ModemManager)";
  bool any = false;
  for (const SerialDevice& d : devices) {
    // Ports that are not on USB are skipped before `any` is set, so a machine with only built-in
    // ports still gets the general hint at the end.
    if (!d.usb) continue;
    any = true;
    const std::string node = "/dev/" + d.name;
    const std::string rule = ModemManagerRule(static_cast<uint16_t>(d.vid), static_cast<uint16_t>(d.pid));
    // udev names a character device's record "c" plus major:minor, for example c188:0. With no
    // device number, or an empty or unreadable record, `known` stays false and the message says so
    // instead of claiming a probe.
    const std::string db = ReadSmall(sys.At("/run/udev/data/c" + d.devnum));
    const bool known = !d.devnum.empty() && !db.empty();
    // The newline in the pattern ends the value, so a property that merely begins with 1, such as
    // 10, does not match.
    if (known && db.find("E:ID_MM_DEVICE_IGNORE=1\n") != std::string::npos) {
      found.push_back({"modemmanager", Verdict::kOk, node,
                       running + " and leaves " + node + " alone (ID_MM_DEVICE_IGNORE)"});
      continue;
    }
    found.push_back(
        {"modemmanager", Verdict::kWarn, node,
         running + (known ? " and may probe " : "; it is not known whether it leaves alone ") + Describe(d) +
             ": it sends modem commands to new serial ports, which can garble a reader's first answers "
             "and hold the port for seconds",
         "keep it off the adapter with a udev rule:\necho '" + rule +
             "' | sudo tee -a /etc/udev/rules.d/60-qm900-modemmanager.rules\n" + how,
         Json{{"rule", rule}}});
  }
  // With no adapter to take IDs from, the rule is filled with example IDs, and the text tells the
  // user to put in those of their own adapter. It is information only, as no port is affected yet.
  if (!any) {
    const std::string rule = ModemManagerRule(0x0403, 0x6001);
    found.push_back(
        {"modemmanager", Verdict::kInfo, "ModemManager",
         running +
             ": it probes USB serial adapters as they appear, which can garble a reader's first answers",
         "before plugging in the reader's adapter, keep ModemManager off it with a udev rule carrying the "
         "adapter's USB IDs (lsusb shows them; 0403:6001 is an FTDI FT232R):\necho '" +
             rule + "' | sudo tee -a /etc/udev/rules.d/60-qm900-modemmanager.rules\n" + how,
         Json{{"rule", rule}}});
  }
  return found;
}

}  // namespace cli::doctor
#endif  // !_WIN32
