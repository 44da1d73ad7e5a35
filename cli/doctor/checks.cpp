// The doctor's checks in the order of its report, and the little the areas
// share.
#include "doctor/checks.h"

#include <sys/stat.h>

#include <cstdio>

namespace cli::doctor {
namespace {

void Append(Findings* to, Findings more) {
  to->insert(to->end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kInfo:
      return "info";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      return "fail";
  }
  return "?";
}

#ifndef _WIN32
Findings RunChecks(const System& sys, const User& user, const std::vector<qm_device>& devices) {
  struct stat st {};
  const bool sysfs_hid = stat(sys.At("/sys/class/hidraw").c_str(), &st) == 0;
  const std::vector<SerialDevice> serial = SerialDevices(sys);
  Findings all = CheckHidReaders(sys, user);
  Append(&all, CheckListedHid(devices, sysfs_hid));
  Append(&all, CheckSerialPorts(sys, user, serial));
  Append(&all, CheckModemManager(sys, serial));
  Append(&all, CheckUserDir());
  Append(&all, CheckComLinks(sys, user));
  return all;
}

std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", v & 0xFFFFu);
  return text;
}

Json NodeDetails(const struct stat& st) {
  return Json{{"owner", OwnerName(st.st_uid)}, {"group", GroupName(st.st_gid)}, {"mode", Octal(st.st_mode)}};
}
#else
Findings RunChecks(const std::vector<qm_device>& devices) {
  Findings all = CheckListedHid(devices, false);
  Append(&all, CheckWindowsPorts(devices));
  return all;
}
#endif

}  // namespace cli::doctor
