// The qm900-gateway command line: options, --check-config, signals. The
// event source factory is the only thing a program adds (the library's
// watch engine in qm900-gateway, scripted events in the tests).
#pragma once

#include "source/event_source.h"

namespace qm900::gateway {

// Exit codes: 0 clean stop, 1 the gateway could not run (spool, MQTT set-up),
// 2 bad command line or configuration.
int run_gateway(int argc, char** argv, const EventSourceFactory& factory);

}  // namespace qm900::gateway
