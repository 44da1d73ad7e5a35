// The 42 exports. Each takes the module lock for its whole call, dispatches on
// the connection mode to a family routine, and lets no exception escape.
#include <mutex>

#include "cipher/Des3.h"
#include "protocol/Unt6b.h"
#include "protocol/Unt6chid.h"
#include "protocol/Untfunction.h"
#include "protocol/Untgen2.h"
#include "protocol/Untreader.h"
#include "qm900.h"

namespace {

using qm900::kModeHid;

constexpr int32_t kNotAvailable = -254;

// A NULL where the call would read or write bytes is refused with -1 before
// the mode is consulted, so nothing is sent and the answer is the same with
// nothing open. A buffer whose length is 0 is never touched and may be NULL.
template <typename... P>
bool AnyNull(const P*... p) {
  return ((p == nullptr) || ...);
}
bool NullBuffer(const void* p, int32_t length) { return p == nullptr && length != 0; }

// The record of the current mode; only inside Guarded.
qm900::Connection& Rec() { return qm900::ModuleRecord(); }

template <typename F>
int32_t Guarded(F&& body) noexcept {
  try {
    std::lock_guard<std::mutex> lock(qm900::ModuleMutex());
    return body(qm900::State().mode);
  } catch (...) {
    return -1;
  }
}

// Read, Write and WriteEPC on the HID model get a second run when the first
// fails (the RF module often misses a tag on the first poll).
template <typename F>
int32_t WithRetry(F&& run) {
  const int32_t first = run();
  return first > 0 ? first : run();
}

}  // namespace

extern "C" {

QM_API int32_t QM_CALL QM_GetDLLVersion(void) { return 6; }

QM_API int32_t QM_CALL QM_ComInitial(int32_t port, int32_t baud) {
  const int32_t r = Guarded([&](int32_t) { return qm900::ComInitial(port, baud); });
  return r == 1 ? 1 : 0;
}

QM_API int32_t QM_CALL QM_ComFree(void) {
  Guarded([](int32_t) { return qm900::ComFree(); });
  return 1;
}

QM_API int32_t QM_CALL QM_USBHIDInitial(void) {
  return Guarded([](int32_t) { return qm900::UsbHidInitial(); });
}

QM_API int32_t QM_CALL QM_USBHIDFree(void) {
  Guarded([](int32_t) { return qm900::UsbHidFree(); });
  return 0;
}

// ---- Reader parameters ----------------------------------------------------

QM_API int32_t QM_CALL QM_ChangeBaud(int32_t address, int32_t baud) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable : qm900::reader::SerialChangeBaud(Rec(), address, baud);
  });
}

QM_API int32_t QM_CALL QM_SetReaderID(int32_t address, int32_t id) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidSetReaderID(Rec(), address, id)
                            : qm900::reader::SerialSetReaderID(Rec(), address, id);
  });
}

QM_API int32_t QM_CALL QM_GetReaderID(int32_t address) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidGetReaderID(Rec(), address)
                            : qm900::reader::SerialGetReaderID(Rec(), address);
  });
}

QM_API int32_t QM_CALL QM_GetReaderVersion(int32_t address) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidGetReaderVersion(Rec(), address)
                            : qm900::reader::SerialGetReaderVersion(Rec(), address);
  });
}

QM_API int32_t QM_CALL QM_GetReaderSerial(int32_t address, unsigned char* serial) {
  if (AnyNull(serial)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidGetReaderSerial(Rec(), address, serial) : kNotAvailable;
  });
}

QM_API int32_t QM_CALL QM_GetReaderNo(int32_t address, unsigned char* number) {
  if (AnyNull(number)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidGetReaderNo(Rec(), address, number) : kNotAvailable;
  });
}

QM_API int32_t QM_CALL QM_Buzzer(int32_t address, int32_t v1, int32_t v2, int32_t v3) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidBuzzer(Rec(), address, v1, v2, v3) : kNotAvailable;
  });
}

QM_API int32_t QM_CALL QM_Led(int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4,
                              int32_t v5) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidLed(Rec(), address, v1, v2, v3, v4, v5)
                            : kNotAvailable;
  });
}

QM_API int32_t QM_CALL QM_GetPower(int32_t address) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::module::GetPower(Rec(), address)
                            : qm900::reader::SerialGetPower(Rec(), address);
  });
}

