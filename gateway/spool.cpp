// The spool (see spool.h for the layout and the durability rules).
#include "spool.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fileio.h"

namespace qm900::gateway {

namespace {

constexpr uint32_t kMagic = 0x31505351;  // "QSP1" little-endian
constexpr size_t kHeader = 20;
constexpr uint32_t kMaxBody = 64 * 1024;  // an event is a few hundred bytes
constexpr uint64_t kReserveBlock = 1 << 16;

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

uint32_t record_crc(const uint8_t seq_bytes[8], const char *body, size_t len)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, seq_bytes, 8);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(body), static_cast<uInt>(len));
    return static_cast<uint32_t>(crc);
}

std::string hex16(uint64_t v)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
    return buf;
}

std::optional<uint64_t> parse_u64(const std::optional<std::string> &text, int base)
{
    if (!text)
        return std::nullopt;
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    if (t.empty() || t.size() > 20)
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(t.c_str(), &end, base);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return v;
}

[[noreturn]] void fail(const std::string &what, int err = errno)
{
    throw SpoolError(what + ": " + std::strerror(err));
}

} // namespace

struct Spool::Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

Spool::Spool(const Options &options)
    : dir_(options.dir), events_dir_(options.dir + "/events"), limit_(options.limit),
      sync_ms_(options.sync_ms)
{
    segment_bytes_ = options.segment_bytes
                         ? options.segment_bytes
                         : std::clamp<uint64_t>(limit_ / 8, 16 * 1024, 64ull << 20);
    check_dir();
    take_lock();
    load_instance();
    acked_ = saved_acked_ = parse_u64(read_file(dir_ + "/acked"), 10).value_or(0);
    reserved_ = parse_u64(read_file(dir_ + "/sequence"), 10).value_or(0);
    recover_segments();
    uint64_t next = std::max<uint64_t>({reserved_, acked_ + 1, 1});
    if (!segments_.empty())
        next = std::max(next, segments_.back().last + 1);
    next_seq_ = next;
    reserve_sequence(next_seq_);
    if (!segments_.empty())
        read_first_ = segments_.front().first;
}

Spool::~Spool()
{
    try {
        sync();
        save_acked(true);
    } catch (const std::exception &e) {
        spdlog::error("spool: {}", e.what());
    }
    segments_.clear();
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// The spool decides what gets published under this gateway's name: a
// directory that another user could write into is refused.
void Spool::check_dir()
{
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec)
        throw SpoolError("cannot create the spool directory " + dir_ + ": " + ec.message());
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0)
        fail("spool directory " + dir_);
    if (!S_ISDIR(st.st_mode))
        throw SpoolError("spool " + dir_ + " is not a directory");
    if (st.st_uid != ::geteuid())
        throw SpoolError("spool directory " + dir_ + " belongs to another user (uid " +
                         std::to_string(st.st_uid) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw SpoolError("spool directory " + dir_ +
                         " is writable by other users; make it private (chmod 700)");
    if (::mkdir(events_dir_.c_str(), 0700) != 0 && errno != EEXIST)
        fail("cannot create " + events_dir_);
}

void Spool::take_lock()
{
    const std::string path = dir_ + "/lock";
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0)
        fail(path);
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw SpoolError("the spool " + dir_ + " is in use by another qm900-gateway");
        fail("lock " + path);
    }
}

void Spool::load_instance()
{
    const std::string path = dir_ + "/instance";
    if (auto id = parse_u64(read_file(path), 16); id && *id != 0) {
        instance_ = *id;
        return;
    }
    if (read_file(path))
        spdlog::warn("spool: {} is unreadable; this gateway takes a new instance id", path);
    while (instance_ == 0) {
        if (::getrandom(&instance_, sizeof instance_, 0) != static_cast<ssize_t>(sizeof instance_))
            fail("getrandom");
    }
    write_file_atomic(path, hex16(instance_) + "\n", true);
}

void Spool::reserve_sequence(uint64_t from)
{
    reserved_ = from + kReserveBlock;
    write_file_atomic(dir_ + "/sequence", std::to_string(reserved_) + "\n", true);
}

