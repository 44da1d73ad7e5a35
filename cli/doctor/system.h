// The system as the doctor and the tool's messages see it: small files of
// /sys, /proc and the udev database under a root (the real system, or one
// the doctor's tests stage), who holds a device open, and whether this
// process may open a device node. POSIX only; nothing here opens a device.
#pragma once
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cli {

// The system's files, under `root` ("" for the real system; the doctor's
// QM900_DOCTOR_ROOT stages one for tests).
struct System {
  std::string root;
  // Stands in for the access check of MayOpen when set (tests, which run
  // as root, stage nodes that a user may not open this way).
  std::function<bool(const std::string&)> may_open;

  std::string At(const std::string& path) const { return root + path; }
  // May this process read and write `path` (a path as it stands, root
  // included): its effective ids, ACLs included.
  bool MayOpen(const std::string& path) const;
};

// At most `limit` bytes of a small file (sysfs, /proc, the udev database).
std::string ReadSmall(const std::string& path, size_t limit = 65536);
std::string FirstLine(const std::string& path);
// The lines of `text`, without their '\n' (none for a last empty one).
std::vector<std::string> Lines(const std::string& text);
// The names in a directory, without the dot files, sorted.
std::vector<std::string> DirEntries(const std::string& path);

std::string Octal(mode_t mode);  // "0755"
std::string GroupName(gid_t gid);
std::string OwnerName(uid_t uid);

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
