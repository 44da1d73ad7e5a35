// The handles' internal interface: a reader (one connection record with its
// model's operations) opened from a URI, and what the layers above build on:
// the 42 exports keep their module-wide default readers here too, and the
// watch engine runs on a reader through this header, never through the
// public qm_ functions.
//
// Running a round from another thread: take `conn.lock`, then call the
// model's operations (r.ops) on `conn`; or call the functions below that say
// they take the lock. Never hold the lock across a user callback.
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "handles/Model.h"
#include "handles/Uri.h"
#include "protocol/Connection.h"
#include "qm900_reader.h"

namespace qm900 {

// Work with a thread of its own that runs on a handle: the watch engine,
// which lives above the handles. The handle owns it and knows it only as
// this: qm_close ends it before the handle goes.
class Attachment {
 public:
  explicit Attachment(qm_reader* r) : reader_(r) {}
  virtual ~Attachment() = default;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  qm_reader* reader() const { return reader_; }
  // qm_close on any other thread: ends the work as its own stop does and
  // waits for its thread.
  virtual void End() = 0;
  // qm_close from inside the work's own callback: its thread cannot wait for
  // itself, so it closes the handle as it ends.
  virtual void CloseWhenEnded() = 0;

  // The attachment whose thread is calling, or null: how a call from inside
  // a callback is told from one on another thread.
  static Attachment* OfThisThread();

 protected:
  // The attachment's thread names itself while it runs (null at its end).
  static void SetThisThread(Attachment* a);

 private:
  qm_reader* const reader_;
};

}  // namespace qm900

struct qm_reader {
  explicit qm_reader(int32_t mode = qm900::kModeClosed) : conn(mode), ops(&qm900::OpsOf(mode)) {}
  qm_reader(const qm_reader&) = delete;
  qm_reader& operator=(const qm_reader&) = delete;

  qm900::Connection conn;      // model, link, threshold, lock, trace, outcome
  const qm900::ModelOps* ops;  // the model's operations, taken with the model
  qm900::ReaderUri target;     // what qm_open was given (rate followed), to reopen from
  // Canonical, as qm_uri returns it: a fixed buffer, so the pointer handed
  // out stays valid for the handle's life when the rate changes.
  char uri[QM_URI_MAX] = {};
  void SetUri(const std::string& text) { std::snprintf(uri, sizeof uri, "%s", text.c_str()); }
  // What runs on the handle (the watch). attachment_lock guards attaching
  // and ending it; it is never held on the attachment's own thread.
  std::mutex attachment_lock;
  std::unique_ptr<qm900::Attachment> attachment;
};

namespace qm900 {

// How an open judges what it finds.
enum class OpenRules {
  // qm_open: the HID reader named, or the first that opens, must answer the
  // threshold query.
  kHandle,
  // The 42: the first HID device with the reader's IDs, as the reader's own
  // software finds it, even when its I/O does not open; a threshold query
  // that fails leaves the threshold -1 and the open good.
  kFlat,
};

// Opens `target` into `r`: drops any link first, then takes the target's
// model and operations, the link, the trace URI, the device and, on the HID
// reader, the threshold read at open. QM_OK or the open's error code; `r`
// keeps no link on failure, and its threshold is then as it was.
int OpenReader(qm_reader& r, const ReaderUri& target, OpenRules rules = OpenRules::kHandle);

// Drops the link; the reader keeps its model, threshold and trace.
void CloseLink(qm_reader& r);

// Drops the handle's link and opens it again from its URI (a reader that
// went away and came back). The caller holds r->conn.lock. QM_OK or the
// open's error code; on failure the handle has no link and every call
// reports QM_E_GONE until a reopen succeeds.
int ReopenLocked(qm_reader* r);

// qm_get_version at `address` as major << 8 | minor into *version, with
// what only the record knows: the address the answer came from and the
// device the last open reached (the watch's READER_ONLINE). The device is
// stored whatever the query gives. Takes the lock.
int IdentifyReader(qm_reader* r, int32_t address, int* version, int32_t* answered, std::string* device);

// qm_inventory: one round, with the same checks and results. Takes the lock.
int Inventory(qm_reader* r, int32_t address, const qm_inventory_request* request, qm_tag* tags, size_t room,
              size_t* count, int* status);

// The error code for what the record's last exchange ran into.
int CodeOf(const Outcome& outcome);

}  // namespace qm900