bool Spool::read_record(const Segment &seg, uint64_t offset, SpoolRecord &out, uint64_t &size) const
{
    uint8_t h[kHeader];
    if (offset + kHeader > seg.bytes ||
        ::pread(seg.fd->fd, h, kHeader, static_cast<off_t>(offset)) != static_cast<ssize_t>(kHeader))
        return false;
    const uint32_t len = get32(h + 4);
    if (get32(h) != kMagic || len > kMaxBody || offset + kHeader + len > seg.bytes)
        return false;
    std::string body(len, '\0');
    if (len && ::pread(seg.fd->fd, body.data(), len, static_cast<off_t>(offset + kHeader)) !=
                   static_cast<ssize_t>(len))
        return false;
    if (record_crc(h + 8, body.data(), len) != get32(h + 16))
        return false;
    const size_t nl = body.find('\n');
    if (nl == std::string::npos)
        return false;
    out.seq = get64(h + 8);
    out.topic = body.substr(0, nl);
    out.payload = body.substr(nl + 1);
    size = kHeader + len;
    return true;
}

// The offset of the first whole record at or after `from` whose sequence
// is above `after`, or UINT64_MAX. Damage in the middle of a segment costs
// only the damaged records: the CRC makes a false match practically impossible.
uint64_t Spool::find_record(const Segment &seg, uint64_t from, uint64_t after) const
{
    std::vector<char> buf(64 * 1024);
    const char magic[4] = {'Q', 'S', 'P', '1'};
    while (from + kHeader <= seg.bytes) {
        const ssize_t n = ::pread(seg.fd->fd, buf.data(), buf.size(), static_cast<off_t>(from));
        if (n < static_cast<ssize_t>(sizeof magic))
            return UINT64_MAX;
        for (ssize_t i = 0; i + 4 <= n; ++i) {
            if (std::memcmp(&buf[static_cast<size_t>(i)], magic, 4) != 0)
                continue;
            SpoolRecord rec;
            uint64_t size = 0;
            const uint64_t at = from + static_cast<uint64_t>(i);
            if (read_record(seg, at, rec, size) && rec.seq > after)
                return at;
        }
        from += static_cast<uint64_t>(n) - 3;  // a magic may straddle two reads
    }
    return UINT64_MAX;
}

void Spool::recover_segments()
{
    std::vector<std::pair<uint64_t, std::string>> files;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(events_dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 20 || name.substr(16) != ".seg")
            continue;
        if (auto first = parse_u64(name.substr(0, 16), 16))
            files.emplace_back(*first, entry.path().string());
    }
    if (ec)
        throw SpoolError("cannot list " + events_dir_ + ": " + ec.message());
    std::sort(files.begin(), files.end());

    uint64_t previous = 0;
    for (const auto &[first, path] : files) {
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            fail(path);
        Segment seg;
        seg.first = first;
        seg.path = path;
        seg.fd = std::make_shared<Fd>(fd);
        struct stat st {};
        ::fstat(fd, &st);
        seg.bytes = static_cast<uint64_t>(st.st_size);
        uint64_t offset = 0;
        SpoolRecord rec;
        uint64_t size = 0;
        while (offset < seg.bytes) {
            if (!read_record(seg, offset, rec, size) || rec.seq <= previous) {
                const uint64_t resume = find_record(seg, offset + 1, previous);
                if (resume == UINT64_MAX)
                    break;
                spdlog::warn("spool: {} bytes at byte {} of {} are damaged; the events there are lost",
                             resume - offset, offset, path);
                offset = resume;
                continue;
            }
            previous = rec.seq;
            seg.last = rec.seq;
            ++seg.count;
            offset += size;
        }
        if (offset < seg.bytes) {
            spdlog::warn("spool: {} bytes at the end of {} are not a whole record (cut short by a "
                         "crash?); they are cut off",
                         seg.bytes - offset, path);
            if (::ftruncate(fd, static_cast<off_t>(offset)) != 0)
                fail("truncate " + path);
            seg.bytes = offset;
        }
        if (seg.count == 0) {
            ::unlink(path.c_str());
            continue;
        }
        bytes_ += seg.bytes;
        segments_.push_back(std::move(seg));
    }
    // Appends go to a new segment: a recovered one may end in a cut record.
    active_open_ = false;
}

