// The handle API: every reader operation of the 42 exports on a connection
// record of its own, with precise error codes. Each call takes the handle's
// lock and nothing module-wide, so different handles never wait for each
// other. The family routines are the same ones the 42 exports run; their
// record's outcome tells what their results cannot.
#include "handles/Handle.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "protocol/Unt6b.h"
#include "protocol/Unt6chid.h"
#include "protocol/Untfunction.h"
#include "protocol/Untgen2.h"
#include "protocol/Untreader.h"
#include "transport/Pccomm.h"

#ifndef QM900_VERSION
#define QM900_VERSION "0.0.0"
#endif

namespace qm900 {

int CodeOf(const Outcome& o) {
  switch (o.fault) {
    case Fault::kArgument: return QM_E_ARG;
    case Fault::kNotOpen: return QM_E_GONE;
    case Fault::kTimeout: return QM_E_TIMEOUT;
    case Fault::kGone: return QM_E_GONE;
    case Fault::kChecksum: return QM_E_CHECKSUM;
    case Fault::kMalformed: return QM_E_MALFORMED;
    case Fault::kBelowThreshold: return QM_E_BELOW_THRESHOLD;
    case Fault::kNone: break;
  }
  if (o.module_error >= 0) return QM_E_MODULE(o.module_error);
  if (o.status != 0) return QM_E_STATUS(o.status);
  // The exchange went through and the reader said yes, yet the routine
  // could not use the answer: it was too short for what it reads.
  return QM_E_MALFORMED;
}

namespace {

int FromSerialError(platform::SerialOpenError e) {
  switch (e) {
    case platform::SerialOpenError::kNone: return QM_OK;
    case platform::SerialOpenError::kNoDevice: return QM_E_NO_DEVICE;
    case platform::SerialOpenError::kPermission: return QM_E_PERMISSION;
    case platform::SerialOpenError::kBusy: return QM_E_BUSY;
    case platform::SerialOpenError::kUntrusted: return QM_E_UNTRUSTED;
    case platform::SerialOpenError::kSetup: break;
  }
  return QM_E_OPEN;
}

int FromHidError(HidOpenError e) {
  switch (e) {
    case HidOpenError::kNone: return QM_OK;
    case HidOpenError::kNoDevice: return QM_E_NO_DEVICE;
    case HidOpenError::kNotReader: return QM_E_NO_DEVICE;
    case HidOpenError::kPermission: return QM_E_PERMISSION;
    case HidOpenError::kOpen: break;
  }
  return QM_E_OPEN;
}

}  // namespace

int OpenRecord(const ReaderUri& target, Connection& c) {
  c.port.reset();
  c.hid.reset();
  c.trace.uri = CanonicalUri(target);
  if (target.kind == ReaderUri::kCom || target.kind == ReaderUri::kSerialPath) {
    platform::SerialOpenError e = platform::SerialOpenError::kNone;
    c.SetModel(kModeSerial);
    const platform::SerialTarget where = target.kind == ReaderUri::kCom
                                             ? platform::SerialTarget::Com(target.com)
                                             : platform::SerialTarget::Path(target.path);
    c.port = ComOpen(where, target.baud, &e);
    if (!c.port) return e == platform::SerialOpenError::kNone ? QM_E_OPEN : FromSerialError(e);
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
  HidOpenError e = HidOpenError::kNone;
  c.SetModel(kModeHid);
  c.hid = HidOpenPath(target.kind == ReaderUri::kHidPath ? target.path : std::string(), &e);
  if (!c.hid) return FromHidError(e);
  // A HID device that does not answer the threshold query is no reader we
  // can work with: the open fails with what the query ran into.
  const int32_t threshold = reader::HidQueryThreshold(c);
  if (threshold < 0) {
    const int code = CodeOf(c.outcome);
    c.hid.reset();
    return code;
  }
  c.threshold = threshold;
  c.device = HidPublicPath(c.hid->path);
  return QM_OK;
}

int ReopenLocked(qm_reader* r) { return OpenRecord(r->target, r->conn); }

namespace {
thread_local Attachment* g_this_thread = nullptr;
}  // namespace

Attachment* Attachment::OfThisThread() { return g_this_thread; }
void Attachment::SetThisThread(Attachment* a) { g_this_thread = a; }

}  // namespace qm900

namespace {

using qm900::Connection;
using qm900::kModeHid;
using qm900::kModeSerial;

// Every handle call: argument check on the handle, its lock, no exception
// out of the C interface.
template <typename F>
int Call(qm_reader* r, F&& body) noexcept {
  if (r == nullptr) return QM_E_ARG;
  try {
    std::lock_guard<std::mutex> lock(r->conn.lock);
    return body(r->conn);
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  } catch (...) {
    return QM_E_MALFORMED;
  }
}

bool Byte(int v) { return v >= 0 && v <= 0xFF; }
bool Word(int v) { return v >= 0 && v <= 0xFFFF; }

// The address a call names, checked against its model's field; -1 when it
// does not fit.
int32_t Address(const Connection& c, int32_t address) {
  if (address == QM_ADDRESS_DEFAULT) return c.model() == kModeHid ? 0 : 0xFF;
  if (c.model() == kModeHid) return Word(address) ? address : -1;
  return Byte(address) ? address : -1;
}

// A result: QM_OK when the routine succeeded and the reader said yes, else
// the code for what the exchange ran into.
int Done(const Connection& c, bool ok) {
  if (ok && c.outcome.status == 0 && c.outcome.fault == qm900::Fault::kNone) return QM_OK;
  return qm900::CodeOf(c.outcome);
}

// An EPC argument: at most QM_EPC_MAX bytes, NULL only when empty.
bool EpcOk(const uint8_t* epc, size_t epc_len) {
  return epc_len <= QM_EPC_MAX && (epc != nullptr || epc_len == 0);
}

// The HID routines write the tag's EPC back into their buffer; the handle
// API's EPC is the caller's and read-only, so they get a copy.
struct EpcCopy {
  EpcCopy(const uint8_t* epc, size_t n) : length(static_cast<int32_t>(n)) {
    if (n > 0) std::memcpy(bytes, epc, n);
  }
  uint8_t bytes[QM_EPC_MAX] = {};
  int32_t length;
};

// The HID reader's read and writes get a second run when the first fails,
// as the 42 exports do: the RF module often misses a tag on the first poll.
template <typename F>
int32_t WithRetry(F&& run) {
  const int32_t first = run();
  return first > 0 ? first : run();
}

// Most calls: the model check and the address, then the body.
template <typename F>
int Op(qm_reader* r, int32_t address, int model_only, F&& body) noexcept {
  return Call(r, [&](Connection& c) -> int {
    if (model_only != 0 && c.model() != model_only) return QM_E_NOT_SUPPORTED;
    const int32_t a = Address(c, address);
    if (a < 0) return QM_E_ARG;
    return body(c, a);
  });
}

constexpr int kAny = 0;

}  // namespace

int qm900::IdentifyReader(qm_reader* r, int32_t address, int* version, int32_t* answered,
                          std::string* device) {
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    *device = c.device;
    const int32_t v = c.model() == kModeHid ? qm900::reader::HidGetReaderVersion(c, a)
                                          : qm900::reader::SerialGetReaderVersion(c, a);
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
  const qm_inventory_request plain{1, 0, 0};
  const qm_inventory_request& req = request != nullptr ? *request : plain;
  if (!Byte(req.flag) || !Byte(req.b1) || !Byte(req.b2)) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    if (c.model() == kModeHid) {
      qm900::module::TagRead tag;
      const int32_t v = qm900::module::InventoryTag(c, a, &tag);
      if (v <= 0) return qm900::CodeOf(c.outcome);
      if (tag.epc_len > QM_EPC_MAX) return QM_E_MALFORMED;
      *count = 1;
      if (status != nullptr) *status = 0;
      if (room < 1) return QM_E_TOO_SMALL;
      qm_tag& t = tags[0];
      t = qm_tag{};
      t.epc_len = static_cast<uint8_t>(tag.epc_len);
      std::memcpy(t.epc, tag.epc, static_cast<size_t>(tag.epc_len));
      t.level = static_cast<int16_t>(tag.level);
      t.address = c.outcome.address;
      t.time_us = qm900::platform::WallClockUs();
      return QM_OK;
    }
    int32_t n = 0, bytes = 0;
    uint8_t records[qm900::kBufSize];
    const int32_t v = qm900::gen2::Inventory(c, a, req.flag, req.b1, req.b2, &n, &bytes, records);
    if (v < 1) {
      // An answer that came whole but with a status outside 1..4.
      if (c.outcome.fault == qm900::Fault::kNone) return QM_E_STATUS(c.outcome.status);
      return qm900::CodeOf(c.outcome);
    }
    // Records: length byte, EPC. The count byte may claim more than the
    // answer carries; only records that are there are taken, and a record
    // that runs past the answer makes it no inventory at all.
    const int64_t now = qm900::platform::WallClockUs();
    size_t found = 0;
    int32_t at = 0;
    for (int32_t i = 0; i < n && at < bytes; ++i) {
      const int32_t len = records[at];
      if (len > QM_EPC_MAX || at + 1 + len > bytes) return QM_E_MALFORMED;
      if (found < room) {
        qm_tag& t = tags[found];
        t = qm_tag{};
        t.epc_len = static_cast<uint8_t>(len);
        std::memcpy(t.epc, records + at + 1, static_cast<size_t>(len));
        t.level = -1;
        t.address = c.outcome.address;
        t.time_us = now;
      }
      ++found;
      at += 1 + len;
    }
    *count = found;
    if (status != nullptr) *status = v;
    return found > room ? QM_E_TOO_SMALL : QM_OK;
  });
}

