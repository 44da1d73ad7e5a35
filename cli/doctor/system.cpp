// The system as the doctor and the tool's messages see it: small files of
// /sys and /proc, the user and group databases, the udev rules directories.
#ifndef _WIN32
#include "doctor/system.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // major, minor
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace cli {

std::string ReadSmall(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(limit, '\0');
  in.read(&text[0], static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string FirstLine(const std::string& path) {
  std::string text = ReadSmall(path, 256);
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string GroupName(gid_t gid) {
  if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string OwnerName(uid_t uid) {
  if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

bool User::InSession(gid_t g) const { return std::find(session.begin(), session.end(), g) != session.end(); }
bool User::InDatabase(gid_t g) const { return std::find(database.begin(), database.end(), g) != database.end(); }

User CurrentUser() {
  User u;
  u.uid = geteuid();
  u.name = OwnerName(u.uid);
  u.session.push_back(getegid());
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    if (got > 0) u.session.insert(u.session.end(), groups.begin(), groups.begin() + got);
  }
  if (const passwd* p = getpwuid(u.uid)) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0 && count > 64) {
      groups.resize(static_cast<size_t>(count));
      getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    u.database = groups;
  }
  return u;
}

std::pair<std::string, std::string> GroupAdvice(const User& user, const struct stat& st, const std::string& node) {
  const std::string group = GroupName(st.st_gid);
  const std::string perms = "owner " + OwnerName(st.st_uid) + ", group " + group + ", mode " + Octal(st.st_mode);
  if ((st.st_mode & 060) != 060) {
    return {"you may not open " + node + " (" + perms + "): its group may not either", ""};
  }
  if (user.InSession(st.st_gid)) {
    return {"you may not open " + node + " (" + perms + ") although you are in group " + group +
                "; an ACL or a security module refuses it",
            ""};
  }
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

std::string InstalledHidRule(const System& sys) {
  static const char* const kDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                      "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
  for (const char* dir : kDirs) {
    for (const std::string& name : DirEntries(sys.At(dir))) {
      if (name.size() < 7 || name.compare(name.size() - 6, 6, ".rules") != 0) continue;
      std::string text = ReadSmall(sys.At(std::string(dir) + "/" + name), 1 << 20);
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find_first_not_of(" \t");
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
  const gid_t plugdev = [] {
    const group* g = getgrnam("plugdev");
    return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
  }();
  std::string fix;
  if (rule_file.empty()) {
    fix = std::string("install the reader's udev rule (the libqm900-1 package and cmake --install bring it):\n") +
          "echo '" + kHidRule + "' | sudo tee /etc/udev/rules.d/60-qm900.rules\n" +
          "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw";
  } else {
    fix = "the rule " + rule_file + " is installed but has not reached this device: unplug and plug in " +
          "the reader, or run\nsudo udevadm control --reload-rules && sudo udevadm trigger " +
          "--subsystem-match=hidraw";
  }
  fix += "\nthe rule gives the reader to the user logged in at the seat, and to group plugdev";
  if (plugdev != static_cast<gid_t>(-1) && !user.InSession(plugdev)) {
    fix += user.InDatabase(plugdev)
               ? " (you are in plugdev since after this login: log in again)"
               : " (from ssh or a service: sudo usermod -aG plugdev " + user.name + ", then log in again)";
  }
  return fix;
}

std::pair<std::string, std::string> AccessAdvice(const System& sys, const User& user, const std::string& node,
                                                 bool hid) {
  struct stat st {};
  if (stat(sys.At(node).c_str(), &st) != 0) return {"you may not open " + node, ""};
  if (hid) {
    return {"you may not open " + node + " (owner " + OwnerName(st.st_uid) + ", group " + GroupName(st.st_gid) +
                ", mode " + Octal(st.st_mode) + ")",
            HidRuleFix(user, InstalledHidRule(sys))};
  }
  auto advice = GroupAdvice(user, st, node);
  if (advice.second.empty()) {
    advice.second = "ask your administrator for access to " + node + " (usually through group dialout)";
  }
  return advice;
}

namespace {

bool IsPid(const std::string& name) {
  return !name.empty() && name.size() < 12 && name.find_first_not_of("0123456789") == std::string::npos;
}

// The program it runs, as started (its first argument), or its name where
// that is empty (a kernel thread) or hidden. Never its other arguments: a
// command line can carry a password (qm900 write ... -p), and the holder may
// be another user's.
std::string CommandOf(const System& sys, long pid) {
  constexpr size_t kLongest = 200;
  const std::string dir = sys.At("/proc/" + std::to_string(pid));
  std::string program = ReadSmall(dir + "/cmdline", 4096);
  program = program.substr(0, program.find('\0'));
  for (char& c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (program.size() > kLongest) program = program.substr(0, kLongest) + "...";
  if (program.empty()) program = FirstLine(dir + "/comm");
  return program;
}

}  // namespace

std::vector<Holder> HoldersOf(const System& sys, const std::string& path) {
  std::vector<Holder> out;
  const long self = static_cast<long>(getpid());
  auto add = [&](long pid) {
    if (pid <= 0 || pid == self) return;
    for (const Holder& h : out) {
      if (h.pid == pid) return;
    }
    out.push_back({pid, CommandOf(sys, pid)});
  };
  struct stat node {};
  if (stat(sys.At(path).c_str(), &node) == 0) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF": the device a lock is
    // on as the major and minor (hex) of its filesystem and its inode. Lines
    // with "->" are processes waiting for the lock, not holding it.
    const std::string locks = ReadSmall(sys.At("/proc/locks"), 1 << 20);
    size_t at = 0;
    while (at < locks.size()) {
      size_t end = locks.find('\n', at);
      if (end == std::string::npos) end = locks.size();
      const std::string line = locks.substr(at, end - at);
      at = end + 1;
      char kind[16], mode[16], access[16];
      long pid = 0;
      unsigned major = 0, minor = 0;
      unsigned long inode = 0;
      if (line.find("->") != std::string::npos ||
          std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major, &minor,
                      &inode) != 7) {
        continue;
      }
      if (major == ::major(node.st_dev) && minor == ::minor(node.st_dev) && inode == node.st_ino) add(pid);
    }
  }
  // The lock is what makes a second open busy; a descriptor alone (the
  // emulator keeps its pty's open) may not be.
  if (!out.empty()) return out;
  char resolved[PATH_MAX];
  const std::string target = realpath(sys.At(path).c_str(), resolved) != nullptr ? resolved : sys.At(path);
  for (const std::string& name : DirEntries(sys.At("/proc"))) {
    if (!IsPid(name)) continue;
    const std::string fds = sys.At("/proc/" + name + "/fd");
    for (const std::string& fd : DirEntries(fds)) {
      char link[PATH_MAX];
      const ssize_t n = readlink((fds + "/" + fd).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (target == link) {
        add(std::strtol(name.c_str(), nullptr, 10));
        break;
      }
    }
  }
  return out;
}

std::string DescribeHolders(const std::vector<Holder>& holders) {
  std::string text;
  for (const Holder& h : holders) {
    text += (text.empty() ? "pid " : ", pid ") + std::to_string(h.pid);
    if (!h.command.empty()) text += " (" + h.command + ")";
  }
  return text;
}

}  // namespace cli
#endif  // !_WIN32
