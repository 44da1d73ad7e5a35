// The handle API: every reader operation of the 42 exports on a reader of
// its own, with precise error codes. Each call takes the handle's lock and
// nothing module-wide, so different handles never wait for each other. Every
// operation runs from the reader's table of its model (Model.h), the same
// routines the 42 exports run; the record's outcome tells what their results
// cannot.
#include "handles/Handle.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "protocol/Unt6b.h"
#include "protocol/Untreader.h"
#include "transport/Network.h"
#include "transport/Pccomm.h"
#include "transport/PccommHid.h"

#ifndef QM900_VERSION
// Fallback for a build that does not set the version itself; qm_version returns this literal, so
// callers get static storage that they must not free.
#define QM900_VERSION "0.0.0"
#endif

namespace qm900 {

// Turns the record of a failed exchange into one code, the most basic cause first: a transport
// fault hides a module error, and a module error hides the status byte. With no fault,
// module_error -1 and status 0x05 the result is QM_E_STATUS(0x05). No path yields QM_OK, so
// callers must have settled beforehand that the operation failed.
int CodeOf(const Outcome& o) {
  switch (o.fault) {
    case Fault::kArgument:
      return QM_E_ARG;
    // A handle can outlive its link: when the reopen in qm_change_baud fails, the handle stays
    // valid but holds no port. Having no link and losing it in mid-exchange get the same code.
    case Fault::kNotOpen:
      return QM_E_GONE;
    case Fault::kTimeout:
      return QM_E_TIMEOUT;
    case Fault::kGone:
      return QM_E_GONE;
    case Fault::kChecksum:
      return QM_E_CHECKSUM;
    case Fault::kMalformed:
      return QM_E_MALFORMED;
    case Fault::kBelowThreshold:
      return QM_E_BELOW_THRESHOLD;
    case Fault::kNone:
      break;
  }
  // Zero is a module error code like the others; a negative value means the module reported none.
  // Testing for non-zero instead would lose code 0 and take -1 for an error.
  if (o.module_error >= 0) return QM_E_MODULE(o.module_error);
  if (o.status != 0) return QM_E_STATUS(o.status);
  // The exchange went through and the reader said yes, yet the routine
  // could not use the answer: it was too short for what it reads.
  return QM_E_MALFORMED;
}

namespace {

// One pointer per thread, null until SetThisThread is called there. qm_close compares it with the
// handle it is given to notice that it runs inside that handle's own callback.
thread_local Attachment* g_this_thread = nullptr;

// Maps the platform's reason for a failed serial open. kSetup, and a value the switch does not
// list, leave it and become the general QM_E_OPEN.
int FromSerialError(platform::SerialOpenError e) {
  switch (e) {
    case platform::SerialOpenError::kNone:
      return QM_OK;
    case platform::SerialOpenError::kNoDevice:
      return QM_E_NO_DEVICE;
    case platform::SerialOpenError::kPermission:
      return QM_E_PERMISSION;
    case platform::SerialOpenError::kBusy:
      return QM_E_BUSY;
    case platform::SerialOpenError::kUntrusted:
      return QM_E_UNTRUSTED;
    case platform::SerialOpenError::kSetup:
      break;
  }
  return QM_E_OPEN;
}

// Maps the reason for a failed HID open. A device that is present but is not a reader counts as no
// device, because to the caller there is nothing usable at that path.
int FromHidError(HidOpenError e) {
  switch (e) {
    case HidOpenError::kNone:
      return QM_OK;
    case HidOpenError::kNoDevice:
    case HidOpenError::kNotReader:
      return QM_E_NO_DEVICE;
    case HidOpenError::kPermission:
      return QM_E_PERMISSION;
    case HidOpenError::kOpen:
      break;
  }
  return QM_E_OPEN;
}

// A network open's failure as the handles report it: nothing there is no
// device; a Telnet server that will not be a COM port, or does not take the
// rate, cannot be set up; a server that hangs up during the set-up has the
// port held by another client.
int FromNetError(NetOpenError e) {
  switch (e) {
    case NetOpenError::kNone:
      return QM_OK;
    case NetOpenError::kNoHost:
    case NetOpenError::kRefused:
    case NetOpenError::kUnreachable:
      return QM_E_NO_DEVICE;
    case NetOpenError::kTimeout:
      return QM_E_TIMEOUT;
    case NetOpenError::kClosed:
      return QM_E_BUSY;
    case NetOpenError::kNotComPort:
    case NetOpenError::kRate:
      break;
  }
  return QM_E_OPEN;
}

// Opens a reader behind a network address. The trace URI and device name are written after the
// open succeeded, so a failed attempt does not touch them.
int OpenNetwork(Connection& c, const ReaderUri& target) {
  NetTarget net = target.net;
  // The rate that counts is target.baud, which qm_change_baud rewrites before it reopens. Copying
  // it over keeps net from carrying an older rate into NetOpen and into the device name below.
  net.baud = target.baud;
  NetOpenError e = NetOpenError::kNone;
  c.port = NetOpen(net, kNetOpenMs, &e);
  if (!c.port) return FromNetError(e);
  c.trace.uri = CanonicalUri(target);
  c.device = CanonicalNetUri(net);
  return QM_OK;
}

// Opens a reader by COM number or device path; network targets branch off first, since they share
// the serial protocol but not the way to open the port.
int OpenSerial(Connection& c, const ReaderUri& target) {
  if (target.network()) return OpenNetwork(c, target);
  platform::SerialOpenError e = platform::SerialOpenError::kNone;
  const platform::SerialTarget where = target.kind == ReaderUri::kCom
                                           ? platform::SerialTarget::Com(target.com)
                                           : platform::SerialTarget::Path(target.path);
  c.port = ComOpen(where, target.baud, &e);
  // A missing port with kNone as its reason must not reach FromSerialError, which would turn it
  // into QM_OK and let qm_open hand out a handle without a port.
  if (!c.port) return e == platform::SerialOpenError::kNone ? QM_E_OPEN : FromSerialError(e);
  c.trace.uri = CanonicalUri(target);
  if (target.kind == ReaderUri::kSerialPath) {
    c.device = target.path;
  } else {
#ifdef _WIN32
    c.device = platform::SerialDeviceName(target.com);
#else
    // What the COM rule follows now (the link was checked by the open).
    c.device = platform::SerialPortPath(target.com);
#endif
  }
  return QM_OK;
}

// Opens a HID reader under one of two rules. kFlat searches by vendor and product ID, ignores the
// target's path and tolerates a reader whose threshold query fails. The other way opens the path
// the target names and insists on an answer to that query.
int OpenHid(Connection& c, const ReaderUri& target, OpenRules rules) {
  if (rules == OpenRules::kFlat) {
    c.hid = HidOpen(kHidVendorId, kHidProductId);
    if (!c.hid) return QM_E_NO_DEVICE;
    c.device = HidPublicPath(c.hid->path);
    c.trace.uri = CanonicalUri(ReaderUri{ReaderUri::kHidPath, 0, c.device, 0, {}});
    // The result is stored as it comes, even a negative one from a failed query, and the open
    // still succeeds. The rules below treat the same result as a failed open.
    c.threshold = reader::HidQueryThreshold(c);
    return QM_OK;
  }
  HidOpenError e = HidOpenError::kNone;
  // Only a kHidPath target carries a path; for another kind the empty string tells HidOpenPath
  // that none was named.
  c.hid = HidOpenPath(target.kind == ReaderUri::kHidPath ? target.path : std::string(), &e);
  if (!c.hid) return FromHidError(e);
  // Set ahead of the threshold query, so the connection already carries its URI when the first
  // exchange runs.
  c.trace.uri = CanonicalUri(target);
  // A HID device that does not answer the threshold query is no reader we
  // can work with: the open fails with what the query ran into.
  const int32_t threshold = reader::HidQueryThreshold(c);
  if (threshold < 0) {
    // The query has just left its result in c.outcome, and CodeOf reads the cause from there. The
    // device is then released, so that a failed open leaves no half-working link in the
    // connection.
    const int code = CodeOf(c.outcome);
    c.hid.reset();
    return code;
  }
  c.threshold = threshold;
  c.device = HidPublicPath(c.hid->path);
  return QM_OK;
}

}  // namespace

Attachment* Attachment::OfThisThread() { return g_this_thread; }
// Stores a bare pointer for the calling thread without taking ownership. It has to be cleared with
// null before the attachment goes away, or qm_close on this thread would follow a dangling
// pointer.
void Attachment::SetThisThread(Attachment* a) { g_this_thread = a; }

// Opens, or opens again, the link that target describes, and picks the protocol table that goes
// with it. It takes no lock: the caller either holds conn.lock, as qm_change_baud does, or owns a
// handle nobody else has seen yet, as in qm_open. On failure the model and table stay set while
// the link is empty.
int OpenReader(qm_reader& r, const ReaderUri& target, OpenRules rules) {
  // The old link has to go first. Assigning the new port over the old one would run the open while
  // the old port is still held, and a port opened for exclusive use would then refuse its own
  // handle.
  CloseLink(r);
  const bool serial =
      target.kind == ReaderUri::kCom || target.kind == ReaderUri::kSerialPath || target.network();
  // Network readers count as serial ones: the bytes take another route, but the operations come
  // from the same table.
  const int32_t mode = serial ? kModeSerial : kModeHid;
  r.conn.SetModel(mode);
  r.ops = &OpsOf(mode);
  return serial ? OpenSerial(r.conn, target) : OpenHid(r.conn, target, rules);
}

// Drops whichever link is open. Resetting an empty pointer does nothing, so this also works on a
// fresh handle or after a failed open.
void CloseLink(qm_reader& r) {
  r.conn.port.reset();
  r.conn.hid.reset();
}

// For use inside a handle call, with conn.lock already held. It reads r->target, so a changed
// setting such as the rate must be stored there first.
int ReopenLocked(qm_reader* r) { return OpenReader(*r, r->target); }

}  // namespace qm900

