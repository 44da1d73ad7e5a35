// Pieces the files of userdir share and nobody else uses: a descriptor that
// closes itself, paths as people know them, and the record of why a port
// was not opened.
#pragma once
#include <unistd.h>

#include <string>

#include "userdir/checks.h"

namespace qm900::platform::detail {

// Closes a descriptor at the end of a scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A path as people know it: ~/... for the places under the home directory.
std::string Shown(const std::string& path);

// Records why a port was not opened; always -1, the failed descriptor.
int Fail(PortError* why, PortProblem problem, const std::string& path, int error = 0);

}  // namespace qm900::platform::detail
