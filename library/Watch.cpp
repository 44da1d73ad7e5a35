// Continuous reading (the watch engine) is not built yet: the options have
// their documented defaults, and starting a watch says it is not available.
// The engine replaces this file; it runs its rounds on the handle's record
// under the handle's lock (see Handle.h).
#include <cstring>

#include "Handle.h"

extern "C" {

QM_API void QM_CALL qm_watch_options_init(qm_watch_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->depart_ms = 3000;
  options->stats_ms = 1000;
  options->min_level = -1;
  options->request.flag = 1;
  options->offline_after = 3;
  options->reconnect_max_ms = 1000;
}

QM_API int QM_CALL qm_watch_start(qm_reader* r, const qm_watch_options* options, qm_event_fn fn,
                                  void* /*user*/) {
  if (r == nullptr || options == nullptr || fn == nullptr) return QM_E_ARG;
  return QM_E_NOT_SUPPORTED;
}

QM_API int QM_CALL qm_watch_stop(qm_reader* r) {
  if (r == nullptr) return QM_E_ARG;
  return QM_E_STATE;  // no watch can be running
}

}  // extern "C"
