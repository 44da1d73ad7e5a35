// The latest published events, for the status page's live feed. The event
// path hands each event's JSON over with push(), which never waits for a
// reader: readers hold the lock only to copy pointers out, and one that
// falls more than the capacity behind skips what was overwritten (counted)
// instead of holding anything up. No lock is ever held while a reader
// writes to its socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm900::gateway {

class EventFeed {
 public:
  explicit EventFeed(size_t capacity = 512);

  // Numbers the event (1, 2, ...) and keeps it until `capacity` newer ones came.
  void push(std::string json);

  struct Batch {
    std::vector<std::shared_ptr<const std::string>> items;  // in order
    uint64_t first = 0;                                     // number of items[0]
    uint64_t next = 0;                                      // where to read from next time
    uint64_t skipped = 0;                                   // overwritten before this reader got to them
    bool closed = false;
  };
  // At most `max` events numbered `from` and later; waits up to `wait` while
  // there are none (and the feed is open).
  Batch read(uint64_t from, size_t max, std::chrono::milliseconds wait);

  // The number the next event will get.
  uint64_t next() const;
  // Wakes every reader; reads return at once with closed set.
  void close();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const std::string>> ring_;
  uint64_t next_ = 1;
  bool closed_ = false;
};

}  // namespace qm900::gateway
