// Why a user may not open a device node, and what would change that: the
// user's groups (this session's and the group database's), the node's owner,
// group and mode, and for the HID reader its udev rule. For the doctor's
// checks and the tool's message when a reader cannot be opened. POSIX only.
#pragma once
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "doctor/system.h"

namespace cli {

struct User {
  uid_t uid = 0;
  std::string name;
  std::vector<gid_t> session;   // the groups this process has
  std::vector<gid_t> database;  // the groups the group database gives the user

  bool InSession(gid_t g) const;
  bool InDatabase(gid_t g) const;
};
User CurrentUser();

// Why `user` may not open a device node (its stat `st`, shown as `node`), in
// terms of its group, and what would change that (lines; the usermod line
// where joining the group is the way). Empty fix when the group is not the
// way (the node's mode gives the group nothing).
std::pair<std::string, std::string> GroupAdvice(const User& user, const struct stat& st,
                                                const std::string& node);

// The HID reader's udev rule, as packaging/60-qm900.rules ships it (a test
// holds the two equal).
extern const char kHidRule[];
// The first udev rules file under `sys` that names the reader's USB IDs, or "".
std::string InstalledHidRule(const System& sys);
// What gives `user` the HID reader: installing the rule (or, with
// `rule_file` installed already, making udev apply it), and group plugdev.
std::string HidRuleFix(const User& user, const std::string& rule_file);

// Why `user` may not open the device node `node` (under `sys`) and what
// to do: its owner, group and mode, and the group to join (the usermod
// line); for the HID reader's hidraw node, the udev rule. The fix may run
// over several lines.
std::pair<std::string, std::string> AccessAdvice(const System& sys, const User& user, const std::string& node,
                                                 bool hid);

}  // namespace cli
#endif  // !_WIN32
