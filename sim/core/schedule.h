// Gen2 tags entering and leaving the emulated field over time (qm900-sim
// --schedule FILE). Both reader models see the same field, so one schedule
// drives the serial reader and the HID reader's RF module alike.
#pragma once
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "gen2_tags.h"
#include "world.h"

namespace sim {

// One change: at `at_ms` after the start, the tag with this EPC enters
// (`enter`) or leaves the field.
struct ScheduleChange {
  uint64_t at_ms = 0;
  bool enter = true;
  TagBytes epc;
  int line = 0;  // where it was written
};

// Bounds of a schedule file: a line, the number of changes, the time.
constexpr size_t kScheduleMaxLine = 256;
constexpr size_t kScheduleMaxChanges = 1000000;
constexpr uint64_t kScheduleMaxMs = 2147483647;  // about 24.8 days

// Reads a schedule: one change a line, "<milliseconds from start> <+|-><EPC
// hex>" (the EPC in whole 16-bit words, 1 to 31 of them), '#' starts a
// comment, blank lines are skipped. Changes come back in time order (lines
// with the same time in file order). False with "line N: ..." in *error.
bool ParseSchedule(std::istream& in, std::vector<ScheduleChange>* out, std::string* error);
// The same from a file (not a directory).
bool LoadSchedule(const std::string& path, std::vector<ScheduleChange>* out, std::string* error);

// A tag that enters without having been in the field before: the EPC given,
// a 96-bit TID (E2 80 11 05, then 8 bytes derived from the EPC, so a run is
// repeatable), 64 bytes of user memory, passwords 0, level 0x80.
Gen2Tag ScheduledTag(const TagBytes& epc);

// Applies a schedule to a world. A tag that leaves keeps its memory, and
// comes back with it; entering a tag already in the field, or taking out
// one that is not there, changes nothing.
class FieldSchedule {
 public:
  explicit FieldSchedule(std::vector<ScheduleChange> changes) : changes_(std::move(changes)) {}

  // Applies every change due at or before `elapsed_ms`; one line per change
  // applied ("+EPC enters the field (tags in it: 2)") for a trace.
  std::vector<std::string> Advance(World& world, uint64_t elapsed_ms);
  // When the next change is due (ms from the start), or UINT64_MAX.
  uint64_t NextDue() const;

 private:
  std::vector<ScheduleChange> changes_;
  size_t next_ = 0;
  std::vector<Gen2Tag> away_;  // tags that left, with their memory
};

}  // namespace sim
