// Why a user may not open a device node (permissions.h): the user's groups,
// the node's owner, group and mode, and the HID reader's udev rule.
#ifndef _WIN32
#include "doctor/permissions.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace cli {

bool User::InSession(gid_t g) const { return std::find(session.begin(), session.end(), g) != session.end(); }
bool User::InDatabase(gid_t g) const {
  return std::find(database.begin(), database.end(), g) != database.end();
}

// Collects two views of the same user: the groups this process holds and those the group database
// lists. They differ when the user was added to a group after login, and GroupAdvice and
// HidRuleFix rely on that difference.
User CurrentUser() {
  User u;
  // The effective IDs are used because they are what the kernel checks when a device is opened.
  u.uid = geteuid();
  u.name = OwnerName(u.uid);
  // POSIX leaves open whether getgroups includes the effective group, so it is put in by hand. A
  // duplicate does no harm, as the list is only searched.
  u.session.push_back(getegid());
  // A size of 0 makes getgroups return the number of groups without writing any, which sizes the
  // buffer for the second call.
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    if (got > 0) u.session.insert(u.session.end(), groups.begin(), groups.begin() + got);
  }
  // A user ID without a passwd entry leaves `database` empty, and InDatabase then answers false
  // for every group.
  if (const passwd* p = getpwuid(u.uid)) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the buffer is too small getgrouplist returns -1 and sets `count` to the number needed:
    // with 70 groups it becomes 70, and the second call has room for all.
    if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0 && count > 64) {
      groups.resize(static_cast<size_t>(count));
      getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count);
    }
    // On success `count` is the number found, so 5 groups cut the 64 slots to 5. Left in, the
    // unused zeros would read as membership of group 0.
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    u.database = groups;
  }
  return u;
}

// Expects that opening has already been refused, and looks for the reason. The order of the tests
// matters: the mode first, since no membership helps without group access, then this session, then
// the database.
std::pair<std::string, std::string> GroupAdvice(const User& user, const struct stat& st,
                                                const std::string& node) {
  const std::string group = GroupName(st.st_gid);
  const std::string perms =
      "owner " + OwnerName(st.st_uid) + ", group " + group + ", mode " + Octal(st.st_mode);
  // The group needs both read and write: 0660 & 060 is 060 and goes on, while 0640 & 060 is 040
  // and stops here with an empty fix.
  if ((st.st_mode & 060) != 060) {
    return {"you may not open " + node + " (" + perms + "): its group may not either", ""};
  }
  if (user.InSession(st.st_gid)) {
    return {"you may not open " + node + " (" + perms + ") although you are in group " + group +
                "; an ACL or a security module refuses it",
            ""};
  }
  // The session was ruled out above, so membership in the database alone means that a new login is
  // enough and usermod is not needed.
  if (user.InDatabase(st.st_gid)) {
    return {"you may not open " + node + " (" + perms + "): you were added to group " + group +
                " after this login session began",
            "log out and in again (or, for this shell only: newgrp " + group + ")"};
  }
  return {"you may not open " + node + " (" + perms + "): you are not in group " + group,
          "sudo usermod -aG " + group + " " + user.name + "\nthen log out and in again"};
}

const char kHidRule[] =
    "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0471\", ATTRS{idProduct}==\"124a\", "
    "TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"";

// Returns the path as the user would type it, without the prefix that sys.At adds for a staged
// system, because HidRuleFix puts it into its text.
std::string InstalledHidRule(const System& sys) {
  static const char* const kDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                      "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
  for (const char* dir : kDirs) {
    for (const std::string& name : DirEntries(sys.At(dir))) {
      // The length test demands at least one character before ".rules" and also keeps size() - 6
      // from wrapping below zero on short names.
      if (name.size() < 7 || name.compare(name.size() - 6, 6, ".rules") != 0) continue;
      std::string text = ReadSmall(sys.At(std::string(dir) + "/" + name), 1 << 20);
      // Lower case lets an ID written as "124A" match. The unsigned char parameter matters because
      // tolower is undefined for negative values.
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      for (const std::string& line : Lines(text)) {
        const size_t first = line.find_first_not_of(" \t");
        // A commented-out rule must not count as installed, or the user would be told to replug
        // the reader instead of installing the rule.
        if (first == std::string::npos || line[first] == '#') continue;
        if (line.find("\"0471\"") != std::string::npos && line.find("\"124a\"") != std::string::npos) {
          return std::string(dir) + "/" + name;
        }
      }
    }
  }
  return {};
}

std::string HidRuleFix(const User& user, const std::string& rule_file) {
  // The value -1 stands for a system without a plugdev group; the membership hint is then left out
  // further down.
  const gid_t plugdev = [] {
    const group* g = getgrnam("plugdev");
    return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
  }();
  std::string fix;
  if (rule_file.empty()) {
    fix = std::string(
              "install the reader's udev rule (the libqm900-1 package and cmake --install bring it):\n") +
          "echo '" + kHidRule + "' | sudo tee /etc/udev/rules.d/60-qm900.rules\n" +
          "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw";
  } else {
    fix = "the rule " + rule_file + " is installed but has not reached this device: unplug and plug in " +
          "the reader, or run\nsudo udevadm control --reload-rules && sudo udevadm trigger " +
          "--subsystem-match=hidraw";
  }
  fix += "\nthe rule gives the reader to the user logged in at the seat, and to group plugdev";
  // A user whose session already has plugdev gets no hint. Otherwise the database decides between
  // logging in again and running usermod first.
  if (plugdev != static_cast<gid_t>(-1) && !user.InSession(plugdev)) {
    fix += user.InDatabase(plugdev)
               ? " (you are in plugdev since after this login: log in again)"
               : " (from ssh or a service: sudo usermod -aG plugdev " + user.name + ", then log in again)";
  }
  return fix;
}

// The node is looked up under `sys`, while the messages show it unprefixed. A node that cannot be
// examined yields only the bare statement, with no fix.
std::pair<std::string, std::string> AccessAdvice(const System& sys, const User& user, const std::string& node,
                                                 bool hid) {
  struct stat st {};
  if (stat(sys.At(node).c_str(), &st) != 0) return {"you may not open " + node, ""};
  if (hid) {
    return {"you may not open " + node + " (owner " + OwnerName(st.st_uid) + ", group " +
                GroupName(st.st_gid) + ", mode " + Octal(st.st_mode) + ")",
            HidRuleFix(user, InstalledHidRule(sys))};
  }
  auto advice = GroupAdvice(user, st, node);
  // GroupAdvice gives no fix when the mode shuts the group out or when a member is refused all the
  // same; this fills the gap so that a serial port which could be examined always comes with
  // advice.
  if (advice.second.empty()) {
    advice.second = "ask your administrator for access to " + node + " (usually through group dialout)";
  }
  return advice;
}

}  // namespace cli
#endif  // !_WIN32
