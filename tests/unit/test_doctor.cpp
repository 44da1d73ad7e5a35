// qm900 doctor's checks, one at a time, on small staged systems (cli/doctor/):
// which devices each check looks at, its verdict, and the fix it gives. The
// tests run as root, who may open anything, so "may this user open it" is
// the staged system's answer (System::may_open). The whole command, run as
// another user against qm900-sim and a staged root, is tests/doctor.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "doctor/checks.h"
#include "doctor/probe.h"
#include "platform/serial.h"
#include "staged_root.h"

namespace {

namespace d = cli::doctor;
using d::Verdict;

// A staged system whose nodes this user may open unless listed as refused.
cli::System Staged(const staged::Root& root, const std::set<std::string>& refused = {}) {
  // The lambda holds its own copy of refused, since the argument may be a temporary that is gone
  // when a check asks. Paths are compared whole and with the staged root in front, so callers list
  // root.At("/dev/...") and not "/dev/...".
  cli::System sys;
  sys.root = root.path();
  sys.may_open = [refused](const std::string& path) { return refused.count(path) == 0; };
  return sys;
}

cli::User Alice() {
  cli::User u;
  u.uid = 12345;
  u.name = "alice";
  return u;
}

// The findings as (subject, verdict, usable), in the order found.
struct Seen {
  std::string subject;
  Verdict verdict;
  bool usable;
  // Lets a whole vector of findings be compared in one EXPECT_EQ, order included.
  bool operator==(const Seen& o) const {
    return subject == o.subject && verdict == o.verdict && usable == o.usable;
  }
};
// gtest uses this operator to print a mismatch as readable text rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.subject << " " << d::VerdictName(s.verdict) << (s.usable ? " usable" : "");
}
// Leaves out message, fix and details, which the tests check one by one where they matter.
std::vector<Seen> Summary(const d::Findings& found) {
  std::vector<Seen> out;
  for (const d::Finding& f : found) out.push_back({f.subject, f.verdict, f.usable});
  return out;
}

// Gives the first finding with that subject, or null. The pointer points into found, so found must
// outlive it; a temporary must not be passed if the result is kept.
const d::Finding* Find(const d::Findings& found, const std::string& subject) {
  for (const d::Finding& f : found) {
    if (f.subject == subject) return &f;
  }
  return nullptr;
}

// Stages one hidraw device: its uevent text in sysfs and, unless node is false, an ordinary empty
// file as its /dev node. A plain file is enough because sys.may_open answers for access.
void HidRaw(const staged::Root& root, const std::string& name, const std::string& uevent, bool node = true) {
  root.Write("/sys/class/hidraw/" + name + "/device/uevent", uevent);
  if (node) root.Write("/dev/" + name, "", 0660);
}

TEST(DoctorHid, OnlyTheReadersNodesAreJudged) {
  staged::Root root;
  ASSERT_FALSE(root.path().empty());
  // HID_ID reads bus:vendor:product with the IDs padded to eight digits; 00000471 and 0000124A
  // come out as 0471:124A in the message below.
  const std::string reader = "DRIVER=hid-generic\nHID_ID=0003:00000471:0000124A\nHID_NAME=QM QM-900-H\n";
  HidRaw(root, "hidraw0", reader);
  HidRaw(root, "hidraw1", "HID_ID=0003:0000046D:0000C52B\n");  // a Logitech receiver
  HidRaw(root, "hidraw2", "HID_ID=0003:00000471:0000124a\n");  // lower-case hex, no name
  HidRaw(root, "hidraw3", reader, false);                      // its node never appeared
  HidRaw(root, "hidraw4", reader);
  HidRaw(root, "hidrawx", reader);                    // not a hidraw device's name
  HidRaw(root, "hidraw5", "HID_NAME=QM QM-900-H\n");  // no IDs
  const cli::System sys = Staged(root, {root.At("/dev/hidraw4")});

  const d::Findings found = d::CheckHidReaders(sys, Alice());
  // hidraw1, hidrawx and hidraw5 must leave no finding at all. hidraw3 does get one, because sysfs
  // shows a reader there even though nothing can be opened.
  EXPECT_EQ(Summary(found), (std::vector<Seen>{{"/dev/hidraw0", Verdict::kOk, true},
                                               {"/dev/hidraw2", Verdict::kOk, true},
                                               {"/dev/hidraw3", Verdict::kFail, false},
                                               {"/dev/hidraw4", Verdict::kFail, false}}));
  EXPECT_EQ(found[0].message, "HID reader 0471:124A (QM QM-900-H) on /dev/hidraw0: you may open it");
  EXPECT_EQ(found[0].details["mode"], "0660");
  EXPECT_NE(found[2].message.find("device node /dev/hidraw3 is missing"), std::string::npos)
      << found[2].message;
  const d::Finding& refused = found[3];
  EXPECT_NE(refused.message.find("you may not open /dev/hidraw4 (owner "), std::string::npos)
      << refused.message;
  EXPECT_EQ(refused.details["rule"], cli::kHidRule);
  // No rule file has been staged yet. The detail is then present as null, and the fix gives the
  // command that writes the rule.
  EXPECT_TRUE(refused.details["rule_installed"].is_null());
  EXPECT_NE(refused.fix.find("sudo tee /etc/udev/rules.d/60-qm900.rules"), std::string::npos) << refused.fix;

  // The rule installed but not yet applied: the fix says so instead.
  root.Write("/usr/lib/udev/rules.d/60-qm900.rules", std::string(cli::kHidRule) + "\n");
  // Only the rule file is new here; the node is still refused. The changed fix therefore comes
  // from finding that file.
  const d::Findings later = d::CheckHidReaders(sys, Alice());
  const d::Finding* again = Find(later, "/dev/hidraw4");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->details["rule_installed"], "/usr/lib/udev/rules.d/60-qm900.rules");
  EXPECT_NE(again->fix.find("is installed but has not reached this device"), std::string::npos) << again->fix;
}

