// The entries of the COM table as files, for links.cpp and claim.cpp only:
// com<n> (a symbolic link, examined without following it, replaced in one
// step) and the emulator's record beside it, com<n>.lock.
//
// An emulator serving COM n holds a write lock on ~/.qm900/com<n>.lock for its
// whole life and writes "pid P\ntarget T\n" into it (T: the pty com<n> names).
// The lock is what tells a live emulator from a dead one: the kernel drops it
// when the process ends, however it ends.
#pragma once
#include <sys/types.h>

#include <string>

namespace qm900::platform::detail {

std::string LockName(int n);  // com<n>.lock
// Whether n is a number of the table; false with the range in *error.
bool TableNumber(int n, std::string* error);
// The paths of com<n> and com<n>.lock, for messages (Shown makes them ~/...).
std::string LinkPath(int n);
std::string LockPath(int n);

struct Record {
  bool present = false;  // a record file of ours is there
  bool live = false;     // and an emulator holds its lock
  pid_t pid = 0;
  std::string target;
};

// Reads the record file `fd` into *r (pid and target; nothing else).
void ParseRecord(int fd, Record* r);
// The record of COM n in `dir`, read without taking its lock.
Record ReadRecord(int dir, int n);
// Takes the write lock of com<n>.lock, creating the file. -1 when it cannot,
// with one line in *error: "COM3 is served by <who> qm900-sim (pid 12);
// <advice>" when a live emulator holds it, else the error of the lock file.
int LockRecord(int dir, int n, const char* who, const char* advice, std::string* error);

// What com<n> is, examined without following it.
enum class Entry { kAbsent, kOwnLink, kForeignLink, kNotLink, kError };

// com<n> in `dir`: *target is what a link names, *error the errno of kError.
Entry Examine(int dir, int n, std::string* target, int* error);
// Points com<n> at `target` in one step (a new link renamed over the name):
// a reader of the table sees the old link or the new one, never none.
bool PlaceLink(int dir, int n, const std::string& target, int* error);

}  // namespace qm900::platform::detail
