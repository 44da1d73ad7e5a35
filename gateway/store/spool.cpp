// The spool (see spool.h for the layout and the durability rules).
#include "spool.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fileio.h"
#include "model/event.h"

namespace qm900::gateway {

namespace {

// Events the broker refused for good, one JSON object a line (Spool::set_aside).
constexpr const char* kDeadLetters = "dead-letter.jsonl";
// Far more refusals than a site should ever let pile up unread.
constexpr uint64_t kMaxDeadLetterBytes = 64ull << 20;
constexpr uint32_t kMagic = 0x31505351;  // "QSP1" little-endian
constexpr size_t kHeader = 20;
constexpr uint32_t kMaxBody = 64 * 1024;  // an event is a few hundred bytes
constexpr uint64_t kReserveBlock = 1 << 16;
// A sequence number above this cannot be right: at a million events a
// second it takes 36,000 years to get there, and sums of it never overflow.
constexpr uint64_t kMaxSeq = 1ull << 60;
// acked, sequence, instance and lock hold one short line each.
constexpr size_t kCounterBytes = 256;
// The space kept for the bookkeeping: room for a few small files and twice
// the largest one written (the old and the new copy exist for a moment).
constexpr uint64_t kReserveMin = 64 << 10;
constexpr uint64_t kReserveMax = 32ull << 20;
// A disk that has had room this long ends an episode of being full.
constexpr std::chrono::seconds kCalm(60);

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint32_t record_crc(const uint8_t seq_bytes[8], const char* body, size_t len) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, seq_bytes, 8);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body), static_cast<uInt>(len));
  return static_cast<uint32_t>(crc);
}

// Decimal digits only: no sign, no blank, no base prefix, no overflow.
std::optional<uint64_t> parse_decimal(std::string_view t) {
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Exactly 16 lower-case hexadecimal digits, as hex16() (model/event.h) writes them.
std::optional<uint64_t> parse_hex16(std::string_view t) {
  if (t.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint64_t>(c - 'a') + 10;
    else
      return std::nullopt;
    v = v << 4 | d;
  }
  return v;
}

// One line (as the gateway writes it, or without the final newline).
std::optional<std::string_view> one_line(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (t.find('\n') != std::string_view::npos) return std::nullopt;
  return t;
}

std::vector<std::string_view> words(std::string_view t) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= t.size()) {
    const size_t sp = t.find(' ', at);
    out.push_back(t.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  return out;
}

// What a damaged value looked like, short and printable, for the log.
std::string shown_value(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string out;
  for (char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return "'" + out + (text.size() > 40 ? "...'" : "'");
}

// The disk (or the file size limit) has no room: the state that holding
// events in memory is for. Any other failure to write is treated the same
// way, but these are the ones that free space ends.
bool is_space_error(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw SpoolError(what + ": " + std::strerror(err));
}

// One of the one-line bookkeeping files: anything but a regular file stops
// the start; one too large for what it holds reads as damaged.
std::optional<std::string> read_small_file(int dir, const char* name, const std::string& path) {
  try {
    return read_file(dir, name, kCounterBytes, path);
  } catch (const FileRefused& e) {
    if (e.kind == FileRefused::not_regular) throw SpoolError(e.what());
    return std::string("(too large)");
  } catch (const std::system_error& e) {
    throw SpoolError(e.what());
  }
}

// The pid holding an flock on the file (dev, ino), from /proc/locks; 0 when
// it cannot be told (a private /proc, another kind of lock).
long flock_holder(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string n, kind, mode, access, pid, file;
    in >> n >> kind;
    if (kind == "->")  // a waiter, not the holder
      continue;
    in >> mode >> access >> pid >> file;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (kind != "FLOCK" || std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
    if (maj == major(dev) && min == minor(dev) && inode == ino) return std::atol(pid.c_str());
  }
  return 0;
}

}  // namespace

struct Spool::Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A further reader: the publisher's side of the spool over a cursor of its own.
class Spool::Reader : public SpooledEvents {
 public:
  explicit Reader(Spool& spool) : spool_(spool) {}
  bool next(SpoolRecord& out) override {
    std::lock_guard<std::mutex> lock(spool_.mu_);
    return spool_.next_locked(c.read_first, c.read_offset, c.acked, out);
  }
  void rewind() override {
    std::lock_guard<std::mutex> lock(spool_.mu_);
    spool_.rewind_locked(c.read_first, c.read_offset, c.acked);
  }
  void acked(uint64_t seq) override {
    std::lock_guard<std::mutex> lock(spool_.mu_);
    c.acked = std::max(c.acked, seq);
  }
  SpoolStats stats() const override {
    SpoolStats st = spool_.stats();
    std::lock_guard<std::mutex> lock(spool_.mu_);
    st.pending = spool_.pending_for_locked(c.acked);
    st.acked_seq = c.acked;
    return st;
  }

  bool set_aside(const std::string& line) override { return spool_.set_aside(line); }

  Spool& spool_;
  Cursor c;
};

Spool::Spool(const Options& options)
    : dir_(options.dir),
      limit_(options.limit),
      memory_limit_(options.memory_limit),
      sync_ms_(options.sync_ms) {
  segment_bytes_ = options.segment_bytes ? options.segment_bytes
                                         : std::clamp<uint64_t>(limit_ / 8, 16 * 1024, 64ull << 20);
  keep_spare_descriptors();
  try {
    open_dir();
    take_lock();
    // A segment never grows beyond the file size limit (that would be
    // EFBIG; SIGXFSZ is ignored), and on a small disk it is a sixteenth
    // of the disk, so that dropping the oldest one drops no more than that.
    if (rlimit fs{}; ::getrlimit(RLIMIT_FSIZE, &fs) == 0 && fs.rlim_cur != RLIM_INFINITY)
      segment_bytes_ = std::max<uint64_t>(std::min<uint64_t>(segment_bytes_, fs.rlim_cur), 1);
    if (struct statvfs vfs{}; !options.segment_bytes && ::fstatvfs(dir_fd_, &vfs) == 0)
      segment_bytes_ = std::min<uint64_t>(
          segment_bytes_, std::max<uint64_t>(16 * 1024, uint64_t(vfs.f_blocks) * vfs.f_frsize / 16));
    struct stat st {};
    if (::fstatat(dir_fd_, "reserve", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      throw SpoolError(dir_ + "/reserve is " + file_kind(st.st_mode) +
                       ", not a regular file: the gateway never made it; move it away");
    const int fd = open_retrying([&] {
      return ::openat(dir_fd_, "reserve", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    });
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      throw SpoolError(dir_ + "/reserve is not a regular file: the gateway never made it; move it away");
    }
    if (fd < 0 && !is_space_error(errno)) fail(dir_ + "/reserve");
    reserve_fd_ = fd;  // none on a disk too full for a new file: the start goes on without
    // A sparse file holds no space: count what is allocated.
    if (fd >= 0)
      reserve_bytes_ = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), uint64_t(st.st_blocks) * 512);
    for (const std::string& name : options.readers) {
      if (name.empty() || name.size() > 32 ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
        throw SpoolError("a spool reader's name must be 1 to 32 of a-z 0-9: " + name);
      readers_.emplace(name, std::make_unique<Reader>(*this));
    }
    load_instance();
    recover_segments();
    load_counters();
    keep_reserve();
  } catch (...) {
    segments_.clear();
    for (int fd : {dir_fd_, events_fd_, reserve_fd_})
      if (fd >= 0) ::close(fd);
    throw;
  }
}

Spool::~Spool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!memory_.empty()) {
      lost_ += memory_.size();
      spdlog::error("spool: {} events held in memory could not be written to the disk; they are lost",
                    memory_.size());
    }
  }
  sync();
  save_acked(true);
  segments_.clear();
  for (int fd : {dir_fd_, events_fd_, reserve_fd_})
    if (fd >= 0) ::close(fd);
}

