// The COM table on POSIX (links.h): what COM n opens, the state of each
// com<n> entry for people, and the user's own links (qm900 ports link and
// unlink). Every entry is looked at through the checked ~/.qm900's
// descriptor.
#include "userdir/links.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "userdir/internal.h"
#include "userdir/table.h"

namespace qm900::platform {
namespace {

using detail::Entry;
using detail::Examine;
using detail::Fail;
using detail::Fd;
using detail::LinkPath;
using detail::LockName;
using detail::LockRecord;
using detail::PlaceLink;
using detail::ReadRecord;
using detail::Record;
using detail::Shown;
using detail::TableNumber;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (ch != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsNetworkTarget(const std::string& target) {
  return StartsWithNoCase(target, "tcp://") || StartsWithNoCase(target, "rfc2217://");
}

std::string ComNetworkUri(int n) {
  if (n < 1) return {};
  DirCheck check;
  Fd dir(OpenQm900Dir(false, &check));
  if (dir.get() < 0) return {};
  std::string target;
  int error = 0;
  if (Examine(dir.get(), n, &target, &error) != Entry::kOwnLink || !IsNetworkTarget(target)) return {};
  return target;
}

int OpenComDevice(int n, PortError* why) {
  if (why != nullptr) *why = PortError{};
  if (n < 1) return Fail(why, PortProblem::kBadNumber, {});
  DirCheck check;
  Fd dir(OpenQm900Dir(false, &check));
  if (dir.get() < 0 && check.problem != DirProblem::kMissing && check.problem != DirProblem::kNoHome) {
    if (why != nullptr) why->dir = check;
    return Fail(why, PortProblem::kUntrusted, check.path);
  }
  if (dir.get() >= 0) {
    const std::string link = LinkPath(n);
    std::string target;
    int error = 0;
    switch (Examine(dir.get(), n, &target, &error)) {
      case Entry::kAbsent:
        break;
      case Entry::kOwnLink: {
        // A reader on the network is no terminal: the library's network
        // transport opens it (ComNetworkUri), never a path of that name.
        if (IsNetworkTarget(target)) return Fail(why, PortProblem::kNoDevice, link);
        const Record r = ReadRecord(dir.get(), n);
        if (r.present && !r.live && r.target == target) return Fail(why, PortProblem::kStaleLink, link);
        // A relative target is relative to the link's own directory.
        return OpenTerminalAt(dir.get(), target, true, why);
      }
      case Entry::kForeignLink:
      case Entry::kNotLink:
        return Fail(why, PortProblem::kUntrusted, link);
      case Entry::kError:
        return Fail(why, PortProblem::kNoDevice, link, error);
    }
  }
  return OpenTerminalAt(AT_FDCWD, OnboardComPath(n), true, why);
}

std::string OnboardComPath(int n) { return n < 1 ? std::string() : "/dev/ttyS" + std::to_string(n - 1); }

// ---- The COM table ---------------------------------------------------------------

std::string ComPortInfo::Explain() const {
  std::string com = ComDisplayName(number);
  const std::string pid_text = std::to_string(static_cast<long>(pid));
  switch (state) {
    case ComState::kNone:
      if (pid > 0)
        return com + ": no link (qm900-sim pid " + pid_text + " serves it; its reader is unplugged)";
      return com + " -> " + OnboardComPath(number) + " (no link)";
    case ComState::kDeviceLink:
      return com + " -> " + target;
    case ComState::kNetworkLink:
      return com + " -> " + target + " (a reader on the network)";
    case ComState::kLiveEmulator:
      return com + " -> " + target + " (qm900-sim, pid " + pid_text + ")";
    case ComState::kStaleEmulator:
      return com + " -> " + target + " (left by qm900-sim pid " + pid_text +
             ", which is gone; not used; remove with: qm900 ports unlink " + std::to_string(number) + ")";
    case ComState::kUntrustedLink:
      return com + ": " + Shown(link) + " is not a symbolic link of yours; not used";
    case ComState::kUntrustedDir:
      return com + ": " + dir.Explain();
  }
  return com;
}

namespace {

ComPortInfo Describe(int dir, int n) {
  ComPortInfo info;
  info.number = n;
  info.link = LinkPath(n);
  int error = 0;
  const Entry e = Examine(dir, n, &info.target, &error);
  const Record r = ReadRecord(dir, n);
  switch (e) {
    case Entry::kAbsent:
    case Entry::kError:
      info.state = ComState::kNone;
      if (r.present && r.live) info.pid = r.pid;
      break;
    case Entry::kForeignLink:
    case Entry::kNotLink:
      info.state = ComState::kUntrustedLink;
      break;
    case Entry::kOwnLink:
      if (r.present && r.target == info.target) {
        info.state = r.live ? ComState::kLiveEmulator : ComState::kStaleEmulator;
        info.pid = r.pid;
      } else if (IsNetworkTarget(info.target)) {
        info.state = ComState::kNetworkLink;
      } else {
        info.state = ComState::kDeviceLink;
      }
      break;
  }
  return info;
}

}  // namespace

ComPortInfo DescribeComPort(int n) {
  ComPortInfo info;
  info.number = n;
  info.link = LinkPath(n);
  Fd dir(OpenQm900Dir(false, &info.dir));
  if (dir.get() < 0) {
    if (info.dir.problem != DirProblem::kMissing) info.state = ComState::kUntrustedDir;
    return info;
  }
  ComPortInfo found = Describe(dir.get(), n);
  found.dir = info.dir;
  return found;
}

std::vector<ComPortInfo> ListComPorts(DirCheck* check) {
  std::vector<ComPortInfo> list;
  DirCheck local;
  DirCheck& c = check != nullptr ? *check : local;
  Fd dir(OpenQm900Dir(false, &c));
  if (dir.get() < 0) return list;
  // Entries named as COM n's (com_name.h) for a number of the table;
  // com<n>.lock and the like are none.
  std::vector<int> numbers;
  const int listing = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (d == nullptr) {
    if (listing >= 0) close(listing);
    return list;
  }
  while (const dirent* e = readdir(d)) {
    const int n = ComNumberOfLinkName(e->d_name);
    if (IsComTableNumber(n)) numbers.push_back(n);
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());
  for (const int n : numbers) {
    list.push_back(Describe(dir.get(), n));
    list.back().dir = c;
  }
  return list;
}

bool LinkComPort(int n, const std::string& target, bool force, std::string* error) {
  std::string local;
  std::string& err = error != nullptr ? *error : local;
  if (!TableNumber(n, &err)) return false;
  const std::string com = ComDisplayName(n);
  if (target.empty()) {
    err = "no device given";
    return false;
  }
  std::string device = target;
  const bool network = IsNetworkTarget(device);
  if (!network && device[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      err = "cannot tell the working directory: " + std::string(std::strerror(errno));
      return false;
    }
    device = std::string(cwd) + "/" + device;
  }
  struct stat st {};
  if (!network && stat(device.c_str(), &st) != 0) {
    err = device + ": " + std::strerror(errno);
    return false;
  }
  if (!network && !S_ISCHR(st.st_mode)) {
    err = device + " is not a character device (a serial port is one, e.g. /dev/ttyUSB0)";
    return false;
  }
  DirCheck check;
  Fd dir(OpenQm900Dir(true, &check));
  if (dir.get() < 0) {
    err = check.Explain();
    return false;
  }
  Fd lock(LockRecord(dir.get(), n, "a running", "stop it first", &err));
  if (lock.get() < 0) return false;
  std::string current;
  int examine_error = 0;
  switch (Examine(dir.get(), n, &current, &examine_error)) {
    case Entry::kAbsent:
      break;
    case Entry::kNotLink:
      err = Shown(LinkPath(n)) + " exists and is not a link; not replacing it";
      return false;
    case Entry::kError:
      err = "cannot examine " + Shown(LinkPath(n)) + ": " + std::strerror(examine_error);
      return false;
    case Entry::kOwnLink:
    case Entry::kForeignLink:
      if (!force) {
        err = com + " already names " + current + "; give --force to replace it";
        return false;
      }
      break;
  }
  int place_error = 0;
  if (!PlaceLink(dir.get(), n, device, &place_error)) {
    err = "cannot create " + Shown(LinkPath(n)) + ": " + std::strerror(place_error);
    return false;
  }
  // Whatever record was there (none, or a dead emulator's) is void now.
  unlinkat(dir.get(), LockName(n).c_str(), 0);
  return true;
}

bool UnlinkComPort(int n, std::string* error) {
  std::string local;
  std::string& err = error != nullptr ? *error : local;
  if (!TableNumber(n, &err)) return false;
  const std::string com = ComDisplayName(n);
  DirCheck check;
  Fd dir(OpenQm900Dir(false, &check));
  if (dir.get() < 0) {
    err = check.problem == DirProblem::kMissing ? com + " is not in the table" : check.Explain();
    return false;
  }
  std::string current;
  int examine_error = 0;
  const Entry e = Examine(dir.get(), n, &current, &examine_error);
  if (e == Entry::kAbsent) {
    err = com + " is not in the table";
    return false;
  }
  if (e == Entry::kNotLink) {
    err = Shown(LinkPath(n)) + " is not a link; not removing it";
    return false;
  }
  Fd lock(LockRecord(dir.get(), n, "a running", "stop it instead", &err));
  if (lock.get() < 0) return false;
  if (unlinkat(dir.get(), ComLinkName(n).c_str(), 0) != 0) {
    err = "cannot remove " + Shown(LinkPath(n)) + ": " + std::strerror(errno);
    return false;
  }
  unlinkat(dir.get(), LockName(n).c_str(), 0);
  return true;
}

}  // namespace qm900::platform