Spool::Segment *Spool::segment_at(uint64_t first)
{
    for (Segment &s : segments_)
        if (s.first == first)
            return &s;
    return nullptr;
}

uint64_t Spool::append(std::string_view topic, const std::function<std::string(uint64_t)> &payload)
{
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t seq = next_seq_;
    if (seq >= reserved_)
        reserve_sequence(seq);
    std::string body;
    body.reserve(topic.size() + 512);
    body.append(topic);
    body.push_back('\n');
    body.append(payload(seq));
    if (body.size() > kMaxBody) {
        ++lost_;
        spdlog::error("spool: an event of {} bytes is larger than a record may be; not published",
                      body.size());
        return 0;
    }
    const uint64_t size = kHeader + body.size();

    bool hooked = false;
    while (bytes_ + size > limit_ && !segments_.empty()) {
        if (!hooked && before_drop_) {
            before_drop_();
            hooked = true;
        }
        if (segments_.size() == 1)
            active_open_ = false;
        drop_front();
    }

    if (!active_open_ || segments_.back().bytes + size > segment_bytes_) {
        if (active_open_ && ::fdatasync(segments_.back().fd->fd) != 0)
            spdlog::error("spool: flushing {}: {}", segments_.back().path, std::strerror(errno));
        Segment seg;
        seg.first = seq;
        seg.path = events_dir_ + "/" + hex16(seq) + ".seg";
        const int fd = ::open(seg.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC |
                                                    O_NOFOLLOW, 0600);
        if (fd < 0) {
            ++lost_;
            spdlog::error("spool: cannot create {}: {}; event not kept", seg.path, std::strerror(errno));
            return 0;
        }
        seg.fd = std::make_shared<Fd>(fd);
        try {
            fsync_dir(events_dir_);
        } catch (const std::exception &e) {
            spdlog::error("spool: {}", e.what());
        }
        if (segments_.empty())
            read_first_ = seg.first, read_offset_ = 0;
        segments_.push_back(std::move(seg));
        active_open_ = true;
    }

    Segment &seg = segments_.back();
    uint8_t h[kHeader];
    put32(h, kMagic);
    put32(h + 4, static_cast<uint32_t>(body.size()));
    put64(h + 8, seq);
    put32(h + 16, record_crc(h + 8, body.data(), body.size()));
    iovec iov[2] = {{h, kHeader}, {body.data(), body.size()}};
    ssize_t n;
    do {
        n = ::writev(seg.fd->fd, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) {
        const int err = n < 0 ? errno : ENOSPC;
        if (::ftruncate(seg.fd->fd, static_cast<off_t>(seg.bytes)) != 0)
            active_open_ = false;  // never append behind a cut record
        ++lost_;
        spdlog::error("spool: writing {}: {}; event not kept ({} lost since start)", seg.path,
                      std::strerror(err), lost_);
        return 0;
    }
    seg.bytes += size;
    seg.last = seq;
    ++seg.count;
    bytes_ += size;
    next_seq_ = seq + 1;
    dirty_ = true;
    if (sync_ms_ == 0) {
        if (::fdatasync(seg.fd->fd) != 0)
            spdlog::error("spool: flushing {}: {}", seg.path, std::strerror(errno));
        dirty_ = false;
    }
    return seq;
}

void Spool::drop_front()
{
    Segment &s = segments_.front();
    const uint64_t from = std::max(acked_ + 1, s.first);
    const uint64_t n = s.last >= from ? s.last - from + 1 : 0;
    if (n > 0) {
        dropped_ += n;
        spdlog::warn("spool full ({} bytes): dropped the {} oldest events not yet published "
                     "(sequence {} to {}); {} dropped since start",
                     limit_, n, from, s.last, dropped_);
    }
    acked_ = std::max(acked_, s.last);
    ::unlink(s.path.c_str());
    bytes_ -= s.bytes;
    const uint64_t first = s.first;
    segments_.pop_front();
    if (read_first_ == first) {
        read_first_ = segments_.empty() ? 0 : segments_.front().first;
        read_offset_ = 0;
    }
}

bool Spool::next(SpoolRecord &out)
{
    std::lock_guard<std::mutex> lock(mu_);
    while (!segments_.empty()) {
        Segment *seg = segment_at(read_first_);
        if (!seg) {  // the segment was dropped under the reader
            seg = &segments_.front();
            read_first_ = seg->first;
            read_offset_ = 0;
        }
        if (read_offset_ >= seg->bytes) {
            if (seg == &segments_.back())
                return false;
            for (size_t i = 0; i + 1 < segments_.size(); ++i)  // on to the next segment
                if (segments_[i].first == seg->first) {
                    read_first_ = segments_[i + 1].first;
                    break;
                }
            read_offset_ = 0;
            continue;
        }
        uint64_t size = 0;
        if (!read_record(*seg, read_offset_, out, size)) {
            const uint64_t resume = find_record(*seg, read_offset_ + 1, 0);
            spdlog::error("spool: {} is damaged at byte {}; the events there are lost", seg->path,
                          read_offset_);
            read_offset_ = resume == UINT64_MAX ? seg->bytes : resume;
            continue;
        }
        read_offset_ += size;
        if (out.seq > acked_)
            return true;
    }
    return false;
}

void Spool::rewind()
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const Segment &s : segments_) {
        if (s.last <= acked_)
            continue;
        read_first_ = s.first;
        read_offset_ = 0;
        // Skip the acknowledged head of the segment; next() would skip it as
        // well, this only saves handing it over.
        SpoolRecord rec;
        uint64_t size = 0;
        while (read_record(s, read_offset_, rec, size) && rec.seq <= acked_)
            read_offset_ += size;
        return;
    }
    if (!segments_.empty()) {
        read_first_ = segments_.back().first;
        read_offset_ = segments_.back().bytes;
    }
}