extern "C" {

QM_API const char* QM_CALL qm_strerror(int code) {
  if (QM_IS_STATUS(code)) {
    // One text per status byte, built once and kept for the process.
    static char texts[256][48];
    static std::once_flag once;
    std::call_once(once, [] {
      for (int s = 0; s < 256; ++s) {
        std::snprintf(texts[s], sizeof texts[s], "the reader refused with status 0x%02X", s);
      }
    });
    return texts[QM_STATUS_OF(code)];
  }
  if (QM_IS_MODULE(code)) {
    static char texts[256][56];
    static std::once_flag once;
    std::call_once(once, [] {
      for (int e = 0; e < 256; ++e) {
        std::snprintf(texts[e], sizeof texts[e], "the RF module refused with error code 0x%02X", e);
      }
    });
    return texts[QM_MODULE_OF(code)];
  }
  switch (code) {
    case QM_OK: return "success";
    case QM_E_ARG: return "an argument is NULL or outside its field";
    case QM_E_URI: return "the URI is malformed or names no known scheme or option";
    case QM_E_NO_DEVICE: return "no such port or device";
    case QM_E_PERMISSION: return "the device is present but this user may not open it";
    case QM_E_BUSY: return "the device is held by another program";
    case QM_E_OPEN: return "the device could not be set up (rate refused, or not a terminal)";
    case QM_E_UNTRUSTED: return "~/.qm900, its hid folder or the COM link is not private to this user";
    case QM_E_TIMEOUT: return "no answer from the reader within the time-out";
    case QM_E_CHECKSUM: return "the answer failed its checksum";
    case QM_E_MALFORMED: return "the answer was too short, no module frame, or answered another command";
    case QM_E_NOT_SUPPORTED: return "not available on this reader model";
    case QM_E_GONE: return "the device went away";
    case QM_E_BELOW_THRESHOLD: return "the tag's level lies below the inventory threshold";
    case QM_E_NO_MEMORY: return "out of memory";
    case QM_E_STATE: return "not possible in this state";
    case QM_E_TOO_SMALL: return "the answer holds more than the output's room";
    default: return "unknown error code";
  }
}

QM_API const char* QM_CALL qm_version(void) { return QM900_VERSION; }

QM_API int QM_CALL qm_open(const char* uri, qm_reader** out) {
  if (out == nullptr) return QM_E_ARG;
  *out = nullptr;
  try {
    qm900::ReaderUri target;
    const int parsed = qm900::ParseReaderUri(uri, &target);
    if (parsed != QM_OK) return parsed;
    auto* r = new (std::nothrow) qm_reader;
    if (r == nullptr) return QM_E_NO_MEMORY;
    r->target = target;
    r->SetUri(qm900::CanonicalUri(target));
    const int opened = qm900::OpenRecord(target, r->conn);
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

QM_API int QM_CALL qm_check_uri(const char* uri) {
  try {
    qm900::ReaderUri parsed;
    return qm900::ParseReaderUri(uri, &parsed);
  } catch (const std::bad_alloc&) {
    return QM_E_NO_MEMORY;
  }
}

QM_API void QM_CALL qm_close(qm_reader* reader) {
  if (reader == nullptr) return;
  // From inside the callback of what runs on the handle: closed when it ends.
  qm900::Attachment* const here = qm900::Attachment::OfThisThread();
  if (here != nullptr && here->reader() == reader) {
    here->CloseWhenEnded();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(reader->attachment_lock);
    if (reader->attachment) {
      reader->attachment->End();
      reader->attachment.reset();
    }
  }
  delete reader;
}

QM_API int QM_CALL qm_model(const qm_reader* reader) {
  if (reader == nullptr) return QM_E_ARG;
  // The model is fixed at open: no lock needed to read it.
  return reader->conn.model() == kModeHid ? QM_MODEL_HID : QM_MODEL_SERIAL;
}

QM_API const char* QM_CALL qm_uri(const qm_reader* reader) {
  return reader == nullptr ? "" : reader->uri;
}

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
  const int code = qm900::IdentifyReader(r, address, &version, &answered, &device);
  if (code == QM_OK) {
    *major = version >> 8;
    *minor = version & 0xFF;
  }
  return code;
}

QM_API int QM_CALL qm_get_reader_id(qm_reader* r, int32_t address, int* id) {
  if (id == nullptr) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const int32_t v = c.model() == kModeHid ? qm900::reader::HidGetReaderID(c, a)
                                          : qm900::reader::SerialGetReaderID(c, a);
    const int code = Done(c, v >= 0);
    if (code == QM_OK) *id = v;
    return code;
  });
}

