// The capped exponential back-off that every retry loop uses (the watch
// engine's reopen, the gateway's reader open and broker reconnect, the qm900
// tool's 6B watch): the first wait, then each one twice the last, up to the
// cap; reset() starts again from the first. Header-only, over any integer or
// std::chrono duration, so a virtual clock's tests drive it exactly.
#pragma once
#include <algorithm>

namespace qm900 {

template <class T>
class Backoff {
 public:
  // A first wait above the cap is the cap.
  constexpr Backoff(T first, T cap) : first_(std::min(first, cap)), cap_(cap), wait_(first_) {}

  // The wait the next failure gets.
  constexpr T wait() const { return wait_; }
  // That wait, the following one doubled (up to the cap).
  constexpr T next() {
    const T now = wait_;
    grow();
    return now;
  }
  // The wait doubled, up to the cap (and never past it by overflow).
  constexpr void grow() { wait_ = wait_ >= cap_ - wait_ ? cap_ : wait_ + wait_; }
  constexpr void reset() { wait_ = first_; }

 private:
  T first_, cap_, wait_;
};

}  // namespace qm900