namespace {

using qm900::Connection;
using qm900::ModelOps;

// Every handle call: argument check on the handle, its lock, no exception
// out of the C interface.
template <typename F>
int Call(qm_reader* r, F&& body) noexcept {
  // Tested before the lock, because the mutex lies inside the handle.
  if (r == nullptr) return QM_E_ARG;
  try {
    // Held for the whole body, exchange with the reader included, so two threads on one handle
    // take turns. The mutex is not recursive: a body that called another function built on Call
    // for the same handle would block on itself.
    std::lock_guard<std::mutex> lock(r->conn.lock);
    return body(r->conn);
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  } catch (...) {
    // Stands for whatever else a body throws; an exception must not cross the C boundary.
    return QM_E_MALFORMED;
  }
}

// The value is tested as an int, before it is narrowed: 256 or -1 is refused here instead of being
// cut to 0 or 255 later.
bool Byte(int v) { return v >= 0 && v <= 0xFF; }
bool Word(int v) { return v >= 0 && v <= 0xFFFF; }

// The address a call names, checked against its model's field; -1 when it
// does not fit.
int32_t Address(const ModelOps& ops, int32_t address) {
  // The default marker is compared before the range check, so it works even where its value lies
  // outside the model's field. With field_max 255, address 255 passes and 256 gives -1, which Op
  // turns into QM_E_ARG.
  if (address == QM_ADDRESS_DEFAULT) return ops.default_address;
  return address >= 0 && address <= ops.field_max ? address : -1;
}

// A result: QM_OK when the routine succeeded and the reader said yes, else
// the code for what the exchange ran into.
int Done(const Connection& c, bool ok) {
  // The routine's own success is not enough: the reader may have answered in good form and still
  // refused, which shows in the status. If ok is false but the record shows no cause, CodeOf falls
  // through to QM_E_MALFORMED.
  if (ok && c.outcome.status == 0 && c.outcome.fault == qm900::Fault::kNone) return QM_OK;
  return qm900::CodeOf(c.outcome);
}

// An answer's n bytes for the caller: *length says how many there are, and
// none is copied when they do not fit `room`.
int CopyOut(const uint8_t* from, int32_t n, uint8_t* out, size_t room, size_t* length) {
  *length = static_cast<size_t>(n);
  // The length is already stored at this point, so the caller learns what to allocate. An answer
  // of 12 bytes for a room of 8 sets *length to 12, copies nothing and returns QM_E_TOO_SMALL.
  if (static_cast<size_t>(n) > room) return QM_E_TOO_SMALL;
  // With a room of 0 the output may be NULL, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (n > 0) std::memcpy(out, from, static_cast<size_t>(n));
  return QM_OK;
}

// One text per byte value, built on first use and kept for the process
// (qm_strerror's texts of status bytes and module error codes).
struct ByteTexts {
  explicit ByteTexts(const char* format) {
    // The format must consume exactly one int, the byte value.
    for (int b = 0; b < 256; ++b) std::snprintf(text[b], sizeof text[b], format, b);
  }
  // The longer of the two texts in use takes 42 characters and a terminator, so 56 leaves some
  // space; snprintf would cut a longer one rather than overrun the row.
  char text[256][56];
};

// An EPC argument: at most QM_EPC_MAX bytes, NULL only when empty.
bool EpcOk(const uint8_t* epc, size_t epc_len) {
  return epc_len <= QM_EPC_MAX && (epc != nullptr || epc_len == 0);
}

// The HID routines write the tag's EPC back into their buffer; the handle
// API's EPC is the caller's and read-only, so they get a copy.
struct EpcCopy {
  // The length is not checked here, and the buffer is fixed at QM_EPC_MAX. The exported functions
  // therefore run EpcOk first; a new caller has to do the same.
  EpcCopy(const uint8_t* epc, size_t n) : length(static_cast<int32_t>(n)) {
    if (n > 0) std::memcpy(bytes, epc, n);
  }
  // Zeroed before the constructor body copies the EPC in, so the bytes behind a short EPC are
  // defined.
  uint8_t bytes[QM_EPC_MAX] = {};
  int32_t length;
};

// Every reader operation: the model's operation from the handle's table
// (QM_E_NOT_SUPPORTED when its model has none), the address, then the body
// with the operation, the record and the address.
template <typename Fn, typename F>
int Op(qm_reader* r, int32_t address, Fn ModelOps::*slot, F&& body) noexcept {
  // The common path of the operations: Call supplies the lock and the exception barrier, the slot
  // selects the routine from the handle's table, and the body receives both with a resolved
  // address.
  return Call(r, [&](Connection& c) -> int {
    const Fn fn = r->ops->*slot;
    // Support is tested before the address, so a call with a bad address on a model without the
    // operation reports QM_E_NOT_SUPPORTED.
    if (fn == nullptr) return QM_E_NOT_SUPPORTED;
    const int32_t a = Address(*r->ops, address);
    if (a < 0) return QM_E_ARG;
    return body(fn, c, a);
  });
}

// An operation the reader confirms with 1.
template <typename Fn, typename... A>
int Confirmed(qm_reader* r, int32_t address, Fn ModelOps::*slot, A... args) noexcept {
  // Whatever the routine returns other than 1 counts as failure, and Done finds the reason in the
  // record. Pointer arguments are passed on as pointers, so the caller's buffers must stay valid
  // until the call returns.
  return Op(r, address, slot,
            [&](Fn fn, Connection& c, int32_t a) { return Done(c, fn(c, a, args...) == 1); });
}

// A query answered by one value that is never negative.
template <typename Fn>
int Query(qm_reader* r, int32_t address, Fn ModelOps::*slot, int* out) noexcept {
  if (out == nullptr) return QM_E_ARG;
  return Op(r, address, slot, [&](Fn fn, Connection& c, int32_t a) -> int {
    const int32_t v = fn(c, a);
    // A negative value is the routine's failure mark, while 0 is a valid answer. The output is
    // written after this test, so it keeps its old content on failure.
    const int code = Done(c, v >= 0);
    if (code == QM_OK) *out = v;
    return code;
  });
}

// A setting of one of the model's fields (reader ID, power), which the
// reader confirms with 1.
template <typename Fn>
int FieldSetting(qm_reader* r, int32_t address, Fn ModelOps::*slot, int value) noexcept {
  return Op(r, address, slot, [&](Fn fn, Connection& c, int32_t a) -> int {
    // The limit belongs to the model, so it can be checked only here, once the handle is locked
    // and its table is known. The check still comes before the exchange, and nothing is sent for a
    // bad value.
    if (value < 0 || value > r->ops->field_max) return QM_E_ARG;
    return Done(c, fn(c, a, value) == 1);
  });
}

// An operation on the tag with this EPC, which the reader confirms with 1.
template <typename Fn, typename... A>
int TagOp(qm_reader* r, int32_t address, Fn ModelOps::*slot, const uint8_t* epc, size_t epc_len,
          A... args) noexcept {
  return Op(r, address, slot, [&](Fn fn, Connection& c, int32_t a) -> int {
    // Made anew on the stack for each call. What the routine writes back into it is dropped with
    // it, and the caller's EPC stays as it was.
    EpcCopy e(epc, epc_len);
    return Done(c, fn(c, a, e.length, e.bytes, args...) == 1);
  });
}

}  // namespace