QM_API int QM_CALL qm_set_reader_id(qm_reader* r, int32_t address, int id) {
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    if (c.model() == kModeHid ? !Word(id) : !Byte(id)) return QM_E_ARG;
    const int32_t v = c.model() == kModeHid ? qm900::reader::HidSetReaderID(c, a, id)
                                          : qm900::reader::SerialSetReaderID(c, a, id);
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_get_power(qm_reader* r, int32_t address, int* power) {
  if (power == nullptr) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const int32_t v = c.model() == kModeHid ? qm900::module::GetPower(c, a)
                                          : qm900::reader::SerialGetPower(c, a);
    const int code = Done(c, v >= 0);
    if (code == QM_OK) *power = v;
    return code;
  });
}

QM_API int QM_CALL qm_set_power(qm_reader* r, int32_t address, int power) {
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    if (c.model() == kModeHid ? !Word(power) : !Byte(power)) return QM_E_ARG;
    const int32_t v = c.model() == kModeHid ? qm900::reader::HidSetPower(c, a, power)
                                          : qm900::reader::SerialSetPower(c, a, power);
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_change_baud(qm_reader* r, int32_t address, int baud) {
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    bool known = false;
    for (int b : qm900::kBaudTable) known = known || (b != 0 && b == baud);
    if (!known) return QM_E_ARG;
    const int code = Done(c, qm900::reader::SerialChangeBaud(c, a, baud) == 1);
    if (code != QM_OK) return code;
    // The reader now talks at the new rate; the handle's port follows.
    r->target.baud = baud;
    r->SetUri(qm900::CanonicalUri(r->target));
    return qm900::ReopenLocked(r);
  });
}

