// Home Assistant MQTT discovery: per reader one device with three entities,
// all fed by the reader's retained status (qm900/<site>/<reader>/status):
// a binary sensor "Online", sensors "Tags present" and "Reads per second".
// They are available while the gateway watches the reader (not after it
// stopped, not after its last will); the binary sensor is off while the
// reader is offline.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "retained.h"

namespace qm900::gateway {

// The discovery node id of a reader: qm900__<site>__<reader>, with '_' in a
// name as "_u" and '.' as "_d" (discovery ids take A-Z a-z 0-9 _ - only), so
// that no two readers share one.
std::string discovery_node_id(const std::string& site, const std::string& reader);

// (topic, payload) of each of the reader's three discovery configs, retained.
std::vector<std::pair<std::string, std::string>> discovery_configs(const std::string& prefix,
                                                                   const std::string& site,
                                                                   const std::string& reader,
                                                                   const ReaderIdentity& identity);

}  // namespace qm900::gateway
