// A small disk for the gateway's tests and benchmarks: a tmpfs of its own
// size that another program fills and empties again, to watch the spool run
// out of space and get it back.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qm900::gateway::test {

// A tmpfs of its own size at `dir`, preferably in a mount namespace of this
// process's own (it goes with the process, however that ends; programs it
// starts afterwards see it). Only root may mount one: CI runs as root;
// elsewhere what needs it skips, saying why().
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::geteuid() != 0) {
      why_ = "mounting a small tmpfs needs root (CI runs as root)";
      return;
    }
    static const bool private_ns =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    (void)private_ns;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (why_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted, else why not.
  const std::string& why() const { return why_; }

  // What another program does to the disk: takes every byte left, and
  // gives them back.
  void fill() {
    const int fd = ::open((dir_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    static const std::vector<char> zeros(64 << 10);
    for (size_t chunk = zeros.size(); chunk >= 512; chunk /= 2)
      while (::write(fd, zeros.data(), chunk) == static_cast<ssize_t>(chunk)) {
      }
    ::close(fd);
  }
  void empty() { ::unlink((dir_ + "/ballast").c_str()); }

 private:
  std::string dir_;
  std::string why_;
};

}  // namespace qm900::gateway::test