// The second argument of CheckListedHid says whether sysfs has already shown the HID readers. If
// so, /dev/hidraw entries are left out, even the inaccessible hidraw7, so that no reader is judged
// twice; a virtual one has no sysfs entry and stays. Otherwise each HID entry is judged by its
// accessible flag. The serial entry is ignored either way.
TEST(DoctorHid, ListedReadersCountUnlessSysfsShowedThem) {
  qm_device real{}, virt{}, theirs{}, port{};
  // In the HID entries the uri is the path with "hid:" in front; the findings use the uri as their
  // subject.
  snprintf(real.uri, sizeof real.uri, "hid:/dev/hidraw0");
  snprintf(real.path, sizeof real.path, "/dev/hidraw0");
  snprintf(virt.uri, sizeof virt.uri, "hid:virtual:/home/a/.qm900/hid/0471_124a_desk.sock");
  snprintf(virt.path, sizeof virt.path, "virtual:/home/a/.qm900/hid/0471_124a_desk.sock");
  snprintf(theirs.uri, sizeof theirs.uri, "hid:/dev/hidraw7");
  snprintf(theirs.path, sizeof theirs.path, "/dev/hidraw7");
  snprintf(port.uri, sizeof port.uri, "serial:/dev/ttyUSB0");
  real.model = virt.model = theirs.model = QM_MODEL_HID;
  port.model = QM_MODEL_SERIAL;
  real.accessible = virt.accessible = 1;
  theirs.accessible = 0;
  const std::vector<qm_device> devices{real, virt, theirs, port};
  EXPECT_EQ(Summary(d::CheckListedHid(devices, true)), (std::vector<Seen>{{virt.uri, Verdict::kOk, true}}));
  EXPECT_EQ(Summary(d::CheckListedHid(devices, false)),
            (std::vector<Seen>{{real.uri, Verdict::kOk, true},
                               {virt.uri, Verdict::kOk, true},
                               {theirs.uri, Verdict::kFail, false}}));
}

