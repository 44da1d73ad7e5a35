// The frame trace: every frame a record sends or receives, to the record's
// callback (qm_set_trace) and, when QM900_TRACE is set, as text lines to
// stderr or a file. Password bytes never leave here unmasked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/Connection.h"

namespace qm900 {

// True when a frame on `c` would go anywhere; cheap, so that untraced
// exchanges pay nothing for masks and text.
bool TraceWanted(const Connection& c);

// Byte offsets of one frame that are masked: password bytes and, in a frame
// that carries any, its checksums (a CRC over a 32-bit password narrows the
// password down to a few thousand candidates).
class FrameMask {
 public:
  void Add(int at, int length);
  bool Masked(size_t offset) const;
  bool Any() const { return count_ > 0; }

 private:
  static constexpr int kMax = 8;
  struct Range {
    int at, length;
  } ranges_[kMax] = {};
  int count_ = 0;
};

// Hands one frame to the record's sinks. direction: QM_TRACE_SENT or
// QM_TRACE_RECEIVED.
void TraceFrame(const Connection& c, int direction, const uint8_t* bytes, size_t length,
                const FrameMask& mask);

// The text form of a frame, as the callback's `text` and the file lines show
// it: "-> 04 FF 21 19 95" with masked bytes as "**". Exposed for tests.
void FormatFrame(int direction, const uint8_t* bytes, size_t length, const FrameMask& mask, char* out,
                 size_t room);

}  // namespace qm900
