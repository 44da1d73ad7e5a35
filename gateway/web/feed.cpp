// The live feed's ring (see feed.h).
#include "feed.h"

#include <algorithm>

namespace qm900::gateway {

EventFeed::EventFeed(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), ring_(capacity_) {}

void EventFeed::push(std::string json) {
  // Made before the lock: the event path pays the allocation, readers never wait for it.
  auto item = std::make_shared<const std::string>(std::move(json));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ring_[next_ % capacity_] = std::move(item);
    ++next_;
  }
  cv_.notify_all();
  // The overwritten item, if any, is freed by whoever drops its last copy.
}

EventFeed::Batch EventFeed::read(uint64_t from, size_t max, std::chrono::milliseconds wait) {
  Batch b;
  std::unique_lock<std::mutex> lock(mu_);
  auto oldest = [this] { return next_ > capacity_ ? next_ - capacity_ : 1; };
  if (from > next_)  // a number from before a restart: start over at the oldest kept
    from = oldest();
  if (from < 1) from = 1;
  if (from >= next_ && !closed_ && wait.count() > 0)
    cv_.wait_for(lock, wait, [&] { return closed_ || next_ > from; });
  b.closed = closed_;
  if (from < oldest()) {
    b.skipped = oldest() - from;
    from = oldest();
  }
  b.first = from;
  const uint64_t end = std::min<uint64_t>(next_, from + max);
  b.items.reserve(static_cast<size_t>(end - from));
  for (uint64_t i = from; i < end; ++i) b.items.push_back(ring_[i % capacity_]);
  b.next = end;
  return b;
}

uint64_t EventFeed::next() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_;
}

void EventFeed::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qm900::gateway