QM_API int QM_CALL qm_get_work_mode(qm_reader* r, int32_t address, uint8_t record[6]) {
  if (record == nullptr) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[6];
    const int code = Done(c, qm900::reader::SerialGetWorkMode(c, a, tmp) == 1);
    if (code == QM_OK) std::memcpy(record, tmp, sizeof tmp);
    return code;
  });
}

QM_API int QM_CALL qm_set_work_mode(qm_reader* r, int32_t address, const uint8_t record[6]) {
  if (record == nullptr) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::reader::SerialSetWorkMode(c, a, record) == 1);
  });
}

QM_API int QM_CALL qm_get_serial_number(qm_reader* r, int32_t address, uint8_t* out, size_t room,
                                        size_t* length) {
  if (length == nullptr || (out == nullptr && room > 0)) return QM_E_ARG;
  return Op(r, address, kModeHid, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    const int32_t n = qm900::reader::HidGetReaderSerial(c, a, tmp);
    const int code = Done(c, n >= 0);
    if (code != QM_OK) return code;
    *length = static_cast<size_t>(n);
    if (static_cast<size_t>(n) > room) return QM_E_TOO_SMALL;
    if (n > 0) std::memcpy(out, tmp, static_cast<size_t>(n));
    return QM_OK;
  });
}

