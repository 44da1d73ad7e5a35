// Event sources over the library's watch engine (qm_open + qm_watch_start).
#pragma once

#include "event_source.h"

namespace qm900::gateway {

EventSourceFactory make_qm_watch_factory();

}  // namespace qm900::gateway
