// The 42 exports: a thin layer over the handles. Each takes the module lock
// for its whole call and runs its operation from the table of the current
// mode's default reader (exports/ModuleState.h), the same table qm_open's
// handles run from; it lets no exception escape. The 42's own rules stay
// here: the connection mode, the two models' separate readers, -254 for an
// operation the model lacks, the NULL checks, start and count in bytes.
#include <mutex>

#include "cipher/Des3.h"
#include "exports/ModuleState.h"
#include "qm900.h"

namespace qm900 {

ModuleState& State() {
  static ModuleState state;
  return state;
}

std::mutex& ModuleMutex() {
  static std::mutex mutex;
  return mutex;
}

qm_reader& ModuleReader() {
  ModuleState& s = State();
  switch (s.mode) {
    case kModeSerial:
      return s.serial;
    case kModeHid:
      return s.usb;
    default:
      return s.none;
  }
}

Connection& ModuleRecord() { return ModuleReader().conn; }

int32_t ComInitial(int32_t port, int32_t baud) {
  ModuleState& s = State();
  if (s.serial.conn.port) {
    CloseLink(s.serial);
    s.mode = kModeClosed;
  }
  ReaderUri target;
  target.kind = ReaderUri::kCom;
  target.com = port;
  target.baud = baud;
  if (OpenReader(s.serial, target, OpenRules::kFlat) != QM_OK) return 0;
  s.mode = kModeSerial;
  return 1;
}

int32_t ComFree() {
  ModuleState& s = State();
  CloseLink(s.serial);
  s.mode = kModeClosed;
  return 1;
}

int32_t UsbHidInitial() {
  ModuleState& s = State();
  // An earlier HID connection is released first rather than leaked; the mode
  // stays as it was when no reader is found.
  ReaderUri target;
  target.kind = ReaderUri::kHidFirst;
  if (OpenReader(s.usb, target, OpenRules::kFlat) != QM_OK) return -1;
  s.mode = kModeHid;
  return 1;
}

int32_t UsbHidFree() {
  ModuleState& s = State();
  CloseLink(s.usb);
  s.mode = kModeClosed;
  return 0;
}

}  // namespace qm900

namespace {

using qm900::Connection;
using qm900::ModelOps;

constexpr int32_t kNotAvailable = -254;

// A NULL where the call would read or write bytes is refused with -1 before
// the mode is consulted, so nothing is sent and the answer is the same with
// nothing open. A buffer whose length is 0 is never touched and may be NULL.
template <typename... P>
bool AnyNull(const P*... p) {
  return ((p == nullptr) || ...);
}
bool NullBuffer(const void* p, int32_t length) { return p == nullptr && length != 0; }

// The 42 give start and count in bytes; the words of their low 8 bits travel.
uint8_t Words(int32_t bytes) { return static_cast<uint8_t>((bytes & 0xFF) / 2); }

template <typename F>
int32_t Guarded(F&& body) noexcept {
  try {
    std::lock_guard<std::mutex> lock(qm900::ModuleMutex());
    return body();
  } catch (...) {
    return -1;
  }
}

// The current mode's operation in `slot` with these arguments, on its
// reader's record; `absent` when the model has none, with nothing sent.
template <typename Fn, typename... A>
int32_t Run(Fn ModelOps::*slot, int32_t absent, A... args) noexcept {
  return Guarded([&] {
    qm_reader& r = qm900::ModuleReader();
    const Fn op = r.ops->*slot;
    return op == nullptr ? absent : op(r.conn, args...);
  });
}

}  // namespace

