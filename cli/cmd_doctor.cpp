// qm900 doctor: what stands between this user and a real reader, each
// finding with its fix; with --probe, which port, rate and address a reader
// answers on.
//
// Without --probe nothing is opened or sent: sysfs, /dev, /proc, the udev
// database and ~/.qm900 are only looked at (opening a serial port can toggle
// its control lines, which resets some boards). The probe opens every port
// this user may open, except the system console, sends the version query at
// each rate, and puts the port's line settings back afterwards.
//
// QM900_DOCTOR_ROOT=DIR makes the checks read /sys, /dev, /proc, /run/udev
// and the udev rules directories under DIR instead of /, so that tests can
// stage a system (a reader present but not accessible, ModemManager
// running). ~/.qm900, the device list and the probe stay those of the real
// system.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "qm900_reader.h"
#include "doctor/system.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "userdir/hid_dir.h"
#include "userdir/links.h"
#include "userdir/sysfs.h"
#endif

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr uint16_t kHidVendor = QM_HID_VENDOR_ID;
constexpr uint16_t kHidProduct = QM_HID_PRODUCT_ID;
constexpr int kRates[] = {9600, 19200, 38400, 57600, 115200};
constexpr int kBroadcast = 255;

enum class Level { kOk, kInfo, kWarn, kFail };

const char* LevelName(Level l) {
  switch (l) {
    case Level::kOk: return "ok";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kFail: return "fail";
  }
  return "?";
}

struct Finding {
  std::string check;    // hid-reader, serial-port, modemmanager, userdir, com-link
  Level level = Level::kInfo;
  std::string subject;  // the device, directory or COM number concerned
  std::string message;
  std::string fix;      // what to do; empty when nothing is to be done
  Json details = Json::object();
};

struct ProbeResult {
  std::string uri;       // what was opened, without ?baud=
  std::string what;      // description from the device list
  int model = QM_MODEL_SERIAL;
  bool answered = false;
  int baud = 0;          // serial: the rate that answered
  int address = -1;      // serial: the address that answered; HID: the reader ID
  int major = 0, minor = 0;
  std::vector<int> tried;
  std::string error;     // why not
};

struct Report {
  std::vector<Finding> findings;
  int usable = 0;  // ports and readers this user may open
  bool probed = false;
  std::vector<ProbeResult> probes;

  Finding& Add(const std::string& check, Level level, const std::string& subject,
               const std::string& message, const std::string& fix = {}) {
    findings.push_back({check, level, subject, message, fix, Json::object()});
    return findings.back();
  }
  int Count(Level l) const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                          [l](const Finding& f) { return f.level == l; }));
  }
  int Answered() const {
    return static_cast<int>(std::count_if(probes.begin(), probes.end(),
                                          [](const ProbeResult& p) { return p.answered; }));
  }
};

std::vector<qm_device> ListDevices() {
  size_t count = 0;
  if (qm_list(nullptr, 0, &count) != QM_OK || count == 0) return {};
  std::vector<qm_device> devices(count + 8);  // room for a device plugged in meanwhile
  if (qm_list(devices.data(), devices.size(), &count) != QM_OK) return {};
  devices.resize(std::min(count, devices.size()));
  return devices;
}

#ifndef _WIN32
// ---- The system as seen from here -------------------------------------------------

std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", v & 0xFFFFu);
  return text;
}

// The udev rule that keeps ModemManager off the USB serial adapter vid:pid.
std::string ModemManagerRule(uint16_t vid, uint16_t pid) {
  return "ACTION!=\"remove\", SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + Hex4(vid) +
         "\", ATTRS{idProduct}==\"" + Hex4(pid) + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}


// `name` is prefix followed by decimal digits only.
bool Numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return name.size() > n && name.compare(0, n, prefix) == 0 &&
         name.find_first_not_of("0123456789", n) == std::string::npos;
}

// The terminals the kernel writes its console to ("tty0 ttyS0"): a probe
// would write frames onto the console and change its line speed.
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

// May this process read and write `path` (its effective ids, ACLs included)?
bool MayOpen(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0; }

Json NodeDetails(const struct stat& st) {
  return Json{{"owner", OwnerName(st.st_uid)}, {"group", GroupName(st.st_gid)}, {"mode", Octal(st.st_mode)}};
}

