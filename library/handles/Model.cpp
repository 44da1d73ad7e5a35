// The two models' tables of operations, and the handle API's inventory round
// of each (the one operation whose result takes a different shape per model).
#include "handles/Model.h"

#include <cstring>

#include "handles/Handle.h"
#include "platform/clock.h"
#include "protocol/Unt6b.h"
#include "protocol/Unt6chid.h"
#include "protocol/Untgen2.h"
#include "protocol/Untreader.h"

namespace qm900 {
namespace {

// A serial routine that takes the EPC read-only, in a slot whose EPC is
// writable (the HID routines write the tag's EPC back into it).
template <auto F>
struct ReadOnlyEpc;
template <typename... A, int32_t (*F)(Connection&, int32_t, int32_t, const uint8_t*, A...)>
struct ReadOnlyEpc<F> {
  static int32_t Run(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, A... rest) {
    return F(c, address, epc_len, epc, rest...);
  }
};

// The HID reader's operations that get a second run when the first fails:
// its RF module often misses a tag on the first poll. The second run takes
// the EPC buffer as the first left it.
template <auto F>
struct Twice;
template <typename... A, int32_t (*F)(Connection&, A...)>
struct Twice<F> {
  static int32_t Run(Connection& c, A... a) {
    const int32_t first = F(c, a...);
    return first > 0 ? first : F(c, a...);
  }
};

int SerialInventoryTags(Connection& c, int32_t address, const qm_inventory_request& req, qm_tag* tags,
                        size_t room, size_t* count, int* status) {
  int32_t n = 0, bytes = 0;
  uint8_t records[kBufSize];
  const int32_t v = gen2::Inventory(c, address, req.flag, req.b1, req.b2, &n, &bytes, records);
  if (v < 1) {
    // An answer that came whole but with a status outside 1..4.
    if (c.outcome.fault == Fault::kNone) return QM_E_STATUS(c.outcome.status);
    return CodeOf(c.outcome);
  }
  // Records: length byte, EPC. The count byte may claim more than the
  // answer carries; only records that are there are taken, and a record
  // that runs past the answer makes it no inventory at all.
  const int64_t now = platform::WallClockUs();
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
}

// The HID reader reports one tag a poll, with its level; request flags do
// not apply.
int HidInventoryTags(Connection& c, int32_t address, const qm_inventory_request& /*req*/, qm_tag* tags,
                     size_t room, size_t* count, int* status) {
  module::TagRead tag;
  const int32_t v = module::InventoryTag(c, address, &tag);
  if (v <= 0) return CodeOf(c.outcome);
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
  t.time_us = platform::WallClockUs();
  return QM_OK;
}

// Both tables, an operation a row: what the serial readers run, what the HID
// reader runs (null: the model has no such operation).
struct Tables {
  ModelOps serial{};
  ModelOps hid{};
};

template <typename T>
struct Same {
  using Type = T;
};

template <typename Fn>
void Row(Tables& t, Fn ModelOps::*slot, typename Same<Fn>::Type serial, typename Same<Fn>::Type hid) {
  t.serial.*slot = serial;
  t.hid.*slot = hid;
}

Tables Build() {
  Tables t;
  t.serial.model = QM_MODEL_SERIAL;
  t.serial.default_address = 0xFF;
  t.serial.field_max = 0xFF;
  t.hid.model = QM_MODEL_HID;
  t.hid.default_address = 0;
  t.hid.field_max = 0xFFFF;
  //  operation                      serial readers                                  HID reader
  Row(t, &ModelOps::change_baud, reader::SerialChangeBaud, nullptr);
  Row(t, &ModelOps::set_reader_id, reader::SerialSetReaderID, reader::HidSetReaderID);
  Row(t, &ModelOps::get_reader_id, reader::SerialGetReaderID, reader::HidGetReaderID);
  Row(t, &ModelOps::get_version, reader::SerialGetReaderVersion, reader::HidGetReaderVersion);
  Row(t, &ModelOps::get_serial_number, nullptr, reader::HidGetReaderSerial);
  Row(t, &ModelOps::get_reader_no, nullptr, reader::HidGetReaderNo);
  Row(t, &ModelOps::buzzer, nullptr, reader::HidBuzzer);
  Row(t, &ModelOps::led, nullptr, reader::HidLed);
  Row(t, &ModelOps::get_power, reader::SerialGetPower, module::GetPower);
  Row(t, &ModelOps::set_power, reader::SerialSetPower, reader::HidSetPower);
  Row(t, &ModelOps::set_threshold, nullptr, reader::HidSetInventoryThreshold);
  Row(t, &ModelOps::get_threshold, nullptr, reader::HidGetInventoryThreshold);
  Row(t, &ModelOps::get_work_mode, reader::SerialGetWorkMode, nullptr);
  Row(t, &ModelOps::set_work_mode, reader::SerialSetWorkMode, nullptr);
  Row(t, &ModelOps::inventory, gen2::Inventory, module::Inventory);
  Row(t, &ModelOps::inventory_tags, SerialInventoryTags, HidInventoryTags);
  Row(t, &ModelOps::read_words, ReadOnlyEpc<gen2::ReadWords>::Run, Twice<module::ReadWords>::Run);
  Row(t, &ModelOps::write_words, ReadOnlyEpc<gen2::WriteWords>::Run, Twice<module::WriteWords>::Run);
  Row(t, &ModelOps::write_epc, ReadOnlyEpc<gen2::WriteEPC>::Run, Twice<module::WriteEPC>::Run);
  Row(t, &ModelOps::erase_words, ReadOnlyEpc<gen2::EraseWords>::Run, module::EraseWords);
  Row(t, &ModelOps::kill, ReadOnlyEpc<gen2::KillTag>::Run, module::KillTag);
  Row(t, &ModelOps::lock, ReadOnlyEpc<gen2::SetProtected>::Run, module::SetProtected);
  Row(t, &ModelOps::read_protect_epc, ReadOnlyEpc<gen2::SetReadProtectedWithEPC>::Run,
      module::SetReadProtectedWithEPC);
  Row(t, &ModelOps::read_protect_all, gen2::SetReadProtected, nullptr);
  Row(t, &ModelOps::read_unprotect, gen2::SetUnlockReadProtected, nullptr);
  Row(t, &ModelOps::test_read_protect, gen2::TestReadProtected, nullptr);
  Row(t, &ModelOps::set_eas, ReadOnlyEpc<gen2::SetEASAlert>::Run, module::SetEASAlert);
  Row(t, &ModelOps::test_eas, gen2::TestEASAlert, module::TestEASAlert);
  Row(t, &ModelOps::lock_user, ReadOnlyEpc<gen2::LockUser>::Run, module::LockUser);
  Row(t, &ModelOps::inventory_6b_single, iso6b::SingleInventory, nullptr);
  Row(t, &ModelOps::inventory_6b, iso6b::MultiInventory, nullptr);
  Row(t, &ModelOps::read_6b, iso6b::Read, nullptr);
  Row(t, &ModelOps::write_6b, iso6b::Write, nullptr);
  Row(t, &ModelOps::test_lock_6b, iso6b::TestLock, nullptr);
  Row(t, &ModelOps::lock_6b, iso6b::Lock, nullptr);
  return t;
}

}  // namespace

const ModelOps& OpsOf(int32_t mode) {
  static const Tables tables = Build();
  return mode == kModeHid ? tables.hid : tables.serial;
}

}  // namespace qm900
