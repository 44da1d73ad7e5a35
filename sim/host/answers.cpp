// The answer queue of the serial hosts.
#include "answers.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

constexpr int kSplitGapMs = 30;  // three pieces, well inside a 200 ms receive
constexpr int kLateMs = 350;     // past the library's 200 ms time-out

// Wire time of n bytes at `baud`: 10 bits a byte (8N1).
uint64_t WireMs(size_t n, int baud) {
  if (baud <= 0) return 0;
  return (static_cast<uint64_t>(n) * 10u * 1000u + static_cast<uint64_t>(baud) - 1) /
         static_cast<uint64_t>(baud);
}

}  // namespace

void AnswerQueue::Push(uint64_t at, Bytes bytes, int line_rate, bool hangup) {
  const uint64_t start = std::max(at, last_due_);
  const uint64_t due = start + (options_.pace ? WireMs(bytes.size(), line_rate) : 0);
  last_due_ = due;
  queue_.push_back({due, std::move(bytes), hangup});
}

bool AnswerQueue::PopDue(uint64_t now, Outgoing* out) {
  if (queue_.empty() || queue_.front().due > now) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void AnswerQueue::Schedule(Bytes answer, int line_rate) {
  const uint64_t at = NowMs() + static_cast<uint64_t>(options_.delay_ms);
  switch (DueFault(options_, answers_, answer)) {
    case Fault::kDrop:
      return;
    case Fault::kSplit: {
      const size_t a = answer.size() / 3, b = 2 * answer.size() / 3;
      Push(at, Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(a)), line_rate);
      Push(at + kSplitGapMs,
           Bytes(answer.begin() + static_cast<std::ptrdiff_t>(a),
                 answer.begin() + static_cast<std::ptrdiff_t>(b)),
           line_rate);
      Push(at + 2 * kSplitGapMs, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(b), answer.end()),
           line_rate);
      return;
    }
    case Fault::kLate:
      Push(at + kLateMs, std::move(answer), line_rate);
      return;
    case Fault::kGarbage: {
      Bytes g = {0x00, 0x13, 0x37};
      g.insert(g.end(), answer.begin(), answer.end());
      Push(at, std::move(g), line_rate);
      return;
    }
    case Fault::kDouble: {
      Bytes twice = answer;
      twice.insert(twice.end(), answer.begin(), answer.end());
      Push(at, std::move(twice), line_rate);
      return;
    }
    case Fault::kHangup:
      // Half an answer, then the line goes dead.
      Push(at, Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(answer.size() / 2)),
           line_rate);
      Push(at, {}, line_rate, true);
      return;
    case Fault::kCorrupt:  // flipped already: it travels as it is
    case Fault::kNone:
      break;
  }
  Push(at, std::move(answer), line_rate);
}

}  // namespace sim