// ---- HID reader -----------------------------------------------------------------------

// HID_ID=0003:00000471:0000124A from a hidraw device's uevent.
bool ParseHidId(const std::string& uevent, unsigned* vid, unsigned* pid, std::string* name) {
  bool found = false;
  size_t at = 0;
  while (at < uevent.size()) {
    size_t end = uevent.find('\n', at);
    if (end == std::string::npos) end = uevent.size();
    const std::string line = uevent.substr(at, end - at);
    at = end + 1;
    unsigned bus = 0;
    if (line.compare(0, 7, "HID_ID=") == 0 && std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, vid, pid) == 3) {
      found = true;
    } else if (line.compare(0, 9, "HID_NAME=") == 0) {
      *name = line.substr(9, 128);
    }
  }
  return found;
}

void CheckHidReaders(const System& sys, const User& user, Report* report) {
  for (const std::string& name : DirEntries(sys.At("/sys/class/hidraw"))) {
    if (!Numbered(name, "hidraw")) continue;
    unsigned vid = 0, pid = 0;
    std::string product;
    if (!ParseHidId(ReadSmall(sys.At("/sys/class/hidraw/" + name + "/device/uevent"), 4096), &vid, &pid,
                    &product) ||
        vid != kHidVendor || pid != kHidProduct) {
      continue;
    }
    const std::string node = "/dev/" + name;
    const std::string subject = "HID reader 0471:124A" + (product.empty() ? "" : " (" + product + ")");
    struct stat st {};
    if (stat(sys.At(node).c_str(), &st) != 0) {
      report->Add("hid-reader", Level::kFail, node,
                  subject + " is present, but its device node " + node + " is missing",
                  "unplug the reader and plug it in again; if the node does not appear, udev is not running");
      continue;
    }
    if (MayOpen(sys.At(node))) {
      report->Add("hid-reader", Level::kOk, node, subject + " on " + node + ": you may open it").details =
          NodeDetails(st);
      ++report->usable;
      continue;
    }
    const std::string rule_file = InstalledHidRule(sys);
    const std::string fix = HidRuleFix(user, rule_file);
    Finding& f = report->Add("hid-reader", Level::kFail, node,
                             subject + " is present, but you may not open " + node + " (owner " +
                                 OwnerName(st.st_uid) + ", group " + GroupName(st.st_gid) + ", mode " +
                                 Octal(st.st_mode) + ")",
                             fix);
    f.details = NodeDetails(st);
    f.details["rule"] = std::string(kHidRule);
    f.details["rule_installed"] = rule_file.empty() ? Json(nullptr) : Json(rule_file);
  }
}

// ---- Serial ports ---------------------------------------------------------------------

struct SerialDevice {
  std::string name;  // ttyUSB0
  bool usb = false;
  unsigned vid = 0, pid = 0;
  std::string product;
  std::string devnum;  // "188:0", for the udev database
};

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
  if (d.vid != 0 || d.pid != 0) text += " (" + Hex4(d.vid) + ":" + Hex4(d.pid) + (d.product.empty() ? "" : " " + d.product) + ")";
  return text;
}

void CheckSerialPorts(const System& sys, const User& user, const std::vector<SerialDevice>& devices,
                      Report* report) {
  const std::vector<std::string> consoles = ConsoleTerminals(sys);
  for (const SerialDevice& d : devices) {
    const std::string node = "/dev/" + d.name;
    if (IsConsole(consoles, d.name)) {
      report->Add("serial-port", Level::kInfo, node,
                  Describe(d) + " is the system console: no reader can share it, and --probe leaves it alone");
      continue;
    }
    struct stat st {};
    Json details{{"usb", d.usb}};
    if (d.usb) {
      details["vendor_id"] = Hex4(d.vid);
      details["product_id"] = Hex4(d.pid);
    }
    if (stat(sys.At(node).c_str(), &st) != 0) {
      report->Add("serial-port", Level::kWarn, node, Describe(d) + " is present, but " + node + " is missing",
                  "unplug the adapter and plug it in again")
          .details = details;
      continue;
    }
    details.update(NodeDetails(st));
    if (MayOpen(sys.At(node))) {
      report->Add("serial-port", Level::kOk, node, Describe(d) + ": you may open it").details = details;
      ++report->usable;
      continue;
    }
    auto [why, fix] = AccessAdvice(sys, user, node, false);
    // A USB adapter plugged in is most likely the reader's; an on-board
    // port may well have nothing on it.
    report->Add("serial-port", d.usb ? Level::kFail : Level::kWarn, node, Describe(d) + ": " + why, fix).details =
        details;
  }
}

