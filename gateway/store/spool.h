// The on-disk spool: every event the gateway publishes is appended here
// first and stays until the broker has acknowledged it, so neither a broker
// outage nor a crash of the gateway loses it.
//
// Layout of the spool directory (private to the gateway's user, mode 0700;
// it and every directory above it may be changed by no other user, so
// nobody can swap it; everything in it is opened relative to the descriptor
// of the directory, which is also what the lock is held on):
//   lock          the pid of the gateway that holds the spool (for the message
//                 a second one gives; the lock itself is flock on the directory)
//   instance      "<16 hex digits> <device> <filesystem id> <inode> <starts>":
//                 this spool's 64-bit instance id, made once, the directory it
//                 was made for (a copy elsewhere takes a new id: another inode,
//                 or another device and filesystem id) and how often it started
//   sequence      the highest sequence number reserved (ids never repeat)
//   acked         every event up to this sequence number is done with:
//                 acknowledged by the broker, or dropped when the spool was full
//   acked.<name>  the same for a further reader of the events (Options::readers:
//                 the EPCIS sink's "epcis"); a segment stays until every reader
//                 is done with it
//   state.json    the watch state (state.h)
//   reserve       space kept free for the files above, given up when the disk
//                 is full so that the bookkeeping can still be written
//   events/<16 hex digits>.seg   append-only segments named by their first sequence
//
// A segment is a run of records, each
//   u32 magic "QSP1" | u32 body length | u64 sequence | u32 CRC-32 of
//   (sequence bytes + body) | body = topic "\n" payload
// little-endian. A record cut short by a crash fails its length or CRC check
// and is cut off when the spool is opened again; a damaged record inside a
// segment is skipped up to the next whole one. Every file is read as
// untrusted: a bookkeeping value that cannot be right is repaired from the
// segments (acked never beyond the last record, sequence never below it),
// and anything but a regular file in the spool stops the start.
//
// Durability: every append is one write() to the segment, so a killed
// process (kill -9, OOM, crash) loses nothing that append() returned for.
// Against power loss the segment is flushed with fdatasync every sync_ms
// (0: after every append); new segments and the sequence reservation are
// always flushed, so after a power loss ids still never repeat.
//
// A full disk (or a file size limit) is a state, not a loss: when a write
// fails, events wait in memory (memory_limit) and are not published until
// they are on the disk, oldest first, as soon as it takes them again; fully
// acknowledged segments, the one being appended to included, are reclaimed
// meanwhile. Events held only in memory are the ones a crash would lose
// (stats().at_risk). When the memory is full too, the oldest events go, as
// when the spool reaches its limit: the oldest segment, whose space the
// memory then moves into, or else the oldest held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/clock.h"
#include "model/spooled.h"

namespace qm900::gateway {

struct SpoolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Spool : public SpooledEvents {
 public:
  struct Options {
    std::string dir;
    uint64_t limit = 64ull << 20;
    uint64_t memory_limit = 16ull << 20;
    uint32_t sync_ms = 1000;
    uint64_t segment_bytes = 0;  // 0: an eighth of the limit (16 KiB .. 64 MiB)
    // Readers besides the publisher, each with a place and an acknowledged
    // position of its own (reader(name)); names of a-z 0-9 only.
    std::vector<std::string> readers;
  };

  // Opens (or creates) the spool and recovers it. Throws SpoolError when the
  // directory cannot be used: not private, held by another gateway, holding
  // what the gateway never wrote. A full disk is no reason.
  explicit Spool(const Options& options);
  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  uint64_t instance() const { return instance_; }
  const std::string& dir() const { return dir_; }

  // Runs inside append() (or flush()) just before the oldest events are
  // dropped to make room, on that thread.
  void set_before_drop(std::function<void()> hook) { before_drop_ = std::move(hook); }
  // Runs inside append() when the disk stops taking events.
  void set_on_full(std::function<void()> hook) { on_full_ = std::move(hook); }
  // Runs for each event held in memory once it is on the disk, inside
  // append() or flush().
  void set_on_stored(std::function<void(const SpoolRecord&)> hook) { on_stored_ = std::move(hook); }

  // Appends one event whose payload is made for its sequence number.
  // Returns the sequence number, or 0 when the event could not be kept;
  // `held` says it waits in memory (the disk took nothing).
  uint64_t append(std::string_view topic, const std::function<std::string(uint64_t seq)>& payload,
                  bool* held = nullptr);
  // Events held in memory to the disk, oldest first, as far as it takes
  // them; true when none are left in memory.
  bool flush();

  // The publisher's side: events in order, each handed out once until
  // rewind() starts again from the first one not acknowledged. Only events
  // on the disk are handed out.
  bool next(SpoolRecord& out) override;
  void rewind() override;
  void acked(uint64_t seq) override;  // every event up to seq is with the broker

  // A further reader named in Options::readers: the same events in the
  // same order, from its own place; it lives as long as the spool.
  SpooledEvents& reader(const std::string& name);

  // Upkeep, from one thread at a time. None of them throws.
  void sync();                          // segment data to disk if anything was appended
  bool save_acked(bool durable);        // the acked files that moved; false: one not written (logged)
  void remove_acked(uint64_t covered);  // segments fully acknowledged and <= covered
  void upkeep();                        // retries what a full disk or a lack of descriptors put off

  // Every record on disk with a sequence above `after`, oldest first (recovery).
  void for_each(uint64_t after, const std::function<void(const SpoolRecord&)>& fn);