// The spool decides what gets published under this gateway's name: a
// directory that another user could write into, or swap for another, is
// refused. It is opened once; everything after goes relative to it.
void Spool::open_dir() {
  // Made private from the start (the directories above as the umask says).
  std::error_code ec;
  if (const std::filesystem::path parent = std::filesystem::path(dir_).parent_path(); !parent.empty())
    std::filesystem::create_directories(parent, ec);
  if (ec || (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST))
    throw SpoolError("cannot create the spool directory " + dir_ + ": " +
                     (ec ? ec.message() : std::string(std::strerror(errno))));
  dir_fd_ =
      open_retrying([&] { return ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (dir_fd_ < 0) fail("spool directory " + dir_);
  auto check_own = [&](int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(shown);
    if (st.st_uid != ::geteuid())
      throw SpoolError("spool directory " + shown + " belongs to another user (uid " +
                       std::to_string(st.st_uid) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      throw SpoolError("spool directory " + shown +
                       " is writable by other users; make it private (chmod 700)");
  };
  check_own(dir_fd_, dir_);

  // Every directory above it, as the kernel found them (links followed):
  // whoever may change one could move the spool away and put another in
  // its place. Root and this user may; a sticky directory (/tmp) lets
  // nobody move what is not theirs.
  char* real = ::realpath(dir_.c_str(), nullptr);
  std::string shown = real ? real : dir_;
  std::free(real);
  struct stat below {};
  ::fstat(dir_fd_, &below);
  int at = dir_fd_;
  for (;;) {
    const int up = open_retrying([&] { return ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    const int err = errno;
    if (at != dir_fd_) ::close(at);
    if (up < 0) fail("the directory above " + shown, err);
    struct stat st {};
    if (::fstat(up, &st) != 0) {
      ::close(up);
      fail("the directory above " + shown);
    }
    if (st.st_dev == below.st_dev && st.st_ino == below.st_ino) {  // the root
      ::close(up);
      break;
    }
    const size_t slash = shown.rfind('/');
    shown = slash == std::string::npos || slash == 0 ? "/" : shown.substr(0, slash);
    std::string why;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      why = std::string("is writable by other users (mode ") + mode + ")";
    }
    if (!why.empty()) {
      ::close(up);
      throw SpoolError("the spool directory " + dir_ + " is not safe: " + shown + " above it " + why +
                       ", so another user could swap the spool; keep it where only root and this "
                       "user can change the directories above it");
    }
    below = st;
    at = up;
  }

  if (::mkdirat(dir_fd_, "events", 0700) != 0 && errno != EEXIST) fail("cannot create " + dir_ + "/events");
  events_fd_ = open_retrying([&] {
    return ::openat(dir_fd_, "events", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  });
  if (events_fd_ < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      throw SpoolError(dir_ + "/events is not a directory: the gateway never made it; move it away");
    fail(dir_ + "/events");
  }
  check_own(events_fd_, dir_ + "/events");
}

// The lock is on the directory itself: deleting or replacing a file in it
// does not release it, and it goes with the process, however that ends.
void Spool::take_lock() {
  if (::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail("lock " + dir_);
    struct stat st {};
    ::fstat(dir_fd_, &st);
    long pid = flock_holder(st.st_dev, st.st_ino);
    if (pid <= 0) {  // what the holder wrote, when /proc does not tell
      try {
        if (auto text = qm900::gateway::read_file(dir_fd_, "lock", kCounterBytes, dir_ + "/lock"))
          if (auto line = one_line(*text))
            if (auto v = parse_decimal(*line); v && *v < (1u << 22)) pid = static_cast<long>(*v);
      } catch (const std::exception&) {
      }
    }
    throw SpoolError("the spool " + dir_ + " is in use by another qm900-gateway (" +
                     (pid > 0 ? "pid " + std::to_string(pid) : std::string("its pid is unknown")) + ")");
  }
  try {
    write_file_atomic(dir_fd_, "lock", std::to_string(::getpid()) + "\n", false);
  } catch (const std::exception&) {
    // Only for the message above: the lock holds without it.
  }
}

namespace {

// Where the spool's directory is: its device, its filesystem's id (made
// from the filesystem's UUID on ext4 and btrfs, so it survives disks that
// are numbered otherwise after a reboot) and its inode.
struct Place {
  uint64_t dev = 0, fsid = 0, ino = 0;
};

Place place_of(int dir) {
  Place p;
  struct stat st {};
  if (::fstat(dir, &st) == 0) {
    p.dev = st.st_dev;
    p.ino = st.st_ino;
  }
  struct statfs fs {};
  if (::fstatfs(dir, &fs) == 0) {
    uint32_t half[2];
    std::memcpy(half, &fs.f_fsid, sizeof half);
    p.fsid = uint64_t(half[1]) << 32 | half[0];
  }
  return p;
}

uint64_t random_id(uint64_t other) {
  uint64_t id = 0;
  while (id == 0 || id == other)
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) fail("getrandom");
  return id;
}

}  // namespace

void Spool::write_instance() {
  const Place here = place_of(dir_fd_);
  // Not written (a full disk): this run's id is used all the same; the
  // next start takes another, and ids stay unique.
  write_bookkeeping("instance",
                    hex16(instance_) + " " + std::to_string(here.dev) + " " + std::to_string(here.fsid) +
                        " " + std::to_string(here.ino) + " " + std::to_string(starts_) + "\n",
                    true);
}

void Spool::load_instance() {
  const std::string path = dir_ + "/instance";
  const std::optional<std::string> text = read_small_file(dir_fd_, "instance", path);
  const Place here = place_of(dir_fd_);

  uint64_t id = 0;  // 0: none
  uint64_t starts = 0;
  bool moved = false;
  if (text) {
    const auto line = one_line(*text);
    const auto w = line ? words(*line) : std::vector<std::string_view>{};
    if (w.size() == 1) {  // as written before the directory was recorded: taken as this one
      id = parse_hex16(w[0]).value_or(0);
    } else if (w.size() == 5) {
      const auto d = parse_decimal(w[1]), f = parse_decimal(w[2]), i = parse_decimal(w[3]),
                 n = parse_decimal(w[4]);
      id = d && f && i && n ? parse_hex16(w[0]).value_or(0) : 0;
      if (id) {
        starts = *n;
        moved = *i != here.ino || (*d != here.dev && (*f == 0 || *f != here.fsid));
        if (moved)
          spdlog::warn(
              "spool: {} was made for another directory (device {} inode {}; this one is "
              "device {} inode {}): the spool was copied or restored. This gateway takes a "
              "new instance id, so that its event ids never clash with those of the original",
              path, *d, *i, here.dev, here.ino);
      }
    }
    if (id == 0)
      spdlog::warn("spool: {} is unreadable ({}); this gateway takes a new instance id", path,
                   shown_value(*text));
  }
  if (id != 0 && !moved) {
    instance_ = id;
    starts_ = starts < UINT64_MAX ? starts + 1 : starts;
  } else {
    instance_ = random_id(0);
    starts_ = 1;
  }
  write_instance();
}

bool Spool::read_record(const Segment& seg, uint64_t offset, SpoolRecord& out, uint64_t& size) const {
  uint8_t h[kHeader];
  if (offset + kHeader > seg.bytes ||
      ::pread(seg.fd->fd, h, kHeader, static_cast<off_t>(offset)) != static_cast<ssize_t>(kHeader))
    return false;
  const uint32_t len = get32(h + 4);
  if (get32(h) != kMagic || len > kMaxBody || offset + kHeader + len > seg.bytes) return false;
  std::string body(len, '\0');
  if (len && ::pread(seg.fd->fd, body.data(), len, static_cast<off_t>(offset + kHeader)) !=
                 static_cast<ssize_t>(len))
    return false;
  if (record_crc(h + 8, body.data(), len) != get32(h + 16)) return false;
  const size_t nl = body.find('\n');
  if (nl == std::string::npos) return false;
  out.seq = get64(h + 8);
  out.topic = body.substr(0, nl);
  out.payload = body.substr(nl + 1);
  size = kHeader + len;
  return true;
}

// The offset of the first whole record at or after `from` whose sequence
// is above `after`, or UINT64_MAX. Damage in the middle of a segment costs
// only the damaged records: the CRC makes a false match practically impossible.
uint64_t Spool::find_record(const Segment& seg, uint64_t from, uint64_t after) const {
  std::vector<char> buf(64 * 1024);
  const char magic[4] = {'Q', 'S', 'P', '1'};
  while (from + kHeader <= seg.bytes) {
    const ssize_t n = ::pread(seg.fd->fd, buf.data(), buf.size(), static_cast<off_t>(from));
    if (n < static_cast<ssize_t>(sizeof magic)) return UINT64_MAX;
    for (ssize_t i = 0; i + 4 <= n; ++i) {
      if (std::memcmp(&buf[static_cast<size_t>(i)], magic, 4) != 0) continue;
      SpoolRecord rec;
      uint64_t size = 0;
      const uint64_t at = from + static_cast<uint64_t>(i);
      if (read_record(seg, at, rec, size) && rec.seq > after && rec.seq <= kMaxSeq) return at;
    }
    from += static_cast<uint64_t>(n) - 3;  // a magic may straddle two reads
  }
  return UINT64_MAX;
}

void Spool::recover_segments() {
  std::vector<std::pair<uint64_t, std::string>> files;
  {
    const int fd = open_retrying([&] { return ::dup(events_fd_); });
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
      if (fd >= 0) ::close(fd);
      fail("cannot list " + dir_ + "/events");
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() != 20 || name.compare(16, 4, ".seg") != 0) continue;
      if (auto first = parse_hex16(std::string_view(name).substr(0, 16))) files.emplace_back(*first, name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());

  uint64_t previous = 0;
  for (const auto& [first, name] : files) {
    const std::string path = dir_ + "/events/" + name;
    struct stat st {};
    if (::fstatat(events_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(path);
    if (!S_ISREG(st.st_mode))
      throw SpoolError(path + " is " + file_kind(st.st_mode) +
                       ", not a regular file: the gateway never made it; move it away");
    const char* const file = name.c_str();  // a lambda cannot capture a structured binding in C++17
    const int fd = open_retrying([&] {
      return ::openat(events_fd_, file, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    });
    if (fd < 0) fail(path);
    Segment seg;
    seg.first = first;
    seg.name = name;
    seg.fd = std::make_shared<Fd>(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      throw SpoolError(path + " is not a regular file: the gateway never made it; move it away");
    seg.bytes = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    SpoolRecord rec;
    uint64_t size = 0;
    while (offset < seg.bytes) {
      if (!read_record(seg, offset, rec, size) || rec.seq <= previous || rec.seq > kMaxSeq) {
        const uint64_t resume = find_record(seg, offset + 1, previous);
        if (resume == UINT64_MAX) break;
        spdlog::warn("spool: {} bytes at byte {} of {} are damaged; the events there are lost",
                     resume - offset, offset, path);
        offset = resume;
        continue;
      }
      previous = rec.seq;
      if (seg.count == 0) seg.head = rec.seq;
      seg.last = rec.seq;
      ++seg.count;
      offset += size;
    }
    if (offset < seg.bytes) {
      spdlog::warn(
          "spool: {} bytes at the end of {} are not a whole record (cut short by a "
          "crash?); they are cut off",
          seg.bytes - offset, path);
      if (::ftruncate(fd, static_cast<off_t>(offset)) != 0)
        spdlog::error("spool: cutting {}: {}", path, std::strerror(errno));
      seg.bytes = offset;
    }
    if (seg.count == 0) {
      ::unlinkat(events_fd_, name.c_str(), 0);
      continue;
    }
    bytes_ += seg.bytes;
    segments_.push_back(std::move(seg));
  }
  // Appends go to a new segment: a recovered one may end in a cut record.
  active_open_ = false;
  if (!segments_.empty())
    for_each_cursor_locked([&](uint64_t& read_first, uint64_t&) { read_first = segments_.front().first; });
}

// acked and sequence, checked against what the segments hold.
void Spool::load_counters() {
  auto read_counter = [&](const char* name, bool& present) -> std::optional<uint64_t> {
    const std::string path = dir_ + "/" + name;
    const std::optional<std::string> text = read_small_file(dir_fd_, name, path);
    present = text.has_value();
    if (!text) return std::nullopt;
    const auto line = one_line(*text);
    const auto v = line ? parse_decimal(*line) : std::nullopt;
    if (v && *v <= kMaxSeq) return v;
    if (v)
      spdlog::warn(
          "spool: {} holds {}, which cannot be right (no spool gets that far); it is repaired "
          "from the segments",
          path, *v);
    else
      spdlog::warn("spool: {} holds {}, which is no sequence number; it is repaired from the segments", path,
                   shown_value(*text));
    return std::nullopt;
  };
  const uint64_t last = segments_.empty() ? 0 : segments_.back().last;

  bool acked_present = false;
  const auto acked = read_counter("acked", acked_present);
  uint64_t a = acked.value_or(0);
  if (a > last && !segments_.empty()) {
    spdlog::warn(
        "spool: {}/acked says every event up to {} is done with, but the spool's last event "
        "is {}: the value cannot be right, and every event in the spool is published again "
        "(consumers drop the repeated ids)",
        dir_, a, last);
    a = 0;
  }
  acked_ = a;
  saved_acked_ = acked_present && acked && *acked == a ? a : UINT64_MAX;  // a repaired value is written
  for (auto& [name, reader] : readers_) {
    const std::string file = "acked." + name;
    bool present = false;
    const auto value = read_counter(file.c_str(), present);
    uint64_t r = value.value_or(0);
    if (r > last && !segments_.empty()) {
      spdlog::warn(
          "spool: {}/{} says every event up to {} is done with, but the spool's last event "
          "is {}: the value cannot be right, and every event in the spool goes to {} again",
          dir_, file, r, last, name);
      r = 0;
    }
    reader->c.acked = r;
    reader->c.saved_acked = present && value && *value == r ? r : UINT64_MAX;
    a = std::max(a, r);
  }

  bool sequence_present = false;
  const auto sequence = read_counter("sequence", sequence_present);
  uint64_t s = sequence.value_or(0);
  if (sequence && s <= last) {
    spdlog::warn("spool: {}/sequence ({}) is below the spool's last event ({}); ids go on after it", dir_, s,
                 last);
    s = 0;
  }
  durable_reserved_ = sequence.value_or(0);
  next_seq_ = std::max<uint64_t>({s, a + 1, last + 1, 1});
  // Neither the sequence file nor anything else says which ids were used:
  // a new instance id keeps them from clashing with earlier ones.
  if (sequence_present && !sequence && segments_.empty() && a == 0) {
    spdlog::warn("spool: nothing tells which ids were used before; this gateway takes a new instance id");
    instance_ = random_id(instance_);
    write_instance();
  }
  std::lock_guard<std::mutex> lock(mu_);
  reserve_sequence_locked();
}

void Spool::reserve_sequence_locked() {
  reserved_ = next_seq_ + kReserveBlock;
  if (write_bookkeeping("sequence", std::to_string(reserved_) + "\n", true)) durable_reserved_ = reserved_;
}

bool Spool::write_bookkeeping(const std::string& name, const std::string& content, bool durable) {
  std::lock_guard<std::mutex> lock(reserve_mu_);
  largest_file_ = std::max<uint64_t>(largest_file_, content.size());
  bool& failed = write_failed_[name];
  for (int attempt = 0;; ++attempt) {
    try {
      write_file_atomic(dir_fd_, name, content, durable);
      if (failed) spdlog::info("spool: {}/{} is written again", dir_, name);
      failed = false;
      return true;
    } catch (const std::system_error& e) {
      const int err = e.code().value();
      // The file's size and a block more, from the reserve, so that
      // the events do not take the freed space first; all of it at
      // the second try.
      if (attempt < 2 && is_space_error(err) && reserve_bytes_ > 0 && reserve_fd_ >= 0) {
        const uint64_t need = (content.size() + 4095) / 4096 * 4096 + 4096;
        const uint64_t keep = attempt == 0 && reserve_bytes_ > need ? reserve_bytes_ - need : 0;
        if (::ftruncate(reserve_fd_, static_cast<off_t>(keep)) == 0) {
          if (!reserve_used_)
            spdlog::warn(
                "spool: the disk is full; the space kept in reserve goes to {}/{} and the "
                "other bookkeeping files",
                dir_, name);
          reserve_used_ = true;
          reserve_bytes_ = keep;
          continue;
        }
      }
      if (!failed)
        spdlog::error("spool: cannot write {}/{} ({}); it is tried again", dir_, name, std::strerror(err));
      failed = true;
      return false;
    }
  }
}

// Taken back only when the disk has room for it twice over and a segment:
// the events come first.
void Spool::keep_reserve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (full_) return;
  }
  std::lock_guard<std::mutex> lock(reserve_mu_);
  const uint64_t want =
      std::min<uint64_t>(kReserveMax, (kReserveMin + 2 * largest_file_ + 4095) / 4096 * 4096);
  if (reserve_fd_ < 0 || reserve_bytes_ >= want) return;
  struct statvfs vfs {};
  if (::fstatvfs(dir_fd_, &vfs) != 0 ||
      uint64_t(vfs.f_bavail) * vfs.f_frsize < 2 * (want - reserve_bytes_) + segment_bytes_)
    return;
  if (::posix_fallocate(reserve_fd_, 0, static_cast<off_t>(want)) == 0) {
    reserve_bytes_ = want;
    reserve_used_ = false;
  }
}

Spool::Segment* Spool::segment_at(uint64_t first) {
  for (Segment& s : segments_)
    if (s.first == first) return &s;
  return nullptr;
}

bool Spool::open_segment_locked(uint64_t first, int& err) {
  const std::string name = hex16(first) + ".seg";
  const int fd = open_retrying(
      [&] {
        return ::openat(
            events_fd_, name.c_str(),
            O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
      },
      2);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EEXIST;
    ::close(fd);
    return false;
  }
  Segment seg;
  seg.first = seg.head = first;
  seg.name = name;
  seg.fd = std::make_shared<Fd>(fd);
  fsync_dir(events_fd_);
  if (segments_.empty())
    for_each_cursor_locked([&](uint64_t& read_first, uint64_t& read_offset) {
      read_first = seg.first;
      read_offset = 0;
    });
  segments_.push_back(std::move(seg));
  active_open_ = true;
  return true;
}

void Spool::close_active_locked() {
  if (!active_open_) return;
  if (::fdatasync(segments_.back().fd->fd) != 0)
    spdlog::error("spool: flushing {}/events/{}: {}", dir_, segments_.back().name, std::strerror(errno));
  active_open_ = false;
}

// One record to the end of the spool; 0 or the errno of the failure.
int Spool::write_record_locked(uint64_t seq, const std::string& body) {
  const uint64_t size = kHeader + body.size();
  uint8_t h[kHeader];
  put32(h, kMagic);
  put32(h + 4, static_cast<uint32_t>(body.size()));
  put64(h + 8, seq);
  put32(h + 16, record_crc(h + 8, body.data(), body.size()));
  for (int attempt = 0;; ++attempt) {
    if (!active_open_ || segments_.back().bytes + size > segment_bytes_) {
      close_active_locked();
      int err = 0;
      if (!open_segment_locked(seq, err)) return err;
    }
    Segment& seg = segments_.back();
    iovec iov[2] = {{h, kHeader}, {const_cast<char*>(body.data()), body.size()}};
    ssize_t n;
    do {
      n = ::writev(seg.fd->fd, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(size)) {
      seg.bytes += size;
      seg.last = seq;
      ++seg.count;
      bytes_ += size;
      dirty_ = true;
      if (sync_ms_ == 0) {
        if (::fdatasync(seg.fd->fd) != 0)
          spdlog::error("spool: flushing {}/events/{}: {}", dir_, seg.name, std::strerror(errno));
        dirty_ = false;
      }
      return 0;
    }
    // A short write is the disk or the file size limit running out.
    const int err = n < 0 ? errno : ENOSPC;
    if (::ftruncate(seg.fd->fd, static_cast<off_t>(seg.bytes)) != 0)
      active_open_ = false;  // never append behind a cut record
    if (seg.count == 0) {    // nothing in it: it goes again
      ::unlinkat(events_fd_, seg.name.c_str(), 0);
      const uint64_t first = seg.first;
      segments_.pop_back();
      active_open_ = false;
      for_each_cursor_locked([&](uint64_t& read_first, uint64_t& read_offset) {
        if (read_first == first) {
          read_first = segments_.empty() ? 0 : segments_.back().first;
          read_offset = segments_.empty() ? 0 : segments_.back().bytes;
        }
      });
      return err;
    }
    // A file size limit holds per file: a new segment may take it.
    close_active_locked();
    if (attempt > 0) return err;
  }
}

// The spool's limit first (the oldest segments go), then the record.
int Spool::store_locked(uint64_t seq, const std::string& body) {
  const uint64_t size = kHeader + body.size();
  bool hooked = false;
  while (bytes_ + size > limit_ && !segments_.empty()) {
    if (!hooked && before_drop_) {
      before_drop_();
      hooked = true;
    }
    drop_front("spool full", limit_);
  }
  return write_record_locked(seq, body);
}

// An episode lasts from the first failed write until the disk has had room
// for kCalm: a disk that another program keeps full fills again each time
// a segment is reclaimed, and that is said once, not every time.
void Spool::enter_full_locked(int err) {
  if (full_) return;
  full_ = true;
  if (episode_) {
    ++refills_;
  } else {
    episode_ = true;
    refills_ = 0;
    episode_stored_ = 0;
    full_since_dropped_ = dropped_;
    memory_drop_logged_ = false;
    recovery_logged_ = false;
    spdlog::warn(
        "spool: events cannot be written to the disk ({}): they wait in memory (up to {} bytes), "
        "are published once they are on the disk, and a crash meanwhile loses them",
        std::strerror(err), memory_limit_);
  }
  if (on_full_) on_full_();
}

bool Spool::flush_locked() {
  while (!memory_.empty()) {
    Held& h = memory_.front();
    if (store_locked(h.seq, h.body) != 0) return false;
    if (on_stored_) {
      const size_t nl = h.body.find('\n');
      SpoolRecord rec;
      rec.seq = h.seq;
      rec.topic = h.body.substr(0, nl);
      rec.payload = h.body.substr(nl + 1);
      on_stored_(rec);
    }
    memory_bytes_ -= kHeader + h.body.size();
    memory_.pop_front();
    ++episode_stored_;
  }
  if (full_) {
    full_ = false;
    room_since_ = SteadyClock::now();
    if (!recovery_logged_)
      spdlog::info(
          "spool: the disk takes events again: the {} that waited in memory are on it ({} "
          "dropped meanwhile)",
          episode_stored_, dropped_ - full_since_dropped_);
    recovery_logged_ = true;
  }
  return true;
}

bool Spool::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  return flush_locked();
}

uint64_t Spool::append(std::string_view topic, const std::function<std::string(uint64_t)>& payload,
                       bool* held) {
  if (held) *held = false;
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t seq = next_seq_;
  if (seq >= reserved_) reserve_sequence_locked();
  std::string body;
  body.reserve(topic.size() + 512);
  body.append(topic);
  body.push_back('\n');
  body.append(payload(seq));
  if (body.size() > kMaxBody) {
    ++lost_;
    ++too_large_;
    spdlog::error("spool: an event of {} bytes is larger than a record may be; not published", body.size());
    return 0;
  }
  const uint64_t size = kHeader + body.size();

  if (memory_.empty()) {
    const int err = store_locked(seq, body);
    if (err == 0) {
      next_seq_ = seq + 1;
      return seq;
    }
    enter_full_locked(err);
  }

  // Room in memory: the oldest events go. Those on the disk are the
  // oldest, and the space they free is what the memory waits for.
  bool hooked = false;
  while (memory_bytes_ + size > memory_limit_ && !memory_.empty()) {
    if (!segments_.empty()) {
      if (!hooked && before_drop_) {
        before_drop_();
        hooked = true;
      }
      const uint64_t before = dropped_;
      drop_front("disk and memory full", memory_limit_);
      dropped_memory_ += dropped_ - before;
      flush_locked();
      continue;
    }
    ++dropped_;
    ++dropped_memory_;
    memory_bytes_ -= kHeader + memory_.front().body.size();
    memory_.pop_front();
    if (!memory_drop_logged_) {
      memory_drop_logged_ = true;
      spdlog::warn(
          "spool: the disk takes nothing and the memory ({} bytes) is full: the oldest events "
          "held in memory are dropped (counted with the dropped events)",
          memory_limit_);
    }
  }
  if (memory_.empty() && !full_) {  // the drops made room on the disk
    const int err = store_locked(seq, body);
    if (err == 0) {
      next_seq_ = seq + 1;
      return seq;
    }
    enter_full_locked(err);
  }
  memory_.push_back({seq, std::move(body)});
  memory_bytes_ += size;
  next_seq_ = seq + 1;
  if (held) *held = true;
  return seq;
}

void Spool::drop_front(const char* why, uint64_t limit) {
  Segment& s = segments_.front();
  if (segments_.size() == 1) active_open_ = false;
  const uint64_t from = std::max(min_acked_locked() + 1, s.first);
  const uint64_t n = s.last >= from ? s.last - from + 1 : 0;
  if (n > 0) {
    dropped_ += n;
    spdlog::warn(
        "{} ({} bytes): dropped the {} oldest events not yet published "
        "(sequence {} to {}); {} dropped since start",
        why, limit, n, from, s.last, dropped_);
  }
  acked_ = std::max(acked_, s.last);
  for (auto& [name, reader] : readers_) reader->c.acked = std::max(reader->c.acked, s.last);
  remove_front_locked();
}

void Spool::remove_front_locked() {
  const Segment& s = segments_.front();
  ::unlinkat(events_fd_, s.name.c_str(), 0);
  bytes_ -= s.bytes;
  const uint64_t first = s.first;
  segments_.pop_front();
  for_each_cursor_locked([&](uint64_t& read_first, uint64_t& read_offset) {
    if (read_first == first) {
      read_first = segments_.empty() ? 0 : segments_.front().first;
      read_offset = 0;
    }
  });
}

template <class F>
void Spool::for_each_cursor_locked(F f) {
  f(read_first_, read_offset_);
  for (auto& [name, reader] : readers_) f(reader->c.read_first, reader->c.read_offset);
}

uint64_t Spool::min_acked_locked() const {
  uint64_t a = acked_;
  for (const auto& [name, reader] : readers_) a = std::min(a, reader->c.acked);
  return a;
}

bool Spool::next(SpoolRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  return next_locked(read_first_, read_offset_, acked_, out);
}

bool Spool::next_locked(uint64_t& first, uint64_t& offset, uint64_t done, SpoolRecord& out) {
  while (!segments_.empty()) {
    Segment* seg = segment_at(first);
    if (!seg) {  // the segment was dropped under the reader
      seg = &segments_.front();
      first = seg->first;
      offset = 0;
    }
    if (offset >= seg->bytes) {
      if (seg == &segments_.back()) return false;
      for (size_t i = 0; i + 1 < segments_.size(); ++i)  // on to the next segment
        if (segments_[i].first == seg->first) {
          first = segments_[i + 1].first;
          break;
        }
      offset = 0;
      continue;
    }
    uint64_t size = 0;
    if (!read_record(*seg, offset, out, size)) {
      const uint64_t resume = find_record(*seg, offset + 1, 0);
      spdlog::error("spool: {}/events/{} is damaged at byte {}; the events there are lost", dir_, seg->name,
                    offset);
      offset = resume == UINT64_MAX ? seg->bytes : resume;
      continue;
    }
    offset += size;
    if (out.seq > done) return true;
  }
  return false;
}

void Spool::rewind() {
  std::lock_guard<std::mutex> lock(mu_);
  rewind_locked(read_first_, read_offset_, acked_);
}

void Spool::rewind_locked(uint64_t& first, uint64_t& offset, uint64_t done) {
  for (const Segment& s : segments_) {
    if (s.last <= done) continue;
    first = s.first;
    offset = 0;
    // Skip the acknowledged head of the segment; next() would skip it as
    // well, this only saves handing it over.
    SpoolRecord rec;
    uint64_t size = 0;
    while (read_record(s, offset, rec, size) && rec.seq <= done) offset += size;
    return;
  }
  if (!segments_.empty()) {
    first = segments_.back().first;
    offset = segments_.back().bytes;
  }
}

void Spool::acked(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  acked_ = std::max(acked_, seq);
}

void Spool::sync() {
  std::shared_ptr<Fd> fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dirty_ || !active_open_) return;
    dirty_ = false;
    fd = segments_.back().fd;
  }
  if (::fdatasync(fd->fd) != 0) spdlog::error("spool: flushing events to disk: {}", std::strerror(errno));
}

bool Spool::save_acked(bool durable) {
  uint64_t value;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (acked_ == saved_acked_ && !durable) return true;
    value = acked_;
  }
  bool ok = write_bookkeeping("acked", std::to_string(value) + "\n", durable);
  if (ok) {
    std::lock_guard<std::mutex> lock(mu_);
    saved_acked_ = value;
  }
  for (auto& [name, reader] : readers_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reader->c.acked == reader->c.saved_acked && !durable) continue;
      value = reader->c.acked;
    }
    if (!write_bookkeeping("acked." + name, std::to_string(value) + "\n", durable)) {
      ok = false;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    reader->c.saved_acked = value;
  }
  return ok;
}

SpooledEvents& Spool::reader(const std::string& name) {
  const auto it = readers_.find(name);
  if (it == readers_.end()) throw SpoolError("the spool has no reader named " + name);
  return *it->second;
}

// A segment goes once the broker has every event of it, a saved state
// covers it and the ids in it are on record as used (the sequence file):
// a restart then never hands out its ids again.
void Spool::remove_acked(uint64_t covered) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!segments_.empty() && (segments_.size() > 1 || !active_open_)) {
    const Segment& s = segments_.front();
    if (s.last > min_acked_locked() || s.last > covered || s.last >= durable_reserved_) break;
    remove_front_locked();
  }
}

