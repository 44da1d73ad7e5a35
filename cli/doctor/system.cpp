// The system as the doctor and the tool's messages see it (system.h): small
// files of /sys and /proc, the user and group names, who holds a device.
#ifndef _WIN32
#include "doctor/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // major, minor
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace cli {

std::string ReadSmall(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string FirstLine(const std::string& path) {
  std::string text = ReadSmall(path, 256);
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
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

bool System::MayOpen(const std::string& path) const {
  if (may_open) return may_open(path);
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

std::string GroupName(gid_t gid) {
  if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string OwnerName(uid_t uid) {
  if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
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
    for (const std::string& line : Lines(ReadSmall(sys.At("/proc/locks"), 1 << 20))) {
      char kind[16], mode[16], access[16];
      long pid = 0;
      unsigned major = 0, minor = 0;
      unsigned long inode = 0;
      if (line.find("->") != std::string::npos ||
          std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major,
                      &minor, &inode) != 7) {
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