// ---- ModemManager -----------------------------------------------------------------------

long FindProcess(const System& sys, const std::string& comm) {
  for (const std::string& name : DirEntries(sys.At("/proc"))) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (FirstLine(sys.At("/proc/" + name + "/comm")) == comm) return std::strtol(name.c_str(), nullptr, 10);
  }
  return 0;
}

void CheckModemManager(const System& sys, const std::vector<SerialDevice>& devices, Report* report) {
  const long pid = FindProcess(sys, "ModemManager");
  if (pid == 0) {
    report->Add("modemmanager", Level::kOk, "ModemManager", "ModemManager is not running");
    return;
  }
  const std::string running = "ModemManager is running (pid " + std::to_string(pid) + ")";
  const std::string how =
      "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty\n"
      "(or, when nothing on this machine is a modem: sudo systemctl disable --now ModemManager)";
  bool any = false;
  for (const SerialDevice& d : devices) {
    if (!d.usb) continue;
    any = true;
    const std::string node = "/dev/" + d.name;
    const std::string rule = ModemManagerRule(static_cast<uint16_t>(d.vid), static_cast<uint16_t>(d.pid));
    const std::string db = ReadSmall(sys.At("/run/udev/data/c" + d.devnum));
    const bool known = !d.devnum.empty() && !db.empty();
    if (known && db.find("E:ID_MM_DEVICE_IGNORE=1\n") != std::string::npos) {
      report->Add("modemmanager", Level::kOk, node, running + " and leaves " + node + " alone (ID_MM_DEVICE_IGNORE)");
      continue;
    }
    Finding& f = report->Add(
        "modemmanager", Level::kWarn, node,
        running + (known ? " and may probe " : "; it is not known whether it leaves alone ") + Describe(d) +
            ": it sends modem commands to new serial ports, which can garble a reader's first answers "
            "and hold the port for seconds",
        "keep it off the adapter with a udev rule:\necho '" + rule +
            "' | sudo tee -a /etc/udev/rules.d/60-qm900-modemmanager.rules\n" + how);
    f.details["rule"] = rule;
  }
  if (!any) {
    const std::string rule = ModemManagerRule(0x0403, 0x6001);
    Finding& f = report->Add(
        "modemmanager", Level::kInfo, "ModemManager",
        running + ": it probes USB serial adapters as they appear, which can garble a reader's first answers",
        "before plugging in the reader's adapter, keep ModemManager off it with a udev rule carrying the "
        "adapter's USB IDs (lsusb shows them; 0403:6001 is an FTDI FT232R):\necho '" + rule +
            "' | sudo tee -a /etc/udev/rules.d/60-qm900-modemmanager.rules\n" + how);
    f.details["rule"] = rule;
  }
}

// ---- ~/.qm900 and the COM table ---------------------------------------------------------

// DirCheck::Explain says "<what>; fix with: <command>": split the two.
void SplitFix(const std::string& text, std::string* message, std::string* fix) {
  static const char kMarker[] = "; fix with: ";
  const size_t at = text.find(kMarker);
  if (at == std::string::npos) {
    *message = text;
    fix->clear();
  } else {
    *message = text.substr(0, at);
    *fix = text.substr(at + std::strlen(kMarker));
  }
}