QM_API int32_t QM_CALL QM_SetPower(int32_t address, int32_t power) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidSetPower(Rec(), address, power)
                            : qm900::reader::SerialSetPower(Rec(), address, power);
  });
}

QM_API int32_t QM_CALL QM_SetInventoryThreshold(int32_t address, int32_t threshold) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidSetInventoryThreshold(Rec(), address, threshold)
                            : kNotAvailable;
  });
}

QM_API int32_t QM_CALL QM_GetInventoryThreshold(int32_t address) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::reader::HidGetInventoryThreshold(Rec(), address) : kNotAvailable;
  });
}

QM_API int32_t QM_CALL QM_GetWorkMode(int32_t address, unsigned char* record) {
  if (AnyNull(record)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable : qm900::reader::SerialGetWorkMode(Rec(), address, record);
  });
}

QM_API int32_t QM_CALL QM_SetWorkMode(int32_t address, const unsigned char* record) {
  if (AnyNull(record)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable : qm900::reader::SerialSetWorkMode(Rec(), address, record);
  });
}

// ---- Gen2 -------------------------------------------------------------------

QM_API int32_t QM_CALL QM_G2_Inventory(int32_t address, int32_t flag, int32_t b1, int32_t b2,
                                       int32_t* count, int32_t* byte_count,
                                       unsigned char* records) {
  if (AnyNull(count, byte_count, records)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid
               ? qm900::module::Inventory(Rec(), address, flag, b1, b2, count, byte_count, records)
               : qm900::gen2::Inventory(Rec(), address, flag, b1, b2, count, byte_count, records);
  });
}

QM_API int32_t QM_CALL QM_G2_Read(int32_t address, int32_t epc_len, unsigned char* epc,
                                  int32_t bank, int32_t start, int32_t count, int32_t password,
                                  int32_t* data_len, unsigned char* data) {
  if (NullBuffer(epc, epc_len) || AnyNull(data_len, data)) return -1;
  return Guarded([&](int32_t mode) {
    if (mode != kModeHid) {
      return qm900::gen2::Read(Rec(), address, epc_len, epc, bank, start, count, password, data_len,
                               data);
    }
    return WithRetry([&] {
      return qm900::module::Read(Rec(), address, epc_len, epc, bank, start, count, password, data_len,
                                 data);
    });
  });
}

QM_API int32_t QM_CALL QM_G2_Write(int32_t address, int32_t epc_len, unsigned char* epc,
                                   int32_t bank, int32_t start, int32_t password,
                                   int32_t data_len, const unsigned char* data) {
  if (NullBuffer(epc, epc_len) || NullBuffer(data, data_len)) return -1;
  return Guarded([&](int32_t mode) {
    if (mode != kModeHid) {
      return qm900::gen2::Write(Rec(), address, epc_len, epc, bank, start, password, data_len, data);
    }
    return WithRetry([&] {
      return qm900::module::Write(Rec(), address, epc_len, epc, bank, start, password, data_len, data);
    });
  });
}

QM_API int32_t QM_CALL QM_G2_WriteEPC(int32_t address, int32_t epc_len, unsigned char* epc,
                                      int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    if (mode != kModeHid) return qm900::gen2::WriteEPC(Rec(), address, epc_len, epc, password);
    return WithRetry([&] { return qm900::module::WriteEPC(Rec(), address, epc_len, epc, password); });
  });
}

QM_API int32_t QM_CALL QM_G2_KillTag(int32_t address, int32_t epc_len, unsigned char* epc,
                                     int32_t kill_password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::module::KillTag(Rec(), address, epc_len, epc, kill_password)
                            : qm900::gen2::KillTag(Rec(), address, epc_len, epc, kill_password);
  });
}

QM_API int32_t QM_CALL QM_G2_SetProtected(int32_t address, int32_t epc_len, unsigned char* epc,
                                          int32_t target, int32_t action, int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid
               ? qm900::module::SetProtected(Rec(), address, epc_len, epc, target, action, password)
               : qm900::gen2::SetProtected(Rec(), address, epc_len, epc, target, action, password);
  });
}

QM_API int32_t QM_CALL QM_G2_Earse(int32_t address, int32_t epc_len, unsigned char* epc,
                                   int32_t bank, int32_t start, int32_t count, int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid
               ? qm900::module::Erase(Rec(), address, epc_len, epc, bank, start, count, password)
               : qm900::gen2::Erase(Rec(), address, epc_len, epc, bank, start, count, password);
  });
}