void Spool::acked(uint64_t seq)
{
    std::lock_guard<std::mutex> lock(mu_);
    acked_ = std::max(acked_, seq);
}

void Spool::sync()
{
    std::shared_ptr<Fd> fd;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!dirty_ || !active_open_)
            return;
        dirty_ = false;
        fd = segments_.back().fd;
    }
    if (::fdatasync(fd->fd) != 0)
        spdlog::error("spool: flushing events to disk: {}", std::strerror(errno));
}

void Spool::save_acked(bool durable)
{
    uint64_t value;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (acked_ == saved_acked_ && !durable)
            return;
        value = acked_;
    }
    write_file_atomic(dir_ + "/acked", std::to_string(value) + "\n", durable);
    std::lock_guard<std::mutex> lock(mu_);
    saved_acked_ = value;
}

void Spool::remove_acked(uint64_t covered)
{
    std::lock_guard<std::mutex> lock(mu_);
    while (!segments_.empty() && (segments_.size() > 1 || !active_open_)) {
        const Segment &s = segments_.front();
        if (s.last > acked_ || s.last > covered)
            break;
        ::unlink(s.path.c_str());
        bytes_ -= s.bytes;
        const uint64_t first = s.first;
        segments_.pop_front();
        if (read_first_ == first) {
            read_first_ = segments_.empty() ? 0 : segments_.front().first;
            read_offset_ = 0;
        }
    }
}

void Spool::for_each(uint64_t after, const std::function<void(const SpoolRecord &)> &fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const Segment &s : segments_) {
        if (s.last <= after)
            continue;
        uint64_t offset = 0;
        uint64_t size = 0;
        SpoolRecord rec;
        while (offset < s.bytes) {
            if (!read_record(s, offset, rec, size)) {
                offset = find_record(s, offset + 1, 0);
                if (offset == UINT64_MAX)
                    break;
                continue;
            }
            offset += size;
            if (rec.seq > after)
                fn(rec);
        }
    }
}

uint64_t Spool::pending_locked() const
{
    uint64_t n = 0;
    for (const Segment &s : segments_) {
        const uint64_t from = std::max(acked_ + 1, s.first);
        if (s.last >= from)
            n += s.last - from + 1;
    }
    return n;
}

SpoolStats Spool::stats() const
{
    std::lock_guard<std::mutex> lock(mu_);
    SpoolStats st;
    st.pending = pending_locked();
    st.bytes = bytes_;
    st.limit = limit_;
    st.dropped = dropped_;
    st.lost = lost_;
    st.acked_seq = acked_;
    st.next_seq = next_seq_;
    st.segments = segments_.size();
    return st;
}

} // namespace qm900::gateway