void Spool::upkeep() {
  keep_spare_descriptors();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (episode_ && !full_ && SteadyClock::now() - room_since_ >= kCalm) {
      if (refills_)
        spdlog::info(
            "spool: the disk has had room for a while now; before, it filled {} times more "
            "(events waited in memory each time: {} went to the disk, {} were dropped)",
            refills_, episode_stored_, dropped_ - full_since_dropped_);
      episode_ = false;
    }
    if (durable_reserved_ < reserved_ &&
        write_bookkeeping("sequence", std::to_string(reserved_) + "\n", true))
      durable_reserved_ = reserved_;
  }
  keep_reserve();
}

void Spool::for_each(uint64_t after, const std::function<void(const SpoolRecord&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Segment& s : segments_) {
    if (s.last <= after) continue;
    uint64_t offset = 0;
    uint64_t size = 0;
    SpoolRecord rec;
    while (offset < s.bytes) {
      if (!read_record(s, offset, rec, size)) {
        offset = find_record(s, offset + 1, 0);
        if (offset == UINT64_MAX) break;
        continue;
      }
      offset += size;
      if (rec.seq > after) fn(rec);
    }
  }
}

std::optional<std::string> Spool::read_file(const std::string& name, size_t max_bytes) {
  try {
    return qm900::gateway::read_file(dir_fd_, name, max_bytes, dir_ + "/" + name);
  } catch (const FileRefused& e) {
    if (e.kind == FileRefused::not_regular) throw SpoolError(e.what());
    throw;
  } catch (const std::system_error& e) {
    throw SpoolError(e.what());
  }
}