void CheckUserDir(Report* report) {
  namespace p = qm900::platform;
  p::DirCheck check;
  const int fd = p::OpenQm900Dir(false, &check);
  if (fd >= 0) close(fd);
  std::string message, fix;
  switch (check.problem) {
    case p::DirProblem::kNone:
      if ((check.mode & 077) == 0) {
        report->Add("userdir", Level::kOk, "~/.qm900", "~/.qm900 is yours and private (mode " + Octal(check.mode) + ")");
      } else {
        // Usable (nobody else may write into it), but not private.
        report->Add("userdir", Level::kWarn, "~/.qm900",
                    "~/.qm900 is yours and nobody else may write into it, but other users may read it (mode " +
                        Octal(check.mode) + "): they can see which ports your COM links name and which "
                        "emulated readers run",
                    "chmod 700 ~/.qm900");
      }
      break;
    case p::DirProblem::kMissing:
      report->Add("userdir", Level::kInfo, "~/.qm900",
                  "~/.qm900 does not exist yet (qm900 ports link and qm900-sim make it)");
      return;
    case p::DirProblem::kNoHome:
      report->Add("userdir", Level::kWarn, "~/.qm900", check.Explain(), "set HOME to your home directory");
      return;
    default:
      SplitFix(check.Explain(), &message, &fix);
      report->Add("userdir", Level::kFail, "~/.qm900",
                  message + "; the library uses no COM link until this is fixed", fix)
          .details = Json{{"owner", OwnerName(check.owner)}, {"mode", Octal(check.mode)}};
      return;
  }
  p::DirCheck hid;
  const int hid_fd = p::OpenVirtualHidDir(false, &hid);
  if (hid_fd >= 0) close(hid_fd);
  if (!hid.ok() && hid.problem != p::DirProblem::kMissing) {
    SplitFix(hid.Explain(), &message, &fix);
    report->Add("userdir", Level::kFail, "~/.qm900/hid", message + "; virtual HID readers are not used", fix);
  }
}

void CheckComLinks(const User& user, Report* report) {
  namespace p = qm900::platform;
  p::DirCheck dir;
  for (const p::ComPortInfo& com : p::ListComPorts(&dir)) {
    const std::string subject = p::ComDisplayName(com.number);
    const std::string n = std::to_string(com.number);
    switch (com.state) {
      case p::ComState::kLiveEmulator:
        report->Add("com-link", Level::kOk, subject, com.Explain());
        ++report->usable;
        break;
      case p::ComState::kDeviceLink: {
        struct stat st {};
        if (stat(com.link.c_str(), &st) != 0) {
          report->Add("com-link", Level::kWarn, subject,
                      com.Explain() + ", which is not there (unplugged, or it came back under another name)",
                      "plug it in, or link the name that stays with the adapter:\nqm900 ports link " + n +
                          " /dev/serial/by-id/<adapter>");
        } else if (MayOpen(com.link)) {
          report->Add("com-link", Level::kOk, subject, com.Explain() + ": you may open it");
          ++report->usable;
        } else {
          auto [why, fix] = GroupAdvice(user, st, com.target);
          report->Add("com-link", Level::kFail, subject, com.Explain() + ": " + why, fix);
        }
        break;
      }
      case p::ComState::kStaleEmulator:
        report->Add("com-link", Level::kFail, subject, com.Explain(), "qm900 ports unlink " + n);
        break;
      case p::ComState::kUntrustedLink:
        report->Add("com-link", Level::kFail, subject, com.Explain(),
                    "see what it is, then remove it: ls -l " + com.link + " && rm " + com.link);
        break;
      case p::ComState::kNone:
      case p::ComState::kUntrustedDir:
        break;  // nothing in the table; a refused ~/.qm900 is its own finding
    }
  }
}
#endif  // !_WIN32

// HID readers the device list has that the checks above did not look at:
// virtual ones (qm900-sim), and real ones where there is no sysfs.
void CheckListedHid(const std::vector<qm_device>& devices, bool sysfs_hid, Report* report) {
  for (const qm_device& d : devices) {
    if (d.model != QM_MODEL_HID) continue;
    const std::string path = d.path;
    if (sysfs_hid && path.compare(0, 11, "/dev/hidraw") == 0) continue;
    const std::string what = std::string(d.description) + ": " + d.uri;
    if (d.accessible == 0) {
      report->Add("hid-reader", Level::kFail, d.uri, what + ": you may not open it");
    } else {
      report->Add("hid-reader", Level::kOk, d.uri, what);
      ++report->usable;
    }
  }
}

#ifdef _WIN32
void CheckWindowsPorts(const std::vector<qm_device>& devices, Report* report) {
  for (const qm_device& d : devices) {
    if (d.model != QM_MODEL_SERIAL) continue;
    report->Add("serial-port", Level::kOk, d.uri, std::string(d.uri) + " (" + d.description + ")");
    ++report->usable;
  }
}
#endif