QM_API int QM_CALL qm_get_reader_no(qm_reader* r, int32_t address, uint8_t* number) {
  if (number == nullptr) return QM_E_ARG;
  return Op(r, address, kModeHid, [&](Connection& c, int32_t a) -> int {
    uint8_t v = 0;
    const int code = Done(c, qm900::reader::HidGetReaderNo(c, a, &v) >= 0);
    if (code == QM_OK) *number = v;
    return code;
  });
}

QM_API int QM_CALL qm_get_threshold(qm_reader* r, int32_t address, int* threshold) {
  if (threshold == nullptr) return QM_E_ARG;
  return Op(r, address, kModeHid, [&](Connection& c, int32_t a) -> int {
    const int32_t v = qm900::reader::HidGetInventoryThreshold(c, a);
    const int code = Done(c, v >= 0);
    if (code == QM_OK) *threshold = v;
    return code;
  });
}

QM_API int QM_CALL qm_set_threshold(qm_reader* r, int32_t address, int threshold) {
  if (!Word(threshold)) return QM_E_ARG;
  return Op(r, address, kModeHid, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::reader::HidSetInventoryThreshold(c, a, threshold) == 1);
  });
}

QM_API int QM_CALL qm_buzzer(qm_reader* r, int32_t address, int v1, int v2, int v3) {
  if (!Byte(v1) || !Byte(v2) || !Byte(v3)) return QM_E_ARG;
  return Op(r, address, kModeHid, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::reader::HidBuzzer(c, a, v1, v2, v3) == 1);
  });
}

QM_API int QM_CALL qm_led(qm_reader* r, int32_t address, int v1, int v2, int v3, int v4, int v5) {
  if (!Byte(v1) || !Byte(v2) || !Byte(v3) || !Byte(v4) || !Byte(v5)) return QM_E_ARG;
  return Op(r, address, kModeHid, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::reader::HidLed(c, a, v1, v2, v3, v4, v5) == 1);
  });
}

// ---- Gen2 ----------------------------------------------------------------------

QM_API int QM_CALL qm_inventory(qm_reader* r, int32_t address, const qm_inventory_request* request,
                                qm_tag* tags, size_t room, size_t* count, int* status) {
  return qm900::Inventory(r, address, request, tags, room, count, status);
}

QM_API int QM_CALL qm_read(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                           int bank, unsigned start_word, unsigned word_count, uint32_t password,
                           uint8_t* data, size_t room, size_t* length) {
  if (!EpcOk(epc, epc_len) || length == nullptr || (data == nullptr && room > 0)) return QM_E_ARG;
  if (bank < 0 || bank > 3 || start_word > 0xFF || word_count > 0xFF) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    int32_t n = 0;
    const auto sw = static_cast<uint8_t>(start_word);
    const auto wc = static_cast<uint8_t>(word_count);
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = WithRetry([&] {
        return qm900::module::ReadWords(c, a, e.length, e.bytes, bank, sw, wc, pw, &n, tmp);
      });
    } else {
      v = qm900::gen2::ReadWords(c, a, static_cast<int32_t>(epc_len), epc, bank, sw, wc, pw, &n, tmp);
    }
    const int code = Done(c, v > 0);
    if (code != QM_OK) return code;
    *length = static_cast<size_t>(n);
    if (static_cast<size_t>(n) > room) return QM_E_TOO_SMALL;
    if (n > 0) std::memcpy(data, tmp, static_cast<size_t>(n));
    return QM_OK;
  });
}

