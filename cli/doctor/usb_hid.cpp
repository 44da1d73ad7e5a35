// The doctor's look at the USB HID reader (0471:124A): on each hidraw node
// sysfs shows, and in the library's device list (virtual readers, systems
// without sysfs).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "doctor/checks.h"

namespace cli::doctor {
namespace {

constexpr uint16_t kHidVendor = QM_HID_VENDOR_ID;
constexpr uint16_t kHidProduct = QM_HID_PRODUCT_ID;

#ifndef _WIN32
// `name` is prefix followed by decimal digits only.
bool Numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return name.size() > n && name.compare(0, n, prefix) == 0 &&
         name.find_first_not_of("0123456789", n) == std::string::npos;
}

// HID_ID=0003:00000471:0000124A from a hidraw device's uevent.
bool ParseHidId(const std::string& uevent, unsigned* vid, unsigned* pid, std::string* name) {
  bool found = false;
  for (const std::string& line : Lines(uevent)) {
    unsigned bus = 0;
    if (line.compare(0, 7, "HID_ID=") == 0 &&
        std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, vid, pid) == 3) {
      found = true;
    } else if (line.compare(0, 9, "HID_NAME=") == 0) {
      *name = line.substr(9, 128);
    }
  }
  return found;
}
#endif

}  // namespace

#ifndef _WIN32
Findings CheckHidReaders(const System& sys, const User& user) {
  Findings found;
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
      found.push_back(
          {"hid-reader", Verdict::kFail, node,
           subject + " is present, but its device node " + node + " is missing",
           "unplug the reader and plug it in again; if the node does not appear, udev is not running"});
      continue;
    }
    if (sys.MayOpen(sys.At(node))) {
      found.push_back({"hid-reader", Verdict::kOk, node, subject + " on " + node + ": you may open it", "",
                       NodeDetails(st), true});
      continue;
    }
    const std::string rule_file = InstalledHidRule(sys);
    Finding f{"hid-reader",
              Verdict::kFail,
              node,
              subject + " is present, but you may not open " + node + " (owner " + OwnerName(st.st_uid) +
                  ", group " + GroupName(st.st_gid) + ", mode " + Octal(st.st_mode) + ")",
              HidRuleFix(user, rule_file),
              NodeDetails(st)};
    f.details["rule"] = std::string(kHidRule);
    f.details["rule_installed"] = rule_file.empty() ? Json(nullptr) : Json(rule_file);
    found.push_back(std::move(f));
  }
  return found;
}
#endif

Findings CheckListedHid(const std::vector<qm_device>& devices, bool sysfs_hid) {
  Findings found;
  for (const qm_device& d : devices) {
    if (d.model != QM_MODEL_HID) continue;
    const std::string path = d.path;
    if (sysfs_hid && path.compare(0, 11, "/dev/hidraw") == 0) continue;
    const std::string what = std::string(d.description) + ": " + d.uri;
    if (d.accessible == 0) {
      found.push_back({"hid-reader", Verdict::kFail, d.uri, what + ": you may not open it"});
    } else {
      found.push_back({"hid-reader", Verdict::kOk, d.uri, what, "", Json::object(), true});
    }
  }
  return found;
}

}  // namespace cli::doctor
