// The handle API's reader: one connection record opened from a URI. Internal
// to the library; the watch engine builds on what this header offers.
//
// Running a round from another thread: take `conn.lock`, then call the family
// routines (or the Locked* helpers below) on `conn`; or simply call the
// public qm_ functions, which take the lock themselves. Never hold the lock
// across a user callback.
#pragma once
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/Connection.h"
#include "handles/Uri.h"
#include "watch/Watch.h"
#include "qm900_reader.h"

struct qm_reader {
  qm900::Connection conn;   // model, link, threshold, lock, trace, outcome
  qm900::ReaderUri target;  // what qm_open was given (rate followed), to reopen from
  // Canonical, as qm_uri returns it: a fixed buffer, so the pointer handed
  // out stays valid for the handle's life when the rate changes.
  char uri[QM_URI_MAX] = {};
  void SetUri(const std::string& text) { std::snprintf(uri, sizeof uri, "%s", text.c_str()); }
  // The watch running on the handle (Watch.cpp). watch_lock guards starting
  // and stopping it; it is never held on the watch's own thread.
  std::mutex watch_lock;
  std::unique_ptr<qm900::watch::Runner, qm900::watch::RunnerDeleter> watch;
};

namespace qm900 {

// Opens `target` into `c` (a record with no link): the link, the framing,
// the trace URI and, on the HID reader, the threshold read at open. QM_OK or
// the open's error code; `c` keeps no link on failure.
int OpenRecord(const ReaderUri& target, Connection& c);

// Drops the handle's link and opens it again from its URI (a reader that
// went away and came back). The caller holds r->conn.lock. QM_OK or the
// open's error code; on failure the handle has no link and every call
// reports QM_E_GONE until a reopen succeeds.
int ReopenLocked(qm_reader* r);

// qm_get_version at `address` as major << 8 | minor into *version, with
// what only the record knows: the address the answer came from and the
// device the last open reached (the watch's READER_ONLINE). The device is
// stored whatever the query gives.
int IdentifyReader(qm_reader* r, int32_t address, int* version, int32_t* answered, std::string* device);

// The error code for what the record's last exchange ran into.
int CodeOf(const Outcome& outcome);

}  // namespace qm900
