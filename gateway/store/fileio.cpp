// Crash-safe whole-file writes (temporary file, fsync, rename, fsync of the
// directory) and bounded reads, relative to a directory descriptor.
#include "fileio.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm900::gateway {

namespace {
[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

constexpr size_t kSpares = 4;
std::mutex spare_mu;
std::vector<int> spares;

bool give_up_spare(size_t keep) {
  std::lock_guard<std::mutex> lock(spare_mu);
  if (spares.size() <= keep) return false;
  ::close(spares.back());
  spares.pop_back();
  return true;
}
}  // namespace

void keep_spare_descriptors() {
  std::lock_guard<std::mutex> lock(spare_mu);
  while (spares.size() < kSpares) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    spares.push_back(fd);
  }
}

int open_retrying(const std::function<int()>& open, size_t keep) {
  int fd = open();
  while (fd < 0 && (errno == EMFILE || errno == ENFILE) && give_up_spare(keep)) fd = open();
  return fd;
}

std::string file_kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "not a regular file";
  }
}

void fsync_dir(int dir) { ::fsync(dir); }

void write_file_atomic(int dir, const std::string& name, const std::string& content, bool durable) {
  const std::string tmp = name + ".tmp";
  // Whatever a crash (or anyone) left under the temporary name goes first:
  // O_EXCL then never opens a FIFO or follows a link.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) fail(tmp);
  const int fd = open_retrying(
      [&] { return ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) fail(tmp);
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    fail(tmp, err);
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) give_up(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (durable && ::fdatasync(fd) != 0) give_up(errno);
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    fail(tmp, err);
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    fail(name, err);
  }
  if (durable) fsync_dir(dir);
  keep_spare_descriptors();  // the temporary file's descriptor, had it been a spare
}

namespace {

// Closes a descriptor at the end of its scope and takes a spare back, had
// that one been a spare.
struct SpareClose {
  int fd;
  ~SpareClose() {
    ::close(fd);
    keep_spare_descriptors();
  }
};

}  // namespace

bool append_file(int dir, const std::string& name, const std::string& content, uint64_t max_bytes,
                 const std::string& shown) {
  const int fd = open_retrying([&] {
    return ::openat(dir, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  });
  if (fd < 0) {
    if (errno == ELOOP)
      throw FileRefused(
          FileRefused::not_regular,
          shown + " is a symbolic link, not a regular file: the gateway never made it; move it away");
    fail(shown);
  }
  const SpareClose closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(shown);
  if (!S_ISREG(st.st_mode))
    throw FileRefused(FileRefused::not_regular,
                      shown + " is " + file_kind(st.st_mode) +
                          ", not a regular file: the gateway never made it; move it away");
  if (static_cast<uint64_t>(st.st_size) + content.size() > max_bytes) return false;
  ssize_t n;
  do {
    n = ::write(fd, content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(content.size())) {
    const int err = n < 0 ? errno : ENOSPC;
    // A short write leaves no half line behind.
    if (n > 0 && ::ftruncate(fd, st.st_size) != 0) {
    }
    errno = err;
    fail(shown);
  }
  if (::fdatasync(fd) != 0) fail(shown);
  return true;
}

std::optional<std::string> read_file(int dir, const std::string& name, size_t max_bytes,
                                     const std::string& shown) {
  // Looked at before it is opened (opening a device or a FIFO can have
  // effects of its own), and again on the open descriptor.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(shown);
  }
  auto refuse_kind = [&](unsigned mode) {
    throw FileRefused(FileRefused::not_regular, shown + " is " + file_kind(mode) +
                                                    ", not a regular file: the gateway never "
                                                    "made it; move it away");
  };
  if (!S_ISREG(st.st_mode)) refuse_kind(st.st_mode);
  const int fd = open_retrying(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse_kind(S_IFLNK);
    fail(shown);
  }
  const SpareClose closer{fd};
  if (::fstat(fd, &st) != 0) fail(shown);
  if (!S_ISREG(st.st_mode)) refuse_kind(st.st_mode);
  auto too_large = [&](uint64_t size) {
    throw FileRefused(FileRefused::too_large, shown + " is " + std::to_string(size) +
                                                  " bytes, more than such a file can be (" +
                                                  std::to_string(max_bytes) + ")");
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) too_large(static_cast<uint64_t>(st.st_size));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(shown);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes)  // it grew while being read
      too_large(out.size());
  }
  return out;
}

}  // namespace qm900::gateway