// Asks for the version and also reports who answered and through which device. The device name is
// copied under the lock, because a reopen rewrites it, and before the exchange, so it is filled
// even when the reader then fails to answer.
int qm900::IdentifyReader(qm_reader* r, int32_t address, int* version, int32_t* answered,
                          std::string* device) {
  return Op(r, address, &ModelOps::get_version, [&](auto get, Connection& c, int32_t a) -> int {
    *device = c.device;
    const int32_t v = get(c, a);
    const int code = Done(c, v >= 0);
    if (code == QM_OK) {
      *version = v;
      *answered = c.outcome.address;
    }
    return code;
  });
}

int qm900::Inventory(qm_reader* r, int32_t address, const qm_inventory_request* request, qm_tag* tags,
                     size_t room, size_t* count, int* status) {
  if (count == nullptr || (tags == nullptr && room > 0)) return QM_E_ARG;
  // The request used when the caller passes NULL: flag 1 and both other bytes 0.
  const qm_inventory_request plain{1, 0, 0};
  const qm_inventory_request& req = request != nullptr ? *request : plain;
  if (!Byte(req.flag) || !Byte(req.b1) || !Byte(req.b2)) return QM_E_ARG;
  // The round's return value is already the API's code and goes back unchanged, without passing
  // through Done; the round also fills tags, count and status itself.
  return Op(r, address, &ModelOps::inventory_tags, [&](auto round, Connection& c, int32_t a) {
    return round(c, a, req, tags, room, count, status);
  });
}