QM_API int32_t QM_CALL QM_G2_SetReadProtectedWithEPC(int32_t address, int32_t epc_len,
                                                     unsigned char* epc, int32_t password) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid
               ? qm900::module::SetReadProtectedWithEPC(Rec(), address, epc_len, epc, password)
               : qm900::gen2::SetReadProtectedWithEPC(Rec(), address, epc_len, epc, password);
  });
}

// These three have no HID-model operation: -1 there, without an exchange.
QM_API int32_t QM_CALL QM_G2_SetReadProtected(int32_t address, int32_t password) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? -1 : qm900::gen2::SetReadProtected(Rec(), address, password);
  });
}

QM_API int32_t QM_CALL QM_G2_SetUnlockReadProtected(int32_t address, int32_t password) {
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? -1 : qm900::gen2::SetUnlockReadProtected(Rec(), address, password);
  });
}

QM_API int32_t QM_CALL QM_G2_TestReadProtected(int32_t address, int32_t* value) {
  if (AnyNull(value)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? -1 : qm900::gen2::TestReadProtected(Rec(), address, value);
  });
}

QM_API int32_t QM_CALL QM_G2_SetEASAlert(int32_t address, int32_t epc_len, unsigned char* epc,
                                         int32_t password, int32_t flag) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::module::SetEASAlert(Rec(), address, epc_len, epc, password, flag)
                            : qm900::gen2::SetEASAlert(Rec(), address, epc_len, epc, password, flag);
  });
}

QM_API int32_t QM_CALL QM_G2_TestEASAlert(int32_t address, unsigned char* data) {
  if (AnyNull(data)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::module::TestEASAlert(Rec(), address, data)
                            : qm900::gen2::TestEASAlert(Rec(), address, data);
  });
}

QM_API int32_t QM_CALL QM_G2_LockUser(int32_t address, int32_t epc_len, unsigned char* epc,
                                      int32_t password, int32_t block) {
  if (NullBuffer(epc, epc_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? qm900::module::LockUser(Rec(), address, epc_len, epc, password, block)
                            : qm900::gen2::LockUser(Rec(), address, epc_len, epc, password, block);
  });
}

// ---- ISO 18000-6B (serial models only) ----------------------------------------

QM_API int32_t QM_CALL QM_6B_SingleInventory(int32_t address, unsigned char* uid) {
  if (AnyNull(uid)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable : qm900::iso6b::SingleInventory(Rec(), address, uid);
  });
}

QM_API int32_t QM_CALL QM_6B_MultiInventory(int32_t address, int32_t* count, unsigned char* uids) {
  if (AnyNull(count, uids)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable : qm900::iso6b::MultiInventory(Rec(), address, count, uids);
  });
}

QM_API int32_t QM_CALL QM_6B_Read(int32_t address, const unsigned char* uid, int32_t start,
                                  int32_t length, unsigned char* data) {
  if (AnyNull(uid, data)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable
                            : qm900::iso6b::Read(Rec(), address, uid, start, length, data);
  });
}

QM_API int32_t QM_CALL QM_6B_Write(int32_t address, const unsigned char* uid, int32_t start,
                                   int32_t data_len, const unsigned char* data) {
  if (AnyNull(uid) || NullBuffer(data, data_len)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable
                            : qm900::iso6b::Write(Rec(), address, uid, start, data_len, data);
  });
}

QM_API int32_t QM_CALL QM_6B_TestLock(int32_t address, const unsigned char* uid,
                                      int32_t byte_address, int32_t* value) {
  if (AnyNull(uid, value)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable
                            : qm900::iso6b::TestLock(Rec(), address, uid, byte_address, value);
  });
}

QM_API int32_t QM_CALL QM_6B_Lock(int32_t address, const unsigned char* uid,
                                  int32_t byte_address) {
  if (AnyNull(uid)) return -1;
  return Guarded([&](int32_t mode) {
    return mode == kModeHid ? kNotAvailable : qm900::iso6b::Lock(Rec(), address, uid, byte_address);
  });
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

QM_API int32_t QM_CALL DES3_CBC(int32_t direction, const unsigned char* key,
                                const unsigned char* in, unsigned char* out,
                                const unsigned char* iv) {
  if (AnyNull(key, in, out, iv)) return -1;
  return qm900::des::Des3Cbc(direction, key, in, out, iv);
}

}  // extern "C"
