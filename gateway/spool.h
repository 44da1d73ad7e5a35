// The on-disk spool: every event the gateway publishes is appended here
// first and stays until the broker has acknowledged it, so neither a broker
// outage nor a crash of the gateway loses it.
//
// Layout of the spool directory (private to the gateway's user, mode 0700):
//   lock          held with flock while a gateway uses the directory
//   instance      this gateway's 64-bit instance id, 16 hex digits, made once
//   sequence      the highest sequence number reserved (ids never repeat)
//   acked         every event up to this sequence number is done with:
//                 acknowledged by the broker, or dropped when the spool was full
//   state.json    the watch state (state.h)
//   events/<16 hex digits>.seg   append-only segments named by their first sequence
//
// A segment is a run of records, each
//   u32 magic "QSP1" | u32 body length | u64 sequence | u32 CRC-32 of
//   (sequence bytes + body) | body = topic "\n" payload
// little-endian. A record cut short by a crash fails its length or CRC check
// and is cut off when the spool is opened again; a damaged record inside a
// segment is skipped up to the next whole one.
//
// Durability: every append is one write() to the segment, so a killed
// process (kill -9, OOM, crash) loses nothing that append() returned for.
// Against power loss the segment is flushed with fdatasync every sync_ms
// (0: after every append); new segments and the sequence reservation are
// always flushed, so after a power loss ids still never repeat.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm900::gateway {

struct SpoolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SpoolRecord {
    uint64_t seq = 0;
    std::string topic;
    std::string payload;
};

struct SpoolStats {
    uint64_t pending = 0;  // events not yet acknowledged by the broker
    uint64_t bytes = 0;    // on disk
    uint64_t limit = 0;
    uint64_t dropped = 0;  // since start: oldest events dropped because the spool was full
    uint64_t lost = 0;     // since start: events that could not be written at all
    uint64_t acked_seq = 0;
    uint64_t next_seq = 0;
    size_t segments = 0;
};

class Spool {
public:
    struct Options {
        std::string dir;
        uint64_t limit = 64ull << 20;
        uint32_t sync_ms = 1000;
        uint64_t segment_bytes = 0;  // 0: an eighth of the limit (16 KiB .. 64 MiB)
    };

    // Opens (or creates) the spool and recovers it. Throws SpoolError when the
    // directory cannot be used: not private, held by another gateway, unwritable.
    explicit Spool(const Options &options);
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    uint64_t instance() const { return instance_; }
    const std::string &dir() const { return dir_; }

    // Runs inside append() just before the oldest events are dropped to make
    // room, on the appending thread.
    void set_before_drop(std::function<void()> hook) { before_drop_ = std::move(hook); }

    // Appends one event whose payload is made for its sequence number.
    // Returns the sequence number, or 0 when the event could not be written.
    uint64_t append(std::string_view topic, const std::function<std::string(uint64_t seq)> &payload);

    // The publisher's side: events in order, each handed out once until
    // rewind() starts again from the first one not acknowledged.
    bool next(SpoolRecord &out);
    void rewind();
    void acked(uint64_t seq);  // every event up to seq is with the broker

    // Upkeep, from one thread at a time.
    void sync();                          // segment data to disk if anything was appended
    void save_acked(bool durable);        // the acked file, if it moved
    void remove_acked(uint64_t covered);  // segments fully acknowledged and <= covered

    // Every record with a sequence above `after`, oldest first (recovery).
    void for_each(uint64_t after, const std::function<void(const SpoolRecord &)> &fn);

    SpoolStats stats() const;

private:
    struct Fd;
    struct Segment {
        uint64_t first = 0;  // sequence in the file name
        uint64_t last = 0;   // last record's sequence (0: none yet)
        uint64_t count = 0;
        uint64_t bytes = 0;
        std::string path;
        std::shared_ptr<Fd> fd;
    };

    void check_dir();
    void take_lock();
    void load_instance();
    void recover_segments();
    void reserve_sequence(uint64_t from);
    void drop_front();
    Segment *segment_at(uint64_t first);
    bool read_record(const Segment &seg, uint64_t offset, SpoolRecord &out, uint64_t &size) const;
    uint64_t find_record(const Segment &seg, uint64_t from, uint64_t after) const;
    uint64_t pending_locked() const;

    std::string dir_;
    std::string events_dir_;
    uint64_t limit_;
    uint32_t sync_ms_;
    uint64_t segment_bytes_;
    std::function<void()> before_drop_;

    mutable std::mutex mu_;
    int lock_fd_ = -1;
    uint64_t instance_ = 0;
    std::deque<Segment> segments_;
    bool active_open_ = false;  // segments_.back() takes appends
    uint64_t bytes_ = 0;
    uint64_t next_seq_ = 1;
    uint64_t reserved_ = 0;  // sequence numbers below this are on record as used
    uint64_t acked_ = 0;
    uint64_t saved_acked_ = 0;
    uint64_t dropped_ = 0;
    uint64_t lost_ = 0;
    bool dirty_ = false;
    // Read position of the publisher: segment (by first sequence) and offset.
    uint64_t read_first_ = 0;
    uint64_t read_offset_ = 0;
};

} // namespace qm900::gateway
