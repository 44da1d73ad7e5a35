// What the system says about a device node, for the doctor and for the
// tool's message when a reader cannot be opened: who holds it open (from
// /proc), its owner, group and mode and whether this user is in the group,
// and the HID reader's udev rule. POSIX only; nothing here opens a device.
#pragma once
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace cli {

// The system's files, under `root` ("" for the real system; the doctor's
// QM900_DOCTOR_ROOT stages one for tests).
struct System {
  std::string root;
  std::string At(const std::string& path) const { return root + path; }
};

// At most `limit` bytes of a small file (sysfs, /proc, the udev database).
std::string ReadSmall(const std::string& path, size_t limit = 65536);
std::string FirstLine(const std::string& path);
// The names in a directory, without the dot files, sorted.
std::vector<std::string> DirEntries(const std::string& path);

std::string Octal(mode_t mode);  // "0755"
std::string GroupName(gid_t gid);
std::string OwnerName(uid_t uid);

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
std::pair<std::string, std::string> GroupAdvice(const User& user, const struct stat& st, const std::string& node);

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

// A process that holds a device open.
struct Holder {
  long pid = 0;
  std::string command;  // the program it runs (never its arguments), or its name, as /proc shows them
};
// The processes other than this one that hold `path` open: those with a
// lock on it (/proc/locks, which names them whoever they are); when none
// has, those with a descriptor on it among the processes /proc lets this
// user look into.
std::vector<Holder> HoldersOf(const System& sys, const std::string& path);
// "pid 1234 (/usr/bin/qm900)", and the others after commas.
std::string DescribeHolders(const std::vector<Holder>& holders);

}  // namespace cli
#endif  // !_WIN32