QM_API int QM_CALL qm_write(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                            int bank, unsigned start_word, uint32_t password, const uint8_t* data,
                            size_t length) {
  if (!EpcOk(epc, epc_len) || (data == nullptr && length > 0) || length % 2 != 0) return QM_E_ARG;
  if (bank < 0 || bank > 3 || start_word > 0xFF || length > QM_DATA_MAX) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto sw = static_cast<uint8_t>(start_word);
    const auto pw = static_cast<int32_t>(password);
    const auto n = static_cast<int32_t>(length);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = WithRetry([&] { return qm900::module::WriteWords(c, a, e.length, e.bytes, bank, sw, pw, n, data); });
    } else {
      v = qm900::gen2::WriteWords(c, a, static_cast<int32_t>(epc_len), epc, bank, sw, pw, n, data);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_write_epc(qm_reader* r, int32_t address, const uint8_t* new_epc,
                                size_t new_epc_len, uint32_t password) {
  if (!EpcOk(new_epc, new_epc_len) || new_epc_len % 2 != 0) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(new_epc, new_epc_len);
      v = WithRetry([&] { return qm900::module::WriteEPC(c, a, e.length, e.bytes, pw); });
    } else {
      v = qm900::gen2::WriteEPC(c, a, static_cast<int32_t>(new_epc_len), new_epc, pw);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_erase(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                            int bank, unsigned start_word, unsigned word_count, uint32_t password) {
  if (!EpcOk(epc, epc_len) || bank < 0 || bank > 3 || start_word > 0xFF || word_count > 0xFF) {
    return QM_E_ARG;
  }
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto sw = static_cast<uint8_t>(start_word);
    const auto wc = static_cast<uint8_t>(word_count);
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = qm900::module::EraseWords(c, a, e.length, e.bytes, bank, sw, wc, pw);
    } else {
      v = qm900::gen2::EraseWords(c, a, static_cast<int32_t>(epc_len), epc, bank, sw, wc, pw);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_kill(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                           uint32_t kill_password) {
  if (!EpcOk(epc, epc_len)) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto pw = static_cast<int32_t>(kill_password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = qm900::module::KillTag(c, a, e.length, e.bytes, pw);
    } else {
      v = qm900::gen2::KillTag(c, a, static_cast<int32_t>(epc_len), epc, pw);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_lock(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                           int target, int action, uint32_t password) {
  if (!EpcOk(epc, epc_len) || target < 0 || target > 4 || action < 0 || action > 3) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = qm900::module::SetProtected(c, a, e.length, e.bytes, target, action, pw);
    } else {
      v = qm900::gen2::SetProtected(c, a, static_cast<int32_t>(epc_len), epc, target, action, pw);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_read_protect(qm_reader* r, int32_t address, const uint8_t* epc,
                                   size_t epc_len, uint32_t password) {
  if (epc != nullptr && !EpcOk(epc, epc_len)) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      if (epc == nullptr) return QM_E_NOT_SUPPORTED;
      EpcCopy e(epc, epc_len);
      v = qm900::module::SetReadProtectedWithEPC(c, a, e.length, e.bytes, pw);
    } else if (epc == nullptr) {
      v = qm900::gen2::SetReadProtected(c, a, pw);
    } else {
      v = qm900::gen2::SetReadProtectedWithEPC(c, a, static_cast<int32_t>(epc_len), epc, pw);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_read_unprotect(qm_reader* r, int32_t address, uint32_t password) {
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::gen2::SetUnlockReadProtected(c, a, static_cast<int32_t>(password)) == 1);
  });
}

QM_API int QM_CALL qm_test_read_protect(qm_reader* r, int32_t address, int* value) {
  if (value == nullptr) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    int32_t v = 0;
    const int code = Done(c, qm900::gen2::TestReadProtected(c, a, &v) == 1);
    if (code == QM_OK) *value = v;
    return code;
  });
}

QM_API int QM_CALL qm_set_eas(qm_reader* r, int32_t address, const uint8_t* epc, size_t epc_len,
                              uint32_t password, int flag) {
  if (!EpcOk(epc, epc_len) || (flag != 0 && flag != 1)) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = qm900::module::SetEASAlert(c, a, e.length, e.bytes, pw, flag);
    } else {
      v = qm900::gen2::SetEASAlert(c, a, static_cast<int32_t>(epc_len), epc, pw, flag);
    }
    return Done(c, v == 1);
  });
}

QM_API int QM_CALL qm_test_eas(qm_reader* r, int32_t address, uint8_t* data, size_t room,
                               size_t* length) {
  if (length == nullptr || (data == nullptr && room > 0)) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kModuleAnswerRoom];
    int32_t n = 0;
    const int32_t v = c.model() == kModeHid ? qm900::module::TestEASAlert(c, a, tmp, &n)
                                          : qm900::gen2::TestEASAlert(c, a, tmp, &n);
    const int code = Done(c, v == 1);
    if (code != QM_OK) return code;
    *length = static_cast<size_t>(n);
    if (static_cast<size_t>(n) > room) return QM_E_TOO_SMALL;
    if (n > 0) std::memcpy(data, tmp, static_cast<size_t>(n));
    return QM_OK;
  });
}