extern "C" {

QM_API const char* QM_CALL qm_strerror(int code) {
  // The two coded ranges are tested before the fixed codes, because they carry a byte that belongs
  // in the text: a code whose QM_STATUS_OF is 0x15 ends in "status 0x15".
  if (QM_IS_STATUS(code)) {
    // A local static is built by the first caller that needs it, and the language makes other
    // threads wait until it is complete. The pointers returned into it stay valid and need no
    // freeing.
    static const ByteTexts texts("the reader refused with status 0x%02X");
    return texts.text[QM_STATUS_OF(code)];
  }
  if (QM_IS_MODULE(code)) {
    static const ByteTexts texts("the RF module refused with error code 0x%02X");
    return texts.text[QM_MODULE_OF(code)];
  }
  switch (code) {
    case QM_OK:
      return "success";
    case QM_E_ARG:
      return "an argument is NULL or outside its field";
    case QM_E_URI:
      return "the URI is malformed or names no known scheme or option";
    case QM_E_NO_DEVICE:
      return "no such port or device (on the network: nothing listens there)";
    case QM_E_PERMISSION:
      return "the device is present but this user may not open it";
    case QM_E_BUSY:
      return "the device is held by another program";
    case QM_E_OPEN:
      return "the device could not be set up (rate refused, not a terminal, or a Telnet server without RFC "
             "2217)";
    case QM_E_UNTRUSTED:
      return "~/.qm900, its hid folder or the COM link is not private to this user";
    case QM_E_TIMEOUT:
      return "no answer from the reader within the time-out";
    case QM_E_CHECKSUM:
      return "the answer failed its checksum";
    case QM_E_MALFORMED:
      return "the answer was too short, no module frame, or answered another command";
    case QM_E_NOT_SUPPORTED:
      return "not available on this reader model";
    case QM_E_GONE:
      return "the device went away";
    case QM_E_BELOW_THRESHOLD:
      return "the tag's level lies below the inventory threshold";
    case QM_E_NO_MEMORY:
      return "out of memory";
    case QM_E_STATE:
      return "not possible in this state";
    case QM_E_TOO_SMALL:
      return "the answer holds more than the output's room";
    default:
      return "unknown error code";
  }
}

QM_API const char* QM_CALL qm_version(void) { return QM900_VERSION; }

// Parses, allocates, opens, and stores the handle in *out as the last step, so on failure the
// caller finds NULL there. The caller ends a handle with qm_close.
QM_API int QM_CALL qm_open(const char* uri, qm_reader** out) {
  if (out == nullptr) return QM_E_ARG;
  *out = nullptr;
  try {
    qm900::ReaderUri target;
    const int parsed = qm900::ParseReaderUri(uri, &target);
    // The parser's codes are the API's own and go back unchanged; qm_uri_reason gives the wording
    // for the same URI.
    if (parsed != QM_OK) return parsed;
    // The nothrow form covers just the handle itself; copying strings into it can still throw,
    // which the handlers below turn into codes.
    auto* r = new (std::nothrow) qm_reader;
    if (r == nullptr) return QM_E_NO_MEMORY;
    r->target = target;
    r->SetUri(qm900::CanonicalUri(target));
    // No lock is taken, since no other thread can know this handle yet.
    const int opened = qm900::OpenReader(*r, target);
    if (opened != QM_OK) {
      delete r;
      return opened;
    }
    *out = r;
    return QM_OK;
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  } catch (...) {
    return QM_E_OPEN;
  }
}

// Runs the same parse as qm_open but opens nothing: QM_OK says the URI is well formed, not that a
// reader is there.
QM_API int QM_CALL qm_check_uri(const char* uri) {
  try {
    qm900::ReaderUri parsed;
    return qm900::ParseReaderUri(uri, &parsed);
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  }
}

QM_API const char* QM_CALL qm_uri_reason(const char* uri) {
  try {
    qm900::ReaderUri parsed;
    // Starts as an empty text, so the function returns a usable pointer even when the parser sets
    // no reason. The parser's return code is ignored here.
    const char* why = "";
    qm900::ParseReaderUri(uri, &parsed, &why);
    return why;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

// Ends what runs on the handle, then frees it. NULL is accepted and does nothing.
QM_API void QM_CALL qm_close(qm_reader* reader) {
  if (reader == nullptr) return;
  // From inside the callback of what runs on the handle: closed when it ends.
  qm900::Attachment* const here = qm900::Attachment::OfThisThread();
  // Deleting now would free the handle beneath the operation that is calling us, so the close is
  // left to the attachment. For a different handle the normal path below applies, even inside a
  // callback.
  if (here != nullptr && here->reader() == reader) {
    here->CloseWhenEnded();
    return;
  }
  {
    // The attachment is ended before the handle it works on is freed. The inner scope matters too:
    // the mutex is part of the handle and must be unlocked again before the delete destroys it.
    std::lock_guard<std::mutex> lock(reader->attachment_lock);
    if (reader->attachment) {
      reader->attachment->End();
      reader->attachment.reset();
    }
  }
  // Does not take conn.lock, so the caller must make sure no other thread is still in a call on
  // this handle or starts one.
  delete reader;
}

QM_API int QM_CALL qm_model(const qm_reader* reader) {
  if (reader == nullptr) return QM_E_ARG;
  // The model is fixed at open: no lock needed to read it.
  return reader->ops->model;
}

// Gives the text SetUri stored last, which changes when qm_change_baud succeeds in switching the
// reader. A NULL handle gives an empty text rather than a null pointer.
QM_API const char* QM_CALL qm_uri(const qm_reader* reader) { return reader == nullptr ? "" : reader->uri; }

// Function and user pointer change together under the lock, so no exchange can pair the new
// function with the old pointer. Passing NULL for fn switches tracing off and forgets the user
// pointer as well.
QM_API int QM_CALL qm_set_trace(qm_reader* r, qm_trace_fn fn, void* user) {
  return Call(r, [&](Connection& c) -> int {
    c.trace.fn = fn;
    c.trace.user = fn != nullptr ? user : nullptr;
    return QM_OK;
  });
}

// ---- Reader parameters -----------------------------------------------------

QM_API int QM_CALL qm_get_version(qm_reader* r, int32_t address, int* major, int* minor) {
  if (major == nullptr || minor == nullptr) return QM_E_ARG;
  int version = 0;
  int32_t answered = 0;
  std::string device;
  // The address and device name are required by the shared routine and dropped here.
  const int code = qm900::IdentifyReader(r, address, &version, &answered, &device);
  // The version comes packed in one number, major above the low byte: 0x0207 gives major 2 and
  // minor 7. Both outputs stay untouched on failure.
  if (code == QM_OK) {
    *major = version >> 8;
    *minor = version & 0xFF;
  }
  return code;
}

QM_API int QM_CALL qm_get_reader_id(qm_reader* r, int32_t address, int* id) {
  return Query(r, address, &ModelOps::get_reader_id, id);
}

QM_API int QM_CALL qm_set_reader_id(qm_reader* r, int32_t address, int id) {
  // The handle keeps no note of the new ID; later calls use the address they are given or the
  // model's default.
  return FieldSetting(r, address, &ModelOps::set_reader_id, id);
}

QM_API int QM_CALL qm_get_power(qm_reader* r, int32_t address, int* power) {
  return Query(r, address, &ModelOps::get_power, power);
}

QM_API int QM_CALL qm_set_power(qm_reader* r, int32_t address, int power) {
  // The bound applied is the model's field_max, the same one as for addresses, not a table of
  // permitted power levels. A level within the field that the reader refuses comes back as its
  // status.
  return FieldSetting(r, address, &ModelOps::set_power, power);
}

QM_API int QM_CALL qm_change_baud(qm_reader* r, int32_t address, int baud) {
  return Op(r, address, &ModelOps::change_baud, [&](auto change, Connection& c, int32_t a) -> int {
    // Checked before the exchange, because the handle must be able to follow the reader to the new
    // rate afterwards.
    if (!qm900::KnownBaud(baud)) return QM_E_ARG;
    // Behind a raw TCP port the device server's rate is fixed: a reader
    // switched to another would be cut off until someone resets the server.
    if (r->target.kind == qm900::ReaderUri::kTcp) return QM_E_NOT_SUPPORTED;
    // Until the reader confirms, nothing in the handle changes: on failure the target, the URI and
    // the open link all keep the old rate.
    const int code = Done(c, change(c, a, baud) == 1);
    if (code != QM_OK) return code;
    // The reader now talks at the new rate; the handle's port follows.
    r->target.baud = baud;
    // The URI is refreshed before the reopen, so it names the reader's new rate even if the reopen
    // fails. In that case the reopen's code is returned and the handle is left without a link.
    r->SetUri(qm900::CanonicalUri(r->target));
    return qm900::ReopenLocked(r);
  });
}

QM_API int QM_CALL qm_get_work_mode(qm_reader* r, int32_t address, uint8_t record[6]) {
  if (record == nullptr) return QM_E_ARG;
  return Op(r, address, &ModelOps::get_work_mode, [&](auto get, Connection& c, int32_t a) -> int {
    // The answer lands in a local buffer first, so a failed or partial exchange leaves the
    // caller's six bytes alone.
    uint8_t tmp[6];
    const int code = Done(c, get(c, a, tmp) == 1);
    if (code == QM_OK) std::memcpy(record, tmp, sizeof tmp);
    return code;
  });
}

QM_API int QM_CALL qm_set_work_mode(qm_reader* r, int32_t address, const uint8_t record[6]) {
  if (record == nullptr) return QM_E_ARG;
  // The record goes to the routine as the caller's own pointer and is not copied here.
  return Confirmed(r, address, &ModelOps::set_work_mode, record);
}

QM_API int QM_CALL qm_get_serial_number(qm_reader* r, int32_t address, uint8_t* out, size_t room,
                                        size_t* length) {
  // NULL with a room of 0 is allowed and serves to ask for the length; the reader is queried all
  // the same.
  if (length == nullptr || (out == nullptr && room > 0)) return QM_E_ARG;
  return Op(r, address, &ModelOps::get_serial_number, [&](auto get, Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    const int32_t n = get(c, a, tmp);
    const int code = Done(c, n >= 0);
    // CopyOut casts n to an unsigned size, so it must not see a negative count; the code from Done
    // has ruled that out by now.
    return code != QM_OK ? code : CopyOut(tmp, n, out, room, length);
  });
}

QM_API int QM_CALL qm_get_reader_no(qm_reader* r, int32_t address, uint8_t* number) {
  if (number == nullptr) return QM_E_ARG;
  return Op(r, address, &ModelOps::get_reader_no, [&](auto get, Connection& c, int32_t a) -> int {
    uint8_t v = 0;
    // This routine signals success by a value that is not negative, not by exactly 1; the number
    // itself arrives in v.
    const int code = Done(c, get(c, a, &v) >= 0);
    if (code == QM_OK) *number = v;
    return code;
  });
}

QM_API int QM_CALL qm_get_threshold(qm_reader* r, int32_t address, int* threshold) {
  return Query(r, address, &ModelOps::get_threshold, threshold);
}

QM_API int QM_CALL qm_set_threshold(qm_reader* r, int32_t address, int threshold) {
  // The limit is two bytes, 0 to 0xFFFF, whatever the model, so it can be checked before the
  // handle is locked.
  if (!Word(threshold)) return QM_E_ARG;
  return Confirmed(r, address, &ModelOps::set_threshold, threshold);
}

QM_API int QM_CALL qm_buzzer(qm_reader* r, int32_t address, int v1, int v2, int v3) {
  // Each value has to fit one byte; a larger one is refused before the exchange rather than
  // truncated.
  if (!Byte(v1) || !Byte(v2) || !Byte(v3)) return QM_E_ARG;
  return Confirmed(r, address, &ModelOps::buzzer, v1, v2, v3);
}

QM_API int QM_CALL qm_led(qm_reader* r, int32_t address, int v1, int v2, int v3, int v4, int v5) {
  if (!Byte(v1) || !Byte(v2) || !Byte(v3) || !Byte(v4) || !Byte(v5)) return QM_E_ARG;
  return Confirmed(r, address, &ModelOps::led, v1, v2, v3, v4, v5);
}

// ---- Gen2 ----------------------------------------------------------------------

QM_API int QM_CALL qm_inventory(qm_reader* r, int32_t address, const qm_inventory_request* request,
                                qm_tag* tags, size_t room, size_t* count, int* status) {
  return qm900::Inventory(r, address, request, tags, room, count, status);
}

QM_API int QM_CALL qm_read(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int bank,
                           unsigned start_word, unsigned word_count, uint32_t password, uint8_t* data,
                           size_t room, size_t* length) {
  if (!EpcOk(epc, epc_len) || length == nullptr || (data == nullptr && room > 0)) return QM_E_ARG;
  // Gen2 tags have four memory banks, 0 to 3. Start and count are in words and must fit one byte,
  // which makes the narrowing casts below lossless.
  if (bank < 0 || bank > 3 || start_word > 0xFF || word_count > 0xFF) return QM_E_ARG;
  return Op(r, address, &ModelOps::read_words, [&](auto read, Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    int32_t n = 0;
    EpcCopy e(epc, epc_len);
    // The password keeps its 32 bits in the cast and merely changes sign: 0xFFFFFFFF travels as
    // -1.
    const int32_t v = read(c, a, e.length, e.bytes, bank, static_cast<uint8_t>(start_word),
                           static_cast<uint8_t>(word_count), static_cast<int32_t>(password), &n, tmp);
    // Here 0 is a failure too, unlike in the queries, where it is a valid value.
    const int code = Done(c, v > 0);
    return code != QM_OK ? code : CopyOut(tmp, n, data, room, length);
  });
}

QM_API int QM_CALL qm_write(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int bank,
                            unsigned start_word, uint32_t password, const uint8_t* data, size_t length) {
  // A Gen2 word is two bytes, so an odd length cannot be written: 4 bytes pass, 5 are refused.
  if (!EpcOk(epc, epc_len) || (data == nullptr && length > 0) || length % 2 != 0) return QM_E_ARG;
  if (bank < 0 || bank > 3 || start_word > 0xFF || length > QM_DATA_MAX) return QM_E_ARG;
  // The length is handed over in bytes, not words. Only the EPC is copied; the data is read from
  // the caller's buffer during the call.
  return TagOp(r, address, &ModelOps::write_words, epc, epc_len, static_cast<int32_t>(bank),
               static_cast<uint8_t>(start_word), static_cast<int32_t>(password), static_cast<int32_t>(length),
               data);
}

QM_API int QM_CALL qm_write_epc(qm_reader* r, int32_t address, const uint8_t* new_epc, size_t new_epc_len,
                                uint32_t password) {
  // EPC memory is written in whole words as well: 12 bytes pass, 11 do not.
  if (!EpcOk(new_epc, new_epc_len) || new_epc_len % 2 != 0) return QM_E_ARG;
  // The new EPC takes the place in which the other tag operations name their target, so this call
  // has no argument that selects a tag.
  return TagOp(r, address, &ModelOps::write_epc, new_epc, new_epc_len, static_cast<int32_t>(password));
}

QM_API int QM_CALL qm_erase(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int bank,
                            unsigned start_word, unsigned word_count, uint32_t password) {
  // A count of 0 passes this check and is left to the routine or the reader to judge.
  if (!EpcOk(epc, epc_len) || bank < 0 || bank > 3 || start_word > 0xFF || word_count > 0xFF) {
    return QM_E_ARG;
  }
  return TagOp(r, address, &ModelOps::erase_words, epc, epc_len, static_cast<int32_t>(bank),
               static_cast<uint8_t>(start_word), static_cast<uint8_t>(word_count),
               static_cast<int32_t>(password));
}

QM_API int QM_CALL qm_kill(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                           uint32_t kill_password) {
  if (!EpcOk(epc, epc_len)) return QM_E_ARG;
  // Under the Gen2 standard a killed tag stays silent for good, so a success here cannot be
  // undone.
  return TagOp(r, address, &ModelOps::kill, epc, epc_len, static_cast<int32_t>(kill_password));
}

QM_API int QM_CALL qm_lock(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len, int target,
                           int action, uint32_t password) {
  // Five targets and four actions are admitted; their numbers go to the routine unchanged.
  if (!EpcOk(epc, epc_len) || target < 0 || target > 4 || action < 0 || action > 3) return QM_E_ARG;
  return TagOp(r, address, &ModelOps::lock, epc, epc_len, static_cast<int32_t>(target),
               static_cast<int32_t>(action), static_cast<int32_t>(password));
}

QM_API int QM_CALL qm_read_protect(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                                   uint32_t password) {
  // With a NULL EPC the length is ignored, whereas the other tag operations reject NULL with a
  // length above 0.
  if (epc != nullptr && !EpcOk(epc, epc_len)) return QM_E_ARG;
  const auto pw = static_cast<int32_t>(password);
  if (epc != nullptr) return TagOp(r, address, &ModelOps::read_protect_epc, epc, epc_len, pw);
  // No EPC: every tag in the field, where the model can. The address is
  // checked before the model here, as with an EPC.
  return Op(r, address, &ModelOps::read_protect_epc, [&](auto, Connection& c, int32_t a) -> int {
    // A second slot of the table. Op has already looked up read_protect_epc, so a model lacking
    // that one is turned away before this line is reached.
    const auto all = r->ops->read_protect_all;
    if (all == nullptr) return QM_E_NOT_SUPPORTED;
    return Done(c, all(c, a, pw) == 1);
  });
}

QM_API int QM_CALL qm_read_unprotect(qm_reader* r, int32_t address, uint32_t password) {
  return Confirmed(r, address, &ModelOps::read_unprotect, static_cast<int32_t>(password));
}

QM_API int QM_CALL qm_test_read_protect(qm_reader* r, int32_t address, int* value) {
  if (value == nullptr) return QM_E_ARG;
  return Op(r, address, &ModelOps::test_read_protect, [&](auto test, Connection& c, int32_t a) -> int {
    int32_t v = 0;
    // The 1 says that the test itself was carried out; what it found is in v.
    const int code = Done(c, test(c, a, &v) == 1);
    if (code == QM_OK) *value = v;
    return code;
  });
}

QM_API int QM_CALL qm_set_eas(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                              uint32_t password, int flag) {
  // Just 0 and 1 are accepted; another non-zero value is not taken as "on".
  if (!EpcOk(epc, epc_len) || (flag != 0 && flag != 1)) return QM_E_ARG;
  return TagOp(r, address, &ModelOps::set_eas, epc, epc_len, static_cast<int32_t>(password),
               static_cast<int32_t>(flag));
}

QM_API int QM_CALL qm_test_eas(qm_reader* r, int32_t address, uint8_t* data, size_t room, size_t* length) {
  if (length == nullptr || (data == nullptr && room > 0)) return QM_E_ARG;
  return Op(r, address, &ModelOps::test_eas, [&](auto test, Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kModuleAnswerRoom];
    int32_t n = 0;
    // The routine reports success by its return value and the size of the answer through n, so n
    // is used only after Done has agreed.
    const int code = Done(c, test(c, a, tmp, &n) == 1);
    return code != QM_OK ? code : CopyOut(tmp, n, data, room, length);
  });
}

QM_API int QM_CALL qm_lock_user(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                                uint32_t password, int block) {
  if (!EpcOk(epc, epc_len) || !Byte(block)) return QM_E_ARG;
  return TagOp(r, address, &ModelOps::lock_user, epc, epc_len, static_cast<int32_t>(password),
               static_cast<int32_t>(block));
}

// ---- ISO 18000-6B ----------------------------------------------------------------

QM_API int QM_CALL qm_6b_inventory_single(qm_reader* r, int32_t address, uint8_t uid[QM_UID_LEN]) {
  if (uid == nullptr) return QM_E_ARG;
  return Op(r, address, &ModelOps::inventory_6b_single, [&](auto single, Connection& c, int32_t a) -> int {
    // Filled first and copied on success, so the caller's UID buffer holds no part of a failed
    // answer.
    uint8_t tmp[QM_UID_LEN];
    const int code = Done(c, single(c, a, tmp) == 1);
    if (code == QM_OK) std::memcpy(uid, tmp, sizeof tmp);
    return code;
  });
}

QM_API int QM_CALL qm_6b_inventory(qm_reader* r, int32_t address, uint8_t* uids, size_t room, size_t* count) {
  // Here room counts UIDs, not bytes: the buffer must hold room * QM_UID_LEN bytes.
  if (count == nullptr || (uids == nullptr && room > 0)) return QM_E_ARG;
  return Op(r, address, &ModelOps::inventory_6b, [&](auto multi, Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    int32_t n = 0;
    const int32_t v = multi(c, a, &n, tmp);
    // Status 0 is the reader's "nothing in the field".
    if (v == 0 && c.outcome.fault == qm900::Fault::kNone && c.outcome.status == 0) {
      *count = 0;
      return QM_OK;
    }
    // Done does not fit this operation: it accepts status 0 alone, while the statuses for tags
    // found run from 0x15 to 0x18. The result is therefore judged by hand.
    if (v != 1) {
      if (c.outcome.fault != qm900::Fault::kNone) return qm900::CodeOf(c.outcome);
      // A success status with an answer too short for its count byte.
      const int s = c.outcome.status;
      // With no fault recorded, status 0x15 without a usable answer gives QM_E_MALFORMED, while
      // 0x14 is passed on as the reader's refusal.
      return s >= 0x15 && s <= 0x18 ? QM_E_MALFORMED : QM_E_STATUS(s);
    }
    *count = static_cast<size_t>(n);
    // Unlike CopyOut, this delivers what fits: with 5 tags and room for 3, *count becomes 5, three
    // UIDs are copied and the result is QM_E_TOO_SMALL.
    const size_t fill = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    if (fill > 0) std::memcpy(uids, tmp, fill * QM_UID_LEN);
    return static_cast<size_t>(n) > room ? QM_E_TOO_SMALL : QM_OK;
  });
}

QM_API int QM_CALL qm_6b_read(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN], int start,
                              int length, uint8_t* data, size_t room, size_t* got) {
  if (uid == nullptr || got == nullptr || (data == nullptr && room > 0)) return QM_E_ARG;
  // Start and length are each limited to one byte; their sum is not checked here.
  if (!Byte(start) || !Byte(length)) return QM_E_ARG;
  return Op(r, address, &ModelOps::read_6b, [&](auto read, Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    int32_t n = 0;
    const int code = Done(c, read(c, a, uid, start, length, tmp, &n) == 1);
    return code != QM_OK ? code : CopyOut(tmp, n, data, room, got);
  });
}

QM_API int QM_CALL qm_6b_write(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN], int start,
                               const uint8_t* data, size_t length) {
  if (uid == nullptr || (data == nullptr && length > 0) || !Byte(start)) return QM_E_ARG;
  // The upper limit is that of the 6B write routine. There is no even-length rule as in qm_write,
  // and a length of 0 passes.
  if (length > static_cast<size_t>(qm900::iso6b::kMaxWrite)) return QM_E_ARG;
  return Confirmed(r, address, &ModelOps::write_6b, uid, static_cast<int32_t>(start),
                   static_cast<int32_t>(length), data);
}

QM_API int QM_CALL qm_6b_test_lock(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                                   int byte_address, int* locked) {
  if (uid == nullptr || locked == nullptr || !Byte(byte_address)) return QM_E_ARG;
  return Op(r, address, &ModelOps::test_lock_6b, [&](auto test, Connection& c, int32_t a) -> int {
    int32_t v = 0;
    // QM_OK means the question was answered; whether the byte is locked is in *locked, which is
    // written in that case alone.
    const int code = Done(c, test(c, a, uid, byte_address, &v) == 1);
    if (code == QM_OK) *locked = v;
    return code;
  });
}

QM_API int QM_CALL qm_6b_lock(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                              int byte_address) {
  if (uid == nullptr || !Byte(byte_address)) return QM_E_ARG;
  // Locks the one byte named by byte_address; a range takes one call per byte.
  return Confirmed(r, address, &ModelOps::lock_6b, uid, static_cast<int32_t>(byte_address));
}

}  // extern "C"