// ---- Probe ----------------------------------------------------------------------------

// Codes after which another rate on the same port cannot fare better.
bool PortFailure(int code) {
  return code == QM_E_NO_DEVICE || code == QM_E_PERMISSION || code == QM_E_BUSY || code == QM_E_UNTRUSTED ||
         code == QM_E_URI || code == QM_E_GONE;
}

#ifndef _WIN32
// The line settings of a port, put back after the probe: the probe leaves
// the port at its last rate, and a device of another kind on it (a modem, a
// UPS) would otherwise find its line changed.
class SavedLine {
 public:
  explicit SavedLine(const std::string& path) : path_(path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    saved_ = isatty(fd) && tcgetattr(fd, &tio_) == 0;
    close(fd);
  }
  ~SavedLine() {
    if (!saved_) return;
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    tcsetattr(fd, TCSANOW, &tio_);
    close(fd);
  }
  SavedLine(const SavedLine&) = delete;
  SavedLine& operator=(const SavedLine&) = delete;

 private:
  std::string path_;
  termios tio_{};
  bool saved_ = false;
};
#endif

ProbeResult ProbeSerial(const std::string& base, const std::string& what) {
  ProbeResult r;
  r.uri = base;
  r.what = what;
  for (const int baud : kRates) {
    r.tried.push_back(baud);
    const std::string uri = base + "?baud=" + std::to_string(baud);
    qm_reader* reader = nullptr;
    int rc = qm_open(uri.c_str(), &reader);
    if (rc != QM_OK) {
      r.error = std::string("cannot open: ") + qm_strerror(rc);
      if (PortFailure(rc)) break;
      continue;
    }
    int major = 0, minor = 0;
    rc = qm_get_version(reader, kBroadcast, &major, &minor);
    if (rc == QM_OK) {
      int id = -1;
      // On a serial reader the ID query answers with the reader's address.
      if (qm_get_reader_id(reader, kBroadcast, &id) != QM_OK) id = -1;
      r.answered = true;
      r.baud = baud;
      r.address = id;
      r.major = major;
      r.minor = minor;
      r.error.clear();
      qm_close(reader);
      break;
    }
    r.error = qm_strerror(rc);
    qm_close(reader);
    if (PortFailure(rc)) break;
  }
  if (!r.answered && r.error == qm_strerror(QM_E_TIMEOUT)) r.error = "no answer at any rate";
  return r;
}

ProbeResult ProbeHid(const qm_device& d) {
  ProbeResult r;
  r.uri = d.uri;
  r.what = d.description;
  r.model = QM_MODEL_HID;
  qm_reader* reader = nullptr;
  int rc = qm_open(d.uri, &reader);
  if (rc != QM_OK) {
    r.error = std::string("cannot open: ") + qm_strerror(rc);
    return r;
  }
  rc = qm_get_version(reader, QM_ADDRESS_DEFAULT, &r.major, &r.minor);
  if (rc == QM_OK) {
    r.answered = true;
    if (qm_get_reader_id(reader, QM_ADDRESS_DEFAULT, &r.address) != QM_OK) r.address = -1;
  } else {
    r.error = qm_strerror(rc);
  }
  qm_close(reader);
  return r;
}

// ---- Output ---------------------------------------------------------------------------

std::string Indented(const std::string& text, const char* first, const char* rest) {
  std::string out = first;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out;
}

void PrintFinding(const Finding& f) {
  static const char* const kTags[] = {"ok   ", "info ", "WARN ", "FAIL "};
  std::printf("%s %s\n", kTags[static_cast<int>(f.level)], f.message.c_str());
  if (!f.fix.empty()) std::printf("%s\n", Indented(f.fix, "      fix: ", "           ").c_str());
}