extern "C" {

QM_API int32_t QM_CALL QM_GetDLLVersion(void) { return 6; }

QM_API int32_t QM_CALL QM_ComInitial(int32_t port, int32_t baud) {
  const int32_t r = Guarded([&] { return qm900::ComInitial(port, baud); });
  return r == 1 ? 1 : 0;
}

QM_API int32_t QM_CALL QM_ComFree(void) {
  Guarded([] { return qm900::ComFree(); });
  return 1;
}

QM_API int32_t QM_CALL QM_USBHIDInitial(void) {
  return Guarded([] { return qm900::UsbHidInitial(); });
}

QM_API int32_t QM_CALL QM_USBHIDFree(void) {
  Guarded([] { return qm900::UsbHidFree(); });
  return 0;
}

// ---- Reader parameters ----------------------------------------------------

QM_API int32_t QM_CALL QM_ChangeBaud(int32_t address, int32_t baud) {
  return Run(&ModelOps::change_baud, kNotAvailable, address, baud);
}

QM_API int32_t QM_CALL QM_SetReaderID(int32_t address, int32_t id) {
  return Run(&ModelOps::set_reader_id, kNotAvailable, address, id);
}

QM_API int32_t QM_CALL QM_GetReaderID(int32_t address) {
  return Run(&ModelOps::get_reader_id, kNotAvailable, address);
}

QM_API int32_t QM_CALL QM_GetReaderVersion(int32_t address) {
  return Run(&ModelOps::get_version, kNotAvailable, address);
}

QM_API int32_t QM_CALL QM_GetReaderSerial(int32_t address, unsigned char* serial) {
  if (AnyNull(serial)) return -1;
  return Run(&ModelOps::get_serial_number, kNotAvailable, address, serial);
}

QM_API int32_t QM_CALL QM_GetReaderNo(int32_t address, unsigned char* number) {
  if (AnyNull(number)) return -1;
  return Run(&ModelOps::get_reader_no, kNotAvailable, address, number);
}

QM_API int32_t QM_CALL QM_Buzzer(int32_t address, int32_t v1, int32_t v2, int32_t v3) {
  return Run(&ModelOps::buzzer, kNotAvailable, address, v1, v2, v3);
}

QM_API int32_t QM_CALL QM_Led(int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5) {
  return Run(&ModelOps::led, kNotAvailable, address, v1, v2, v3, v4, v5);
}

QM_API int32_t QM_CALL QM_GetPower(int32_t address) {
  return Run(&ModelOps::get_power, kNotAvailable, address);
}

QM_API int32_t QM_CALL QM_SetPower(int32_t address, int32_t power) {
  return Run(&ModelOps::set_power, kNotAvailable, address, power);
}

QM_API int32_t QM_CALL QM_SetInventoryThreshold(int32_t address, int32_t threshold) {
  return Run(&ModelOps::set_threshold, kNotAvailable, address, threshold);
}

QM_API int32_t QM_CALL QM_GetInventoryThreshold(int32_t address) {
  return Run(&ModelOps::get_threshold, kNotAvailable, address);
}

QM_API int32_t QM_CALL QM_GetWorkMode(int32_t address, unsigned char* record) {
  if (AnyNull(record)) return -1;
  return Run(&ModelOps::get_work_mode, kNotAvailable, address, record);
}

QM_API int32_t QM_CALL QM_SetWorkMode(int32_t address, const unsigned char* record) {
  if (AnyNull(record)) return -1;
  return Run(&ModelOps::set_work_mode, kNotAvailable, address, record);
}

// ---- Gen2 -------------------------------------------------------------------

QM_API int32_t QM_CALL QM_G2_Inventory(int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                                       int32_t* byte_count, unsigned char* records) {
  if (AnyNull(count, byte_count, records)) return -1;
  return Run(&ModelOps::inventory, kNotAvailable, address, flag, b1, b2, count, byte_count, records);
}

QM_API int32_t QM_CALL QM_G2_Read(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank,
                                  int32_t start, int32_t count, int32_t password, int32_t* data_len,
                                  unsigned char* data) {
  if (NullBuffer(epc, epc_len) || AnyNull(data_len, data)) return -1;
  return Run(&ModelOps::read_words, kNotAvailable, address, epc_len, epc, bank, Words(start), Words(count),
             password, data_len, data);
}

QM_API int32_t QM_CALL QM_G2_Write(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank,
                                   int32_t start, int32_t password, int32_t data_len,
                                   const unsigned char* data) {
  if (NullBuffer(epc, epc_len) || NullBuffer(data, data_len)) return -1;
  return Run(&ModelOps::write_words, kNotAvailable, address, epc_len, epc, bank, Words(start), password,
             data_len, data);
}

QM_API int32_t QM_CALL QM_G2_WriteEPC(int32_t address, int32_t epc_len, unsigned char* epc,
                                      int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::write_epc, kNotAvailable, address, epc_len, epc, password);
}

QM_API int32_t QM_CALL QM_G2_KillTag(int32_t address, int32_t epc_len, unsigned char* epc,
                                     int32_t kill_password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::kill, kNotAvailable, address, epc_len, epc, kill_password);
}

QM_API int32_t QM_CALL QM_G2_SetProtected(int32_t address, int32_t epc_len, unsigned char* epc,
                                          int32_t target, int32_t action, int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::lock, kNotAvailable, address, epc_len, epc, target, action, password);
}

QM_API int32_t QM_CALL QM_G2_Earse(int32_t address, int32_t epc_len, unsigned char* epc, int32_t bank,
                                   int32_t start, int32_t count, int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::erase_words, kNotAvailable, address, epc_len, epc, bank, Words(start), Words(count),
             password);
}