TEST(DoctorSerial, AdaptersAndOnBoardPortsConsoleAndAccess) {
  staged::Root root;
  ASSERT_FALSE(root.path().empty());
  // The IDs lie in the directory of the USB device, while the tty's device link leads to
  // 1-3:1.0/ttyUSB0 below it. They are found only by climbing two levels from the link's target.
  const std::string usb = "/sys/devices/pci0000:00/usb1/1-3";
  root.Write(usb + "/idVendor", "0403\n");
  root.Write(usb + "/idProduct", "6001\n");
  root.Write(usb + "/product", "FT232R USB UART\n");
  root.Dir(usb + "/1-3:1.0/ttyUSB0");
  root.Link("/sys/class/tty/ttyUSB0/device", usb + "/1-3:1.0/ttyUSB0");
  root.Write("/sys/class/tty/ttyUSB0/dev", "188:0\n");
  root.Write("/dev/ttyUSB0", "", 0660);
  root.Write("/sys/class/tty/ttyACM0/dev", "166:0\n");  // no USB device in sysfs
  root.Write("/dev/ttyACM0", "", 0660);
  // A type other than 0 marks a ttyS entry as a port with a UART behind it.
  for (const char* n : {"ttyS0", "ttyS1", "ttyS2"})
    root.Write(std::string("/sys/class/tty/") + n + "/type", "4\n");
  root.Write("/sys/class/tty/ttyS3/type", "0\n");  // no UART there: not a port
  root.Write("/dev/ttyS0", "", 0600);
  root.Write("/dev/ttyS2", "", 0600);  // ttyS1's node is missing
  // A virtual console with neither a dev nor a type file; it must not show up among the ports.
  root.Dir("/sys/class/tty/tty0");
  // The file names all active consoles, separated by a space. Only ttyS0 is a serial port, so it
  // is the one that gets the console verdict.
  root.Write("/sys/class/tty/console/active", "tty0 ttyS0\n");
  // One adapter and one on-board port are refused in the same way, so their different verdicts
  // below come from the kind of port alone.
  const cli::System sys = Staged(root, {root.At("/dev/ttyUSB0"), root.At("/dev/ttyS2")});

  const std::vector<d::SerialDevice> devices = d::SerialDevices(sys);
  std::vector<std::string> names;
  for (const d::SerialDevice& s : devices) names.push_back(s.name);
  // Sorted by name, not in the order staged: ttyACM0 comes before ttyS0, and ttyUSB0 last. tty0
  // and ttyS3 are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyUSB0"}));

  const d::Findings found = d::CheckSerialPorts(sys, Alice(), devices);
  // ttyS0 may be opened, yet it is not usable: the system console talks on it. The usable flag
  // therefore does not follow from access alone.
  EXPECT_EQ(Summary(found), (std::vector<Seen>{{"/dev/ttyACM0", Verdict::kOk, true},
                                               {"/dev/ttyS0", Verdict::kInfo, false},
                                               {"/dev/ttyS1", Verdict::kWarn, false},
                                               // an on-board port may well have nothing on it
                                               {"/dev/ttyS2", Verdict::kWarn, false},
                                               // an adapter plugged in is most likely the reader's
                                               {"/dev/ttyUSB0", Verdict::kFail, false}}));
  const d::Finding* adapter = Find(found, "/dev/ttyUSB0");
  ASSERT_NE(adapter, nullptr);
  // find() == 0 asks that the message start with this text, not merely contain it.
  EXPECT_EQ(
      adapter->message.find("USB serial adapter /dev/ttyUSB0 (0403:6001 FT232R USB UART): you may not open"),
      0u)
      << adapter->message;
  EXPECT_EQ(adapter->fix.find("sudo usermod -aG "), 0u) << adapter->fix;
  EXPECT_EQ(adapter->details["vendor_id"], "0403");
  EXPECT_NE(Find(found, "/dev/ttyS0")->message.find("system console"), std::string::npos);
  EXPECT_NE(Find(found, "/dev/ttyS1")->message.find("/dev/ttyS1 is missing"), std::string::npos);
}