bool Spool::set_aside(const std::string& line) {
  // Past the bound (or on a full disk) the refused event waits in the queue
  // and is set aside again later: append_file logs why.
  return append_file(kDeadLetters, line + "\n", kMaxDeadLetterBytes);
}

bool Spool::write_file(const std::string& name, const std::string& content) {
  return write_bookkeeping(name, content, true);
}

bool Spool::append_file(const std::string& name, const std::string& content, uint64_t max_bytes) {
  const std::string shown = dir_ + "/" + name;
  try {
    if (qm900::gateway::append_file(dir_fd_, name, content, max_bytes, shown)) return true;
    spdlog::error("spool: {} has reached its limit ({} bytes): nothing more is added", shown, max_bytes);
  } catch (const std::exception& e) {
    spdlog::error("spool: {}", e.what());
  }
  return false;
}

uint64_t Spool::pending_locked() const { return pending_for_locked(acked_); }

uint64_t Spool::pending_for_locked(uint64_t done) const {
  uint64_t n = memory_.size();
  for (const Segment& s : segments_) {
    const uint64_t from = std::max(done + 1, s.first);
    if (s.last >= from) n += s.last - from + 1;
  }
  return n;
}

SpoolStats Spool::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  SpoolStats st;
  st.pending = pending_locked();
  st.bytes = bytes_;
  st.limit = limit_;
  st.dropped = dropped_;
  st.lost = lost_;
  st.dropped_memory = dropped_memory_;
  st.too_large = too_large_;
  st.acked_seq = acked_;
  st.next_seq = next_seq_;
  st.first_seq = segments_.empty() ? 0 : segments_.front().head;
  st.segments = segments_.size();
  st.at_risk = memory_.size();
  st.memory_bytes = memory_bytes_;
  st.memory_limit = memory_limit_;
  st.disk_full = full_;
  st.starts = starts_;
  return st;
}

}  // namespace qm900::gateway