QM_API int32_t QM_CALL QM_G2_SetReadProtectedWithEPC(int32_t address, int32_t epc_len, unsigned char* epc,
                                                     int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::read_protect_epc, kNotAvailable, address, epc_len, epc, password);
}

// These three have no HID-model operation: -1 there, without an exchange.
QM_API int32_t QM_CALL QM_G2_SetReadProtected(int32_t address, int32_t password) {
  return Run(&ModelOps::read_protect_all, -1, address, password);
}

QM_API int32_t QM_CALL QM_G2_SetUnlockReadProtected(int32_t address, int32_t password) {
  return Run(&ModelOps::read_unprotect, -1, address, password);
}

QM_API int32_t QM_CALL QM_G2_TestReadProtected(int32_t address, int32_t* value) {
  if (AnyNull(value)) return -1;
  return Run(&ModelOps::test_read_protect, -1, address, value);
}

QM_API int32_t QM_CALL QM_G2_SetEASAlert(int32_t address, int32_t epc_len, unsigned char* epc,
                                         int32_t password, int32_t flag) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::set_eas, kNotAvailable, address, epc_len, epc, password, flag);
}

QM_API int32_t QM_CALL QM_G2_TestEASAlert(int32_t address, unsigned char* data) {
  if (AnyNull(data)) return -1;
  return Run(&ModelOps::test_eas, kNotAvailable, address, data, nullptr);
}

QM_API int32_t QM_CALL QM_G2_LockUser(int32_t address, int32_t epc_len, unsigned char* epc, int32_t password,
                                      int32_t block) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Run(&ModelOps::lock_user, kNotAvailable, address, epc_len, epc, password, block);
}

// ---- ISO 18000-6B (serial models only) ----------------------------------------

QM_API int32_t QM_CALL QM_6B_SingleInventory(int32_t address, unsigned char* uid) {
  if (AnyNull(uid)) return -1;
  return Run(&ModelOps::inventory_6b_single, kNotAvailable, address, uid);
}

QM_API int32_t QM_CALL QM_6B_MultiInventory(int32_t address, int32_t* count, unsigned char* uids) {
  if (AnyNull(count, uids)) return -1;
  return Run(&ModelOps::inventory_6b, kNotAvailable, address, count, uids);
}

QM_API int32_t QM_CALL QM_6B_Read(int32_t address, const unsigned char* uid, int32_t start, int32_t length,
                                  unsigned char* data) {
  if (AnyNull(uid, data)) return -1;
  return Run(&ModelOps::read_6b, kNotAvailable, address, uid, start, length, data, nullptr);
}

QM_API int32_t QM_CALL QM_6B_Write(int32_t address, const unsigned char* uid, int32_t start, int32_t data_len,
                                   const unsigned char* data) {
  if (AnyNull(uid) || NullBuffer(data, data_len)) return -1;
  return Run(&ModelOps::write_6b, kNotAvailable, address, uid, start, data_len, data);
}

QM_API int32_t QM_CALL QM_6B_TestLock(int32_t address, const unsigned char* uid, int32_t byte_address,
                                      int32_t* value) {
  if (AnyNull(uid, value)) return -1;
  return Run(&ModelOps::test_lock_6b, kNotAvailable, address, uid, byte_address, value);
}

QM_API int32_t QM_CALL QM_6B_Lock(int32_t address, const unsigned char* uid, int32_t byte_address) {
  if (AnyNull(uid)) return -1;
  return Run(&ModelOps::lock_6b, kNotAvailable, address, uid, byte_address);
}

// ---- Ciphers: no connection, no lock ----------------------------------------------

QM_API int32_t QM_CALL DES(int32_t direction, const unsigned char* key, const unsigned char* in,
                           unsigned char* out) {
  if (AnyNull(key, in, out)) return -1;
  return qm900::des::Des(direction, key, in, out);
}

QM_API int32_t QM_CALL DES3(int32_t direction, const unsigned char* key, const unsigned char* in,
                            unsigned char* out) {
  if (AnyNull(key, in, out)) return -1;
  return qm900::des::Des3(direction, key, in, out);
}

QM_API int32_t QM_CALL DES3_CBC(int32_t direction, const unsigned char* key, const unsigned char* in,
                                unsigned char* out, const unsigned char* iv) {
  if (AnyNull(key, in, out, iv)) return -1;
  return qm900::des::Des3Cbc(direction, key, in, out, iv);
}

}  // extern "C"
