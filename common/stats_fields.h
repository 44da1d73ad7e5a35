// The fields of a watch's STATS event as the tools write them: their names
// (JSON keys, CSV columns), units and order, for the qm900 tool and the gateway.
#pragma once
#include <cstdint>

namespace qm900 {

struct StatsField {
  const char* name;
  const char* unit;  // "1/s" for a rate over the last period, "" for a count since the start
};

inline constexpr StatsField kStatsFields[] = {
    {"rounds_per_s", "1/s"}, {"reads_per_s", "1/s"}, {"rounds", ""},
    {"reads", ""},           {"failed_rounds", ""},  {"tags_present", ""},
};

// Calls put(field, value) for each field of `e` (a qm_event or anything with
// the same member names), in kStatsFields' order: the rates as double, the
// counts as uint64_t.
template <class Event, class Put>
void ForEachStat(const Event& e, Put put) {
  put(kStatsFields[0], static_cast<double>(e.rounds_per_s));
  put(kStatsFields[1], static_cast<double>(e.reads_per_s));
  put(kStatsFields[2], static_cast<uint64_t>(e.rounds));
  put(kStatsFields[3], static_cast<uint64_t>(e.reads));
  put(kStatsFields[4], static_cast<uint64_t>(e.failed_rounds));
  put(kStatsFields[5], static_cast<uint64_t>(e.tags_present));
}

}  // namespace qm900