std::string ProbeLine(const ProbeResult& p) {
  char text[160];
  const std::string name = p.uri + (p.what.compare(0, 3, "COM") == 0 ? " (" + p.what + ")" : "");
  if (!p.answered) return name + ": " + p.error;
  if (p.model == QM_MODEL_HID) {
    std::snprintf(text, sizeof text, ": the HID reader answered, firmware %d.%d, reader ID %d", p.major, p.minor,
                  p.address);
  } else if (p.address >= 0) {
    std::snprintf(text, sizeof text, ": reader address %d answered at %d baud, firmware %d.%d", p.address, p.baud,
                  p.major, p.minor);
  } else {
    std::snprintf(text, sizeof text, ": a reader answered at %d baud, firmware %d.%d (its address did not say)",
                  p.baud, p.major, p.minor);
  }
  return name + text;
}

// Probe lines appear as they come: a port that does not answer takes a
// second (five rates, 200 ms each).
void PrintProbe(const ProbeResult& p) {
  std::printf("  %s\n", ProbeLine(p).c_str());
  std::fflush(stdout);
}

Json ToJson(const ProbeResult& p) {
  Json j{{"uri", p.uri}, {"description", p.what}, {"model", p.model == QM_MODEL_HID ? "hid" : "serial"},
         {"answered", p.answered}};
  if (p.model == QM_MODEL_SERIAL) j["tried"] = p.tried;
  if (p.answered) {
    if (p.model == QM_MODEL_SERIAL) {
      j["baud"] = p.baud;
      j["address"] = p.address >= 0 ? Json(p.address) : Json(nullptr);
      j["open_uri"] = p.uri + "?baud=" + std::to_string(p.baud);
    } else {
      j["reader_id"] = p.address >= 0 ? Json(p.address) : Json(nullptr);
      j["open_uri"] = p.uri;
    }
    j["version"] = std::to_string(p.major) + "." + std::to_string(p.minor);
  } else {
    j["error"] = p.error;
  }
  return j;
}

// The exit status and the sentence that says why.
std::pair<int, std::string> Verdict(const Report& r) {
  if (r.probed) {
    const int n = r.Answered();
    if (n > 0) return {kExitOk, std::to_string(n) + (n == 1 ? " reader answered" : " readers answered")};
    return {kExitFailed, r.probes.empty() ? "no port or reader to probe" : "no reader answered"};
  }
  const int fails = r.Count(Level::kFail);
  if (fails > 0) return {kExitFailed, std::to_string(fails) + (fails == 1 ? " problem" : " problems") + " found"};
  if (r.usable == 0) return {kExitFailed, "no reader and no serial port found that you may open: is the reader plugged in?"};
  return {kExitOk, "nothing found that stops a reader from working; qm900 doctor --probe asks the ports"};
}

