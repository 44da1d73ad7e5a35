// qm900 ports [link N DEVICE | unlink N]: the COM names the library resolves.
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"

namespace cli {
namespace {

const char kGroup[] = "Ports";

#ifdef _WIN32
// COM n is the system's own COMn on Windows: there is no table to keep.
int List() {
  std::printf("COM n is the system's port COMn (Device Manager, \"Ports (COM & LPT)\", lists them).\n");
  return kExitOk;
}
int NoTable() { return UsageError("ports: no table to change on Windows"); }
int Link(long long, const std::string&) { return NoTable(); }
int Unlink(long long) { return NoTable(); }
#else
std::string HomeQm900() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return std::string(home) + "/.qm900";
}

// n when `name` is exactly prefix + n as the library spells it (decimal, no
// leading zero, n >= first); -1 otherwise.
long long NumberedName(const std::string& name, const std::string& prefix, long long first) {
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = name.substr(prefix.size());
  uint64_t n = 0;
  if (digits.empty() || digits.size() > 9 || (digits[0] == '0' && digits.size() > 1) ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      !ParseNumber(digits, static_cast<uint64_t>(first), 999999999, &n)) {
    return -1;
  }
  return static_cast<long long>(n);
}

int List() {
  const std::string dir = HomeQm900();
  if (dir.empty()) {
    std::fprintf(stderr, "qm900: HOME is not set\n");
    return kExitFailed;
  }
  std::printf("COM table (%s):\n", dir.c_str());
  std::vector<std::pair<long long, std::string>> table;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Only com<n> links: the one name the library looks for COM n.
      const long long com = NumberedName(e->d_name, "com", 1);
      if (com < 0) continue;
      const std::string link = dir + "/" + e->d_name;
      struct stat st {};
      if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      char target[PATH_MAX];
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len < 0) continue;
      target[len] = '\0';
      const bool present = stat(link.c_str(), &st) == 0;
      table.emplace_back(com, std::string(target) + (present ? "" : "  (missing)"));
    }
    closedir(d);
  }
  std::sort(table.begin(), table.end());
  if (table.empty()) std::printf("  (empty: COM n means /dev/ttyS<n-1>)\n");
  for (const auto& [com, target] : table) std::printf("  COM%-3lld -> %s\n", com, target.c_str());

  // Serial devices: the on-board ports the library falls back to, and the
  // USB adapters a link can name. Character devices only.
  std::printf("Serial devices:\n");
  std::vector<std::pair<std::string, long long>> devices;  // path, COM number or 0
  if (DIR* d = opendir("/dev")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const long long s = NumberedName(name, "ttyS", 0);
      if (s < 0 && NumberedName(name, "ttyUSB", 0) < 0 && NumberedName(name, "ttyACM", 0) < 0) continue;
      struct stat st {};
      if (stat(("/dev/" + name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      devices.emplace_back("/dev/" + name, s >= 0 ? s + 1 : 0);
    }
    closedir(d);
  }
  std::sort(devices.begin(), devices.end());
  if (devices.empty()) std::printf("  (none)\n");
  for (const auto& [dev, com] : devices) {
    if (com > 0) {
      std::printf("  %-14s (COM%lld without a link)\n", dev.c_str(), com);
    } else {
      std::printf("  %s\n", dev.c_str());
    }
  }
  return kExitOk;
}

int Link(long long n, const std::string& device) {
  const std::string dir = HomeQm900();
  if (dir.empty()) {
    std::fprintf(stderr, "qm900: HOME is not set\n");
    return kExitFailed;
  }
  char real[PATH_MAX];
  if (realpath(device.c_str(), real) == nullptr) {
    std::fprintf(stderr, "qm900: %s: %s\n", device.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  mkdir(dir.c_str(), 0700);
  const std::string link = dir + "/com" + std::to_string(n);
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "qm900: %s exists and is not a link; not replacing it\n", link.c_str());
      return kExitFailed;
    }
    unlink(link.c_str());
  }
  if (symlink(real, link.c_str()) != 0) {
    std::fprintf(stderr, "qm900: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  std::printf("COM%lld -> %s\n", n, real);
  return kExitOk;
}

int Unlink(long long n) {
  const std::string dir = HomeQm900();
  if (dir.empty()) {
    std::fprintf(stderr, "qm900: HOME is not set\n");
    return kExitFailed;
  }
  const std::string link = dir + "/com" + std::to_string(n);
  struct stat st {};
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "qm900: COM%lld is not in the table (%s)\n", n, link.c_str());
    return kExitFailed;
  }
  unlink(link.c_str());
  std::printf("COM%lld removed\n", n);
  return kExitOk;
}
#endif

}  // namespace

void AddPortCommands(Commands& c) {
  CLI::App* ports =
      c.Add(nullptr, "ports", "the COM table (~/.qm900/com<n>) and serial devices", [] { return List(); });
  ports->group(kGroup);
  ports->footer("COM N is ~/.qm900/comN when that link exists, else /dev/ttyS<N-1>.");

  auto n = std::make_shared<long long>(0);
  auto device = std::make_shared<std::string>();
  CLI::App* link = c.Add(ports, "link", "make COM N name DEVICE (e.g. /dev/ttyUSB0)", [n, device] {
    return Link(*n, *device);
  });
  link->add_option("N", *n, "COM number")->required()->transform(Number(1, 255));
  link->add_option("DEVICE", *device, "the serial device")->required();

  auto m = std::make_shared<long long>(0);
  CLI::App* unlink = c.Add(ports, "unlink", "remove COM N from the table", [m] { return Unlink(*m); });
  unlink->add_option("N", *m, "COM number")->required()->transform(Number(1, 255));
}

}  // namespace cli
