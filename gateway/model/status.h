// The gateway's status as one snapshot (Gateway::status()): the broker
// link, the spool and every reader. The parts fill their pieces of it, the
// web face renders it; none of them needs another's headers for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/event.h"

namespace qm900::gateway {

// The events' connection to the broker (sink/publisher.h).
struct BrokerStatus {
  std::string url;                 // the node connected to, or the one being tried
  std::vector<std::string> nodes;  // every node of the configuration, in its order
  bool connected = false;
  int64_t since_us = 0;          // of the last connect or disconnect
  std::string last_error;        // why the last attempt failed; empty once connected
  uint64_t published = 0;        // events acknowledged since start
  uint64_t disconnects = 0;      // connections lost since start (a stop of the gateway is none)
  uint64_t set_aside = 0;        // events the broker refused for good (MQTT 5), in the dead-letter file
  uint64_t failovers = 0;        // connections made to another node than the last one's
  std::string previous;          // the node before the current connection's ("" none)
  int64_t last_outage_us = -1;   // time without a broker before the current connection (-1: none)
  int64_t last_failover_us = 0;  // when the last failover connected (0: none)
};

// The spool's counters (store/spool.h).
struct SpoolStats {
  uint64_t pending = 0;  // events not yet acknowledged by the broker (at_risk included)
  uint64_t bytes = 0;    // on disk
  uint64_t limit = 0;
  uint64_t dropped = 0;         // since start: oldest events dropped because the spool or the memory was full
  uint64_t lost = 0;            // since start: events that could not be kept at all
  uint64_t dropped_memory = 0;  // of `dropped`: for the memory's limit, the disk being full
  uint64_t too_large = 0;       // of `lost`: refused as larger than a record may be
  uint64_t acked_seq = 0;
  uint64_t next_seq = 0;
  uint64_t first_seq = 0;  // the oldest event on disk (0: none)
  size_t segments = 0;
  uint64_t at_risk = 0;  // events held only in memory: the disk takes none now
  uint64_t memory_bytes = 0;
  uint64_t memory_limit = 0;
  bool disk_full = false;  // the last write to the disk failed
  uint64_t starts = 0;     // starts of this spool as this instance, this one included
};

// The EPCIS sink's delivery (sink/epcis_sink.h).
struct EpcisStatus {
  bool enabled = false;
  std::string target;      // the capture URL (it holds no secret)
  bool failing = false;    // the last attempt failed; the batch waits
  int64_t since_us = 0;    // of the last change between delivering and failing
  std::string last_error;  // while failing: why
  int last_status = 0;     // of the last answer; 0 none
  int64_t last_delivery_us = 0;
  uint64_t delivered = 0;     // events delivered since start (duplicates included)
  uint64_t duplicates = 0;    // of them: refused as held already (409)
  uint64_t documents = 0;     // accepted since start
  uint64_t dead_letters = 0;  // events set aside since start
  uint64_t retries = 0;       // attempts that failed since start
  uint64_t skipped = 0;       // events the selection leaves out, since start
  uint64_t pending = 0;       // events in the spool not yet delivered or set aside
};

// One change of a reader between online and offline.
struct ReaderChange {
  bool online = false;
  int64_t at_us = 0;
  int64_t lasted_us = -1;  // until the next change; -1 while it lasts
  std::string error;       // going offline: why
};

// A tag in a reader's field now, as the watch state has it (and as the
// retained present lists it).
struct FieldTag {
  std::string epc;  // hex
  int32_t address = 0;
  int64_t first_seen_us = 0;
  int64_t last_seen_us = 0;
  int64_t dwell_us = 0;  // since its first sighting, at the snapshot
  uint64_t count = 0;    // reads since it arrived
  int level = -1;        // the last level read; -1 none
};

struct ReaderStatus : WatchStats {
  static constexpr size_t kHistory = 20;  // changes kept
  // Tags of a field listed in a snapshot: a field of hundreds of tags
  // keeps the status page and /api/status small (tags_present counts all).
  static constexpr size_t kFieldShown = 50;

  std::string name;
  std::string device;
  bool reported = false;  // the engine has said online or offline at least once
  bool online = false;
  int64_t since_us = 0;
  std::string error;  // while offline: why (with what the system says of the device)
  // Who answered at the last reader-online: its address, firmware ("1.5",
  // "" not known) and the device the URI reached ("" not known).
  int32_t address = -1;
  std::string firmware;
  std::string resolved_device;
  int64_t last_read_us = 0;           // the latest read the gateway heard of; 0 none
  std::vector<ReaderChange> history;  // the last kHistory changes, oldest first
  std::vector<FieldTag> field;        // the latest kFieldShown arrivals in the field now, newest first
  std::string last_event;             // kind of the latest event, "" none yet
  int64_t last_event_us = 0;
  std::string last_epc;
  uint64_t events = 0;        // events spooled for publication since start
  uint64_t went_offline = 0;  // reader-offline changes since its watch started
};

struct GatewayStatus {
  std::string site;
  std::string instance;
  int64_t started_us = 0;
  BrokerStatus broker;
  EpcisStatus epcis;  // enabled false: no [epcis] section
  std::string spool_dir;
  SpoolStats spool;
  uint64_t starts = 0;                // of this spool as this instance, this one included
  std::vector<ReaderStatus> readers;  // in name order
  uint32_t present_limit = 0;         // tags a present lists; a reader's field beyond it is cut there
};

}  // namespace qm900::gateway