  // Other files of the spool directory (the watch state): read with a size
  // bound (nullopt: none; SpoolError: not a regular file; FileRefused: too
  // large), and replaced crash-safe and durably, with the reserved space
  // when the disk is full; false when it could not be written (logged).
  std::optional<std::string> read_file(const std::string& name, size_t max_bytes);
  bool write_file(const std::string& name, const std::string& content);
  // Appends `content` to the file `name` (a dead-letter file), made when
  // missing, flushed to the disk; false when it would grow beyond
  // `max_bytes` or could not be written (logged).
  bool append_file(const std::string& name, const std::string& content, uint64_t max_bytes);

  SpoolStats stats() const override;
  bool set_aside(const std::string& line) override;

 private:
  struct Fd;
  // A reader's place: the segment (by first sequence) and offset of the
  // next record, and every event up to `acked` done with.
  struct Cursor {
    uint64_t read_first = 0;
    uint64_t read_offset = 0;
    uint64_t acked = 0;
    uint64_t saved_acked = 0;
  };
  class Reader;
  struct Segment {
    uint64_t first = 0;  // sequence in the file name
    uint64_t last = 0;   // last record's sequence (0: none yet)
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t head = 0;  // first record's sequence
    std::string name;   // in events/
    std::shared_ptr<Fd> fd;
  };
  struct Held {
    uint64_t seq;
    std::string body;  // topic "\n" payload
  };

  void open_dir();
  void take_lock();
  void load_instance();
  void write_instance();
  void recover_segments();
  void load_counters();
  void reserve_sequence_locked();
  bool write_bookkeeping(const std::string& name, const std::string& content, bool durable);
  void keep_reserve();
  int store_locked(uint64_t seq, const std::string& body);
  int write_record_locked(uint64_t seq, const std::string& body);
  bool open_segment_locked(uint64_t first, int& err);
  void close_active_locked();
  bool flush_locked();
  void enter_full_locked(int err);
  void drop_front(const char* why, uint64_t limit);
  // The oldest segment's file and record go; the publisher's read
  // position moves on to the next one if it was there.
  void remove_front_locked();
  // A reader's next event and its rewind, over its place (first, offset)
  // and what it is done with.
  bool next_locked(uint64_t& first, uint64_t& offset, uint64_t done, SpoolRecord& out);
  void rewind_locked(uint64_t& first, uint64_t& offset, uint64_t done);
  // Every reader's read position, the publisher's first.
  template <class F>
  void for_each_cursor_locked(F f);
  uint64_t min_acked_locked() const;  // done with by every reader
  uint64_t pending_for_locked(uint64_t done) const;
  Segment* segment_at(uint64_t first);
  bool read_record(const Segment& seg, uint64_t offset, SpoolRecord& out, uint64_t& size) const;
  uint64_t find_record(const Segment& seg, uint64_t from, uint64_t after) const;
  uint64_t pending_locked() const;

  std::string dir_;
  uint64_t limit_;
  uint64_t memory_limit_;
  uint32_t sync_ms_;
  uint64_t segment_bytes_;
  std::function<void()> before_drop_;
  std::function<void()> on_full_;
  std::function<void(const SpoolRecord&)> on_stored_;

  int dir_fd_ = -1;     // the spool directory; holds the lock
  int events_fd_ = -1;  // events/
  uint64_t instance_ = 0;
  uint64_t starts_ = 0;

  mutable std::mutex mu_;
  std::deque<Segment> segments_;
  bool active_open_ = false;  // segments_.back() takes appends
  uint64_t bytes_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t reserved_ = 0;          // sequence numbers below this are reserved...
  uint64_t durable_reserved_ = 0;  // ...and below this on record as used
  uint64_t acked_ = 0;
  uint64_t saved_acked_ = 0;
  uint64_t dropped_ = 0;
  uint64_t lost_ = 0;
  uint64_t dropped_memory_ = 0;
  uint64_t too_large_ = 0;
  bool dirty_ = false;
  // Read position of the publisher: segment (by first sequence) and offset.
  uint64_t read_first_ = 0;
  uint64_t read_offset_ = 0;
  // The disk takes nothing: events wait here, in order, all after those on disk.
  std::deque<Held> memory_;
  uint64_t memory_bytes_ = 0;
  bool full_ = false;
  // The log's episodes of a full disk (enter_full_locked).
  bool episode_ = false;
  uint64_t refills_ = 0;             // the disk filled again within the episode
  uint64_t full_since_dropped_ = 0;  // dropped_ when the episode began
  uint64_t episode_stored_ = 0;      // events of this episode moved from memory to the disk
  bool memory_drop_logged_ = false;
  bool recovery_logged_ = false;
  SteadyClock::time_point room_since_;

  // The reserved space (its own lock: bookkeeping is written inside
  // append(), and by the gateway outside it).
  std::mutex reserve_mu_;
  int reserve_fd_ = -1;
  uint64_t reserve_bytes_ = 0;
  bool reserve_used_ = false;                 // some of it went to the bookkeeping (logged once)
  uint64_t largest_file_ = 0;                 // the largest bookkeeping file written
  std::map<std::string, bool> write_failed_;  // per file: its last write failed (logged once)

  // Further readers, by name (their files: acked.<name>).
  std::map<std::string, std::unique_ptr<Reader>> readers_;
};

}  // namespace qm900::gateway
