// Answers on their way out of a serial host: the delay, the pacing at the
// line's rate and the faults of HostOptions, one queue for the pty and the
// TCP hosts alike.
#pragma once
#include <cstdint>
#include <deque>

#include "host.h"

namespace sim {

class AnswerQueue {
 public:
  explicit AnswerQueue(const HostOptions& options) : options_(options) {}

  struct Outgoing {
    uint64_t due = 0;
    Bytes bytes;
    bool hangup = false;  // end the link instead of sending
  };

  // Queues the reader's answer as the options say (delayed, paced at
  // `line_rate` baud, spoilt when its turn for the fault has come).
  void Schedule(Bytes answer, int line_rate);
  // When the next one is due (NowMs clock), UINT64_MAX for none.
  uint64_t NextDue() const { return queue_.empty() ? UINT64_MAX : queue_.front().due; }
  // The next one due by `now`, if any.
  bool PopDue(uint64_t now, Outgoing* out);
  void Clear() { queue_.clear(); }

 private:
  void Push(uint64_t at, Bytes bytes, int line_rate, bool hangup = false);

  const HostOptions& options_;
  std::deque<Outgoing> queue_;
  uint64_t last_due_ = 0;
  uint64_t answers_ = 0;
};

}  // namespace sim