TEST(DoctorModemManager, RunningOrNotAndWhetherItLeavesEachAdapterAlone) {
  // The last field is the device number, which links the port to its udev record: "188:0" belongs
  // to /run/udev/data/c188:0. The bool says whether it is a USB adapter.
  d::SerialDevice ignored{"ttyUSB0", true, 0x0403, 0x6001, "FT232R", "188:0"};
  d::SerialDevice probed{"ttyUSB1", true, 0x10c4, 0xea60, "CP2102", "188:1"};
  d::SerialDevice unknown{"ttyACM0", true, 0x2341, 0x0043, "", "166:0"};
  d::SerialDevice onboard{"ttyS0", false, 0, 0, "", "4:64"};
  struct Case {
    const char* what;
    bool running;
    std::vector<d::SerialDevice> devices;
    std::vector<Seen> expected;
  } cases[] = {
      {"not running", false, {ignored, probed}, {{"ModemManager", Verdict::kOk, false}}},
      {"running, adapters",
       true,
       {ignored, probed, unknown, onboard},
       {{"/dev/ttyUSB0", Verdict::kOk, false},
        {"/dev/ttyUSB1", Verdict::kWarn, false},
        {"/dev/ttyACM0", Verdict::kWarn, false}}},
      {"running, no adapter yet", true, {onboard}, {{"ModemManager", Verdict::kInfo, false}}},
  };
  // Each case gets a fresh root, so a ModemManager process staged for one case cannot be seen by
  // the next.
  for (const Case& c : cases) {
    staged::Root root;
    ASSERT_FALSE(root.path().empty());
    root.Write("/proc/1/comm", "systemd\n");
    // A running process is recognised by the name in /proc/<pid>/comm; the pid 4242 must then turn
    // up in each message.
    if (c.running) root.Write("/proc/4242/comm", "ModemManager\n");
    // Three states are staged: c188:0 has the ignore mark and gives kOk, c188:1 has a record
    // without it and gives kWarn, and 166:0 has no record, which gives kWarn as well. The on-board
    // ttyS0 gets no finding, as only adapters are looked at.
    root.Write("/run/udev/data/c188:0", "I:1\nE:ID_MM_DEVICE_IGNORE=1\nG:systemd\n");
    root.Write("/run/udev/data/c188:1", "I:2\nE:ID_VENDOR_ID=10c4\n");
    const d::Findings found = d::CheckModemManager(Staged(root), c.devices);
    EXPECT_EQ(Summary(found), c.expected) << c.what;
    if (!c.running) continue;
    for (const d::Finding& f : found) EXPECT_NE(f.message.find("pid 4242"), std::string::npos) << f.message;
  }

  // The rule given keeps it off that adapter, by its IDs; unknown to the
  // udev database is said as such.
  staged::Root root;
  root.Write("/proc/4242/comm", "ModemManager\n");
  root.Write("/run/udev/data/c188:1", "I:2\n");
  const d::Findings found = d::CheckModemManager(Staged(root), {probed, unknown});
  // Fatal, because the lines below index found[0] and found[1].
  ASSERT_EQ(found.size(), 2u);
  // The IDs appear as four lower-case hex digits without 0x: 0x10c4 becomes "10c4", the form sysfs
  // uses and udev compares as text.
  EXPECT_EQ(found[0].details["rule"],
            "ACTION!=\"remove\", SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"10c4\", ATTRS{idProduct}==\"ea60\", "
            "ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
  EXPECT_NE(found[0].message.find(" and may probe USB serial adapter /dev/ttyUSB1"), std::string::npos);
  EXPECT_NE(found[1].message.find("it is not known whether it leaves alone"), std::string::npos);
}

// ~/.qm900 of a private HOME, for the checks of the home directory.
class DoctorHome : public ::testing::Test {
 protected:
  // Points HOME at a staged directory, so that the checks neither read nor change the real
  // ~/.qm900. TearDown puts the old value back, since the environment is shared by all tests in
  // the process.
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    const char* old = getenv("HOME");
    had_home_ = old != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (had_home_) old_home_ = old;
    setenv("HOME", home_.path().c_str(), 1);
    umask(022);
  }
  void TearDown() override {
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      // An unset HOME is not the same as an empty one, so it is removed again rather than set to
      // "".
      unsetenv("HOME");
    }
  }
  std::string Top() const { return home_.At("/.qm900"); }
  // The mode is set by chmod because mkdir applies the umask: under 022, a mkdir with 0777 would
  // give 0755, and the "writable by others" case would test the wrong thing.
  void MakeTop(mode_t mode) const {
    mkdir(Top().c_str(), 0700);
    chmod(Top().c_str(), mode);
  }
  // The target need not exist, which is how an unplugged adapter is staged. The ASSERT leaves only
  // this helper, not the calling test.
  void Link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), (Top() + "/" + name).c_str()), 0);
  }

  staged::Root home_;

 private:
  bool had_home_ = false;
  std::string old_home_;
};

TEST_F(DoctorHome, TheDirectoryByTheLibrarysRulesAndTheFixForEach) {
  // Being readable by others is a warning, being writable by them a failure. In the "writable by
  // others" row hid/ exists too but gets no finding: once the top directory has failed, the check
  // goes no deeper.
  struct Case {
    const char* what;
    mode_t top, hid;  // 0: not made
    std::vector<Seen> expected;
    const char* fix;  // of the last finding
  } cases[] = {
      {"missing", 0, 0, {{"~/.qm900", Verdict::kInfo, false}}, ""},
      {"private", 0700, 0, {{"~/.qm900", Verdict::kOk, false}}, ""},
      {"readable by others", 0755, 0, {{"~/.qm900", Verdict::kWarn, false}}, "chmod 700 ~/.qm900"},
      {"writable by others", 0777, 0700, {{"~/.qm900", Verdict::kFail, false}}, "chmod 700 ~/.qm900"},
      {"hid/ writable by others",
       0700,
       0770,
       {{"~/.qm900", Verdict::kOk, false}, {"~/.qm900/hid", Verdict::kFail, false}},
       "chmod 700 ~/.qm900/hid"},
  };
  for (const Case& c : cases) {
    // Clears what the case before left. hid/ has to go first, as rmdir removes only empty
    // directories; where there is nothing to remove the call fails, and that does no harm.
    rmdir((Top() + "/hid").c_str());
    rmdir(Top().c_str());
    if (c.top != 0) MakeTop(c.top);
    if (c.hid != 0) {
      ASSERT_EQ(mkdir((Top() + "/hid").c_str(), 0700), 0);
      chmod((Top() + "/hid").c_str(), c.hid);
    }
    const d::Findings found = d::CheckUserDir();
    EXPECT_EQ(Summary(found), c.expected) << c.what;
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(found.empty()) << c.what;
    EXPECT_EQ(found.back().fix, c.fix) << c.what;
  }
}