int Run(bool json, bool probe) {
  Report report;
  const std::vector<qm_device> devices = ListDevices();
  std::string user_name;
  bool sysfs_hid = false;
#ifndef _WIN32
  System sys;
  if (const char* root = std::getenv("QM900_DOCTOR_ROOT")) {
    if (root[0] != '/') return UsageError("QM900_DOCTOR_ROOT must be an absolute path");
    sys.root = root;
    while (sys.root.size() > 1 && sys.root.back() == '/') sys.root.pop_back();
    if (sys.root == "/") sys.root.clear();
  }
  const User user = CurrentUser();
  user_name = user.name;
  struct stat st {};
  sysfs_hid = stat(sys.At("/sys/class/hidraw").c_str(), &st) == 0;
  const std::vector<SerialDevice> serial = SerialDevices(sys);
  CheckHidReaders(sys, user, &report);
  CheckListedHid(devices, sysfs_hid, &report);
  CheckSerialPorts(sys, user, serial, &report);
  CheckModemManager(sys, serial, &report);
  CheckUserDir(&report);
  CheckComLinks(user, &report);
#else
  CheckListedHid(devices, sysfs_hid, &report);
  CheckWindowsPorts(devices, &report);
#endif

  if (!json) {
    std::printf("qm900 doctor%s\n", user_name.empty() ? "" : (" (user " + user_name + ")").c_str());
    for (const Finding& f : report.findings) PrintFinding(f);
    std::fflush(stdout);
  }

  if (probe) {
    report.probed = true;
    if (!json) {
      std::printf("probe: the version query at 9600, 19200, 38400, 57600 and 115200 baud to address %d\n",
                  kBroadcast);
    }
    std::set<std::string> seen;
#ifndef _WIN32
    const std::vector<std::string> consoles = ConsoleTerminals(System{});
#endif
    for (const qm_device& d : devices) {
      if (d.model != QM_MODEL_SERIAL) continue;
      // One probe per device, though a COM link may name it too (the list
      // is in URI order: com:N comes first, and names it).
      if (!seen.insert(d.path).second) continue;
      const std::string uri = d.uri;
      const std::string path = d.path;
      const std::string what = uri.compare(0, 4, "com:") == 0 ? "COM" + uri.substr(4) : std::string(d.description);
      std::string skip;
      if (d.accessible == 0) skip = "not probed: you may not open it";
#ifndef _WIN32
      if (IsConsole(consoles, path.substr(path.rfind('/') + 1))) skip = "not probed: the system console";
#endif
      if (!skip.empty()) {
        ProbeResult r;
        r.uri = d.uri;
        r.what = what;
        r.error = skip;
        report.probes.push_back(r);
      } else {
#ifdef _WIN32
        report.probes.push_back(ProbeSerial(uri, what));
#else
        const SavedLine line(path);
        report.probes.push_back(ProbeSerial("serial:" + path, what));
#endif
      }
      if (!json) PrintProbe(report.probes.back());
    }
    for (const qm_device& d : devices) {
      if (d.model != QM_MODEL_HID) continue;
      if (d.accessible == 0) {
        ProbeResult r;
        r.uri = d.uri;
        r.what = d.description;
        r.model = QM_MODEL_HID;
        r.error = "not probed: you may not open it";
        report.probes.push_back(r);
      } else {
        report.probes.push_back(ProbeHid(d));
      }
      if (!json) PrintProbe(report.probes.back());
    }
    if (!json && report.probes.empty()) std::printf("  no port or reader to probe\n");
  }

  const auto [status, verdict] = Verdict(report);
  if (json) {
    Json out{{"user", user_name}, {"findings", Json::array()}, {"usable", report.usable}};
    for (const Finding& f : report.findings) {
      Json j{{"check", f.check}, {"level", LevelName(f.level)}, {"subject", f.subject}, {"message", f.message},
             {"fix", f.fix.empty() ? Json(nullptr) : Json(f.fix)}};
      if (!f.details.empty()) j["details"] = f.details;
      out["findings"].push_back(j);
    }
    if (report.probed) {
      out["probe"] = Json::array();
      for (const ProbeResult& p : report.probes) out["probe"].push_back(ToJson(p));
      out["answered"] = report.Answered();
    }
    out["result"] = verdict;
    out["exit"] = status;
    std::printf("%s\n", out.dump().c_str());
  } else {
    std::printf("result: %s\n", verdict.c_str());
  }
  return status;
}

}  // namespace

void AddDoctorCommands(Commands& c) {
  auto json = std::make_shared<bool>(false);
  auto probe = std::make_shared<bool>(false);
  const GlobalOptions& g = c.global();
  CLI::App* doctor = c.Add(nullptr, "doctor", "why a reader cannot be reached, and the fix for each finding",
                           [json, probe, &g] { return Run(*json || g.json, *probe); });
  doctor->group("Ports");
  Commands::NoReader(doctor);  // it looks at every port and reader itself
  doctor->add_flag("--probe", *probe,
                   "ask every port you may open for a reader: the version query at each of the five rates "
                   "(9600..115200) to the broadcast address, and every HID reader");
  doctor->add_flag("--json", *json, "one JSON object instead of text");
  doctor->footer(
      "Checks: the USB HID reader (0471:124A) present but its hidraw node not yours to open;\n"
      "USB serial adapters and on-board ports, and whether your groups let you open them;\n"
      "ModemManager, which probes new serial adapters (the udev rule that keeps it off is printed);\n"
      "~/.qm900 ownership and mode (others may not write into it, and readable by others\n"
      "is not private); COM links left by an emulator that is gone, or naming nothing.\n"
      "Nothing is opened without --probe; the probe leaves the system console alone and\n"
      "puts each port's line settings back afterwards.\n"
      "Exit status: with --probe 0 when a reader answered, else 1; without, 0 when no check\n"
      "failed and there is a port or reader you may open, else 1.\n"
      "QM900_DOCTOR_ROOT=DIR reads /sys, /dev, /proc and /run/udev under DIR (for tests).");
}

}  // namespace cli
