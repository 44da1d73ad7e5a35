// The checks of qm900 doctor, one file per area: the USB HID reader
// (usb_hid.cpp), serial ports (serial.cpp), ModemManager (modemmanager.cpp),
// the home directory's ~/.qm900 and COM table (home.cpp); the permissions
// they explain are in permissions.h, the probe in probe.h. Each check looks
// and returns its findings; none opens a device or sends anything (opening a
// serial port can toggle its control lines, which resets some boards): sysfs,
// /dev, /proc, the udev database and ~/.qm900 are only looked at.
#pragma once
#include <string>
#include <vector>

#include "doctor/finding.h"
#include "doctor/permissions.h"
#include "doctor/system.h"
#include "qm900_reader.h"

namespace cli::doctor {

// Every check, in the order the report shows them: those of the system
// under `sys` (and ~/.qm900) for `user`, and those of the devices the
// library lists. On Windows only the latter.
#ifndef _WIN32
Findings RunChecks(const System& sys, const User& user, const std::vector<qm_device>& devices);
#else
Findings RunChecks(const std::vector<qm_device>& devices);
#endif

// HID readers the device list has that a look at sysfs did not find
// (`sysfs_hid`: there is a sysfs to look at): virtual ones (qm900-sim), and
// real ones where there is no sysfs.
Findings CheckListedHid(const std::vector<qm_device>& devices, bool sysfs_hid);

#ifndef _WIN32
// ---- USB HID --------------------------------------------------------------------------

// The reader (0471:124A) on each hidraw node: present and yours to open, or
// what stands in the way (its node missing, the udev rule).
Findings CheckHidReaders(const System& sys, const User& user);

// ---- Serial ports ---------------------------------------------------------------------

struct SerialDevice {
  std::string name;  // ttyUSB0
  bool usb = false;
  unsigned vid = 0, pid = 0;
  std::string product;
  std::string devnum;  // "188:0", for the udev database
};

// The serial ports sysfs knows: USB adapters and the on-board ports with
// hardware behind them.
std::vector<SerialDevice> SerialDevices(const System& sys);
// "USB serial adapter /dev/ttyUSB0 (0403:6001 FTDI FT232R USB UART)".
std::string Describe(const SerialDevice& d);
// The terminals the kernel writes its console to ("tty0", "ttyS0"): a probe
// would write frames onto the console and change its line speed.
std::vector<std::string> ConsoleTerminals(const System& sys);
bool IsConsole(const std::vector<std::string>& consoles, const std::string& name);
// Each port: yours to open, the system console, or why not and the fix.
Findings CheckSerialPorts(const System& sys, const User& user, const std::vector<SerialDevice>& devices);

// ---- ModemManager -----------------------------------------------------------------------

// Whether ModemManager runs and, if it does, whether it leaves each USB
// adapter alone (the udev rule that makes it).
Findings CheckModemManager(const System& sys, const std::vector<SerialDevice>& devices);

// ---- The home directory -------------------------------------------------------------

// ~/.qm900 and ~/.qm900/hid: missing, in order, readable by others, refused.
Findings CheckUserDir();
// Each entry of the COM table: a live emulator's, a device link (there, and
// yours to open?), a dead emulator's, one that is not yours.
Findings CheckComLinks(const System& sys, const User& user);

// ---- Shared by the areas ---------------------------------------------------------------

std::string Hex4(unsigned v);  // "0471"
// The owner, group and mode of a node, for --json.
Json NodeDetails(const struct stat& st);
#else
// The serial ports the device list has (Windows: no sysfs to look at).
Findings CheckWindowsPorts(const std::vector<qm_device>& devices);
#endif

}  // namespace cli::doctor
