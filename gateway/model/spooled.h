// What a sink reads of the store: the spooled events in order, each with
// the topic and payload it is published with. The spool implements it
// (store/spool.h); a sink keeps its place in it and says what the broker
// has, so that a sink never needs the store's own headers.
#pragma once

#include <cstdint>
#include <string>

#include "status.h"

namespace qm900::gateway {

struct SpoolRecord {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
};

class SpooledEvents {
 public:
  virtual ~SpooledEvents() = default;
  // Events in order, each handed out once until rewind() starts again
  // from the first one not acknowledged. Only events on the disk are
  // handed out.
  virtual bool next(SpoolRecord& out) = 0;
  virtual void rewind() = 0;
  // Every event up to seq is with the broker.
  virtual void acked(uint64_t seq) = 0;
  virtual SpoolStats stats() const = 0;
  // Keeps an event the broker refused for good (MQTT 5 reason codes): one
  // line of JSON appended to dead-letter.jsonl in the spool's directory,
  // on the disk before this returns. False when it could not be written
  // (logged): the event stays in the queue.
  virtual bool set_aside(const std::string& line) = 0;
};

}  // namespace qm900::gateway