QM_API int QM_CALL qm_lock_user(qm_reader* r, int32_t address, const uint8_t* epc,
                                size_t epc_len, uint32_t password, int block) {
  if (!EpcOk(epc, epc_len) || !Byte(block)) return QM_E_ARG;
  return Op(r, address, kAny, [&](Connection& c, int32_t a) -> int {
    const auto pw = static_cast<int32_t>(password);
    int32_t v;
    if (c.model() == kModeHid) {
      EpcCopy e(epc, epc_len);
      v = qm900::module::LockUser(c, a, e.length, e.bytes, pw, block);
    } else {
      v = qm900::gen2::LockUser(c, a, static_cast<int32_t>(epc_len), epc, pw, block);
    }
    return Done(c, v == 1);
  });
}

// ---- ISO 18000-6B ----------------------------------------------------------------

QM_API int QM_CALL qm_6b_inventory_single(qm_reader* r, int32_t address, uint8_t uid[QM_UID_LEN]) {
  if (uid == nullptr) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[QM_UID_LEN];
    const int code = Done(c, qm900::iso6b::SingleInventory(c, a, tmp) == 1);
    if (code == QM_OK) std::memcpy(uid, tmp, sizeof tmp);
    return code;
  });
}

QM_API int QM_CALL qm_6b_inventory(qm_reader* r, int32_t address, uint8_t* uids, size_t room,
                                   size_t* count) {
  if (count == nullptr || (uids == nullptr && room > 0)) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    int32_t n = 0;
    const int32_t v = qm900::iso6b::MultiInventory(c, a, &n, tmp);
    // Status 0 is the reader's "nothing in the field".
    if (v == 0 && c.outcome.fault == qm900::Fault::kNone && c.outcome.status == 0) {
      *count = 0;
      return QM_OK;
    }
    if (v != 1) {
      if (c.outcome.fault != qm900::Fault::kNone) return qm900::CodeOf(c.outcome);
      // A success status with an answer too short for its count byte.
      const int s = c.outcome.status;
      return s >= 0x15 && s <= 0x18 ? QM_E_MALFORMED : QM_E_STATUS(s);
    }
    *count = static_cast<size_t>(n);
    const size_t fill = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    if (fill > 0) std::memcpy(uids, tmp, fill * QM_UID_LEN);
    return static_cast<size_t>(n) > room ? QM_E_TOO_SMALL : QM_OK;
  });
}

QM_API int QM_CALL qm_6b_read(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                              int start, int length, uint8_t* data, size_t room, size_t* got) {
  if (uid == nullptr || got == nullptr || (data == nullptr && room > 0)) return QM_E_ARG;
  if (!Byte(start) || !Byte(length)) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    uint8_t tmp[qm900::kBufSize];
    int32_t n = 0;
    const int code = Done(c, qm900::iso6b::Read(c, a, uid, start, length, tmp, &n) == 1);
    if (code != QM_OK) return code;
    *got = static_cast<size_t>(n);
    if (static_cast<size_t>(n) > room) return QM_E_TOO_SMALL;
    if (n > 0) std::memcpy(data, tmp, static_cast<size_t>(n));
    return QM_OK;
  });
}

QM_API int QM_CALL qm_6b_write(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                               int start, const uint8_t* data, size_t length) {
  if (uid == nullptr || (data == nullptr && length > 0) || !Byte(start)) return QM_E_ARG;
  if (length > static_cast<size_t>(qm900::iso6b::kMaxWrite)) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::iso6b::Write(c, a, uid, start, static_cast<int32_t>(length), data) == 1);
  });
}

QM_API int QM_CALL qm_6b_test_lock(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                                   int byte_address, int* locked) {
  if (uid == nullptr || locked == nullptr || !Byte(byte_address)) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    int32_t v = 0;
    const int code = Done(c, qm900::iso6b::TestLock(c, a, uid, byte_address, &v) == 1);
    if (code == QM_OK) *locked = v;
    return code;
  });
}

QM_API int QM_CALL qm_6b_lock(qm_reader* r, int32_t address, const uint8_t uid[QM_UID_LEN],
                              int byte_address) {
  if (uid == nullptr || !Byte(byte_address)) return QM_E_ARG;
  return Op(r, address, kModeSerial, [&](Connection& c, int32_t a) -> int {
    return Done(c, qm900::iso6b::Lock(c, a, uid, byte_address) == 1);
  });
}

}  // extern "C"