TEST_F(DoctorHome, EachComLinkWithWhatToDoAboutIt) {
  MakeTop(0700);
  Link("com1", "/dev/null");                             // a device you may open
  Link("com2", "/dev/zero");                             // one you may not (the staged answer)
  Link("com7", home_.At("/ttyUSB97"));                   // unplugged
  ASSERT_EQ(mkdir((Top() + "/com9").c_str(), 0700), 0);  // not a link at all
  cli::System sys;
  // The refusal looks for "com2" in the path asked about, which /dev/zero does not contain. The
  // check must therefore ask about the link itself, while its message names the target.
  sys.may_open = [](const std::string& path) { return path.find("com2") == std::string::npos; };

  const d::Findings found = d::CheckComLinks(sys, Alice());
  // Only names that exist in the directory are reported, in the order of their numbers; there is
  // nothing about COM3 to COM6 or COM8.
  EXPECT_EQ(Summary(found), (std::vector<Seen>{{"COM1", Verdict::kOk, true},
                                               {"COM2", Verdict::kFail, false},
                                               {"COM7", Verdict::kWarn, false},
                                               {"COM9", Verdict::kFail, false}}));
  EXPECT_NE(found[1].message.find("COM2 -> /dev/zero: you may not open /dev/zero"), std::string::npos)
      << found[1].message;
  // The link number 7 is filled into the command, while <adapter> is left for the user to replace.
  EXPECT_EQ(found[2].fix,
            "plug it in, or link the name that stays with the adapter:\n"
            "qm900 ports link 7 /dev/serial/by-id/<adapter>");
  EXPECT_EQ(found[3].fix,
            "see what it is, then remove it: ls -l " + Top() + "/com9 && rm " + Top() + "/com9");
}

// A port that cannot be opened at one rate is not tried at the others: busy,
// refused or gone stays so.
TEST(DoctorProbe, APortThatCannotBeOpenedIsTriedOnce) {
  // With kSetup the rate may be what the port refused, so the other rates are still worth a try
  // and all five are expected in rising order. The other errors concern the port itself and end
  // the probe after 9600.
  struct Case {
    qm900::platform::SerialOpenError error;
    std::vector<int> tried;
  } cases[] = {
      {qm900::platform::SerialOpenError::kBusy, {9600}},
      {qm900::platform::SerialOpenError::kPermission, {9600}},
      {qm900::platform::SerialOpenError::kNoDevice, {9600}},
      {qm900::platform::SerialOpenError::kSetup, {9600, 19200, 38400, 57600, 115200}},
  };
  for (const Case& c : cases) {
    std::vector<int> opened;
    // Puts a fake opener in place of the real one, so no device is needed. It records each rate
    // asked for and fails by returning a null port with the case's error.
    qm900::platform::SetSerialOpener(
        [&](const qm900::platform::SerialTarget&, int baud, qm900::platform::SerialOpenError* e) {
          opened.push_back(baud);
          *e = c.error;
          return std::unique_ptr<qm900::platform::SerialPort>();
        });
    const d::ProbeResult r = d::ProbeSerial("serial:/dev/ttyUSB9", "USB serial adapter");
    // The opener is set for the whole process, and the lambda refers to opened and c, which end
    // with this pass of the loop. It has to be taken out before they go.
    qm900::platform::SetSerialOpener(nullptr);
    EXPECT_FALSE(r.answered);
    // r.tried is what the probe reports and opened is what it really did; both must agree with the
    // table.
    EXPECT_EQ(r.tried, c.tried) << static_cast<int>(c.error);
    EXPECT_EQ(opened, c.tried) << static_cast<int>(c.error);
    EXPECT_EQ(r.error.find("cannot open: "), 0u) << r.error;
  }
}

}  // namespace
