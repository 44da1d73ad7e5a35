// The loop the many-reader benchmarks time: one inventory round after
// another on the reader of this benchmark thread.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#include "qm900_reader.h"

inline void InventoryRounds(benchmark::State& state, const std::vector<qm_reader*>& readers) {
  qm_reader* r = readers.at(static_cast<size_t>(state.thread_index()));
  qm_tag tags[8];
  for (auto _ : state) {
    size_t count = 0;
    const int code = qm_inventory(r, QM_ADDRESS_DEFAULT, nullptr, tags, 8, &count, nullptr);
    if (code != QM_OK) {
      state.SkipWithError(qm_strerror(code));
      break;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations());
}
