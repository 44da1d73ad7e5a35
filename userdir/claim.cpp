// The emulator's side of the COM table on POSIX (links.h): a running
// qm900-sim claims COM n by its lock record, publishes its pty as com<n>,
// and takes back only what is still its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "userdir/internal.h"
#include "userdir/links.h"
#include "userdir/table.h"

namespace qm900::platform {
namespace {

using detail::Entry;
using detail::Examine;
using detail::Fd;
using detail::LinkPath;
using detail::LockName;
using detail::LockPath;
using detail::LockRecord;
using detail::ParseRecord;
using detail::PlaceLink;
using detail::Record;
using detail::Shown;
using detail::TableNumber;

}  // namespace

ComClaim::ComClaim(int dir, int lock, int n, std::string link)
    : dir_(dir), lock_(lock), n_(n), link_(std::move(link)) {}

std::unique_ptr<ComClaim> ComClaim::Claim(int n, std::string* error) {
  std::string local;
  std::string& err = error != nullptr ? *error : local;
  if (!TableNumber(n, &err)) return nullptr;
  const std::string com = ComDisplayName(n);
  DirCheck check;
  Fd dir(OpenQm900Dir(true, &check));
  if (dir.get() < 0) {
    err = "refusing to use it: " + check.Explain();
    return nullptr;
  }
  const std::string link = LinkPath(n);
  Fd lock(LockRecord(dir.get(), n, "another", "choose another --com", &err));
  if (lock.get() < 0) return nullptr;
  std::string current;
  int examine_error = 0;
  Record previous;
  ParseRecord(lock.get(), &previous);
  switch (Examine(dir.get(), n, &current, &examine_error)) {
    case Entry::kAbsent:
      break;
    case Entry::kOwnLink:
      // Ours to replace only when a dead emulator left it.
      if (!previous.target.empty() && previous.target == current) break;
      err = com + " is your link to " + current + "; not replacing it (remove it with: qm900 ports unlink " +
            std::to_string(n) + ", or choose another --com)";
      return nullptr;
    case Entry::kForeignLink:
      err = Shown(link) + " is a link of another user's; not replacing it";
      return nullptr;
    case Entry::kNotLink:
      err = Shown(link) + " exists and is not a link; not replacing it";
      return nullptr;
    case Entry::kError:
      err = "cannot examine " + Shown(link) + ": " + std::strerror(examine_error);
      return nullptr;
  }
  std::unique_ptr<ComClaim> claim(new ComClaim(dir.release(), lock.release(), n, link));
  claim->published_ = current;  // the dead emulator's link, replaced by the first Publish
  return claim;
}

ComClaim::~ComClaim() {
  Withdraw();
  unlinkat(dir_, LockName(n_).c_str(), 0);  // still locked: nobody else has it
  close(lock_);
  close(dir_);
}

bool ComClaim::Publish(const std::string& device, std::string* error) {
  std::string current;
  int e = 0;
  const Entry entry = Examine(dir_, n_, &current, &e);
  if (entry != Entry::kAbsent && !(entry == Entry::kOwnLink && current == published_)) {
    if (error != nullptr)
      *error = Shown(link_) + " has become something not made by this emulator; not replacing it";
    return false;
  }
  // The record first: the link is never seen without the record that owns it.
  const std::string record =
      "pid " + std::to_string(static_cast<long>(getpid())) + "\ntarget " + device + "\n";
  if (ftruncate(lock_, 0) != 0 ||
      pwrite(lock_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    if (error != nullptr) *error = "cannot write " + Shown(LockPath(n_)) + ": " + std::strerror(errno);
    return false;
  }
  if (!PlaceLink(dir_, n_, device, &e)) {
    if (error != nullptr) *error = "cannot create " + Shown(link_) + ": " + std::strerror(e);
    return false;
  }
  published_ = device;
  return true;
}

void ComClaim::Withdraw() {
  if (published_.empty()) return;
  std::string current;
  int e = 0;
  if (Examine(dir_, n_, &current, &e) == Entry::kOwnLink && current == published_) {
    unlinkat(dir_, ComLinkName(n_).c_str(), 0);
  }
  published_.clear();
}

}  // namespace qm900::platform
