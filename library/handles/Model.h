// What each reader model does for each operation: one table per model,
// taken by a reader when it opens, so that no call asks again which model it
// is on. The 42 exports and the handle API both run their operations from
// here. A null entry: the model has no such operation, and nothing is sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/Connection.h"
#include "qm900_reader.h"

namespace qm900 {

struct ModelOps {
  int model;                // QM_MODEL_SERIAL or QM_MODEL_HID
  int32_t default_address;  // what QM_ADDRESS_DEFAULT names
  // The widest address, reader ID and power a request can carry: 8 bits on
  // the serial readers, 16 on the HID reader.
  int32_t field_max;

  // Reader parameters (Untreader, and the RF module's power query).
  int32_t (*change_baud)(Connection& c, int32_t address, int32_t baud);
  int32_t (*set_reader_id)(Connection& c, int32_t address, int32_t id);
  int32_t (*get_reader_id)(Connection& c, int32_t address);
  int32_t (*get_version)(Connection& c, int32_t address);
  int32_t (*get_serial_number)(Connection& c, int32_t address, uint8_t* serial);
  int32_t (*get_reader_no)(Connection& c, int32_t address, uint8_t* number);
  int32_t (*buzzer)(Connection& c, int32_t address, int32_t v1, int32_t v2, int32_t v3);
  int32_t (*led)(Connection& c, int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5);
  int32_t (*get_power)(Connection& c, int32_t address);
  int32_t (*set_power)(Connection& c, int32_t address, int32_t power);
  int32_t (*set_threshold)(Connection& c, int32_t address, int32_t threshold);
  int32_t (*get_threshold)(Connection& c, int32_t address);
  int32_t (*get_work_mode)(Connection& c, int32_t address, uint8_t* record);
  int32_t (*set_work_mode)(Connection& c, int32_t address, const uint8_t* record);

  // Gen2. The EPC argument is writable: the HID routines write the tag's EPC
  // back into it (never more than epc_len bytes); the serial ones only read
  // it. Start and count are words, as they travel. The HID reader's read,
  // write and EPC write are run a second time when the first fails: its RF
  // module often misses a tag on the first poll.
  int32_t (*inventory)(Connection& c, int32_t address, int32_t flag, int32_t b1, int32_t b2, int32_t* count,
                       int32_t* byte_count, uint8_t* records);
  // The same round as the handle API reports it: tags, QM_ codes.
  int (*inventory_tags)(Connection& c, int32_t address, const qm_inventory_request& request, qm_tag* tags,
                        size_t room, size_t* count, int* status);
  int32_t (*read_words)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                        uint8_t start_word, uint8_t word_count, int32_t password, int32_t* data_len,
                        uint8_t* data);
  int32_t (*write_words)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                         uint8_t start_word, int32_t password, int32_t data_len, const uint8_t* data);
  int32_t (*write_epc)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password);
  int32_t (*erase_words)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                         uint8_t start_word, uint8_t word_count, int32_t password);
  int32_t (*kill)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t kill_password);
  int32_t (*lock)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t target,
                  int32_t action, int32_t password);
  int32_t (*read_protect_epc)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc,
                              int32_t password);
  int32_t (*read_protect_all)(Connection& c, int32_t address, int32_t password);
  int32_t (*read_unprotect)(Connection& c, int32_t address, int32_t password);
  int32_t (*test_read_protect)(Connection& c, int32_t address, int32_t* value);
  int32_t (*set_eas)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                     int32_t flag);
  int32_t (*test_eas)(Connection& c, int32_t address, uint8_t* data, int32_t* length);
  int32_t (*lock_user)(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                       int32_t block);

  // ISO 18000-6B (Unt6b).
  int32_t (*inventory_6b_single)(Connection& c, int32_t address, uint8_t* uid);
  int32_t (*inventory_6b)(Connection& c, int32_t address, int32_t* count, uint8_t* uids);
  int32_t (*read_6b)(Connection& c, int32_t address, const uint8_t* uid, int32_t start, int32_t length,
                     uint8_t* data, int32_t* got);
  int32_t (*write_6b)(Connection& c, int32_t address, const uint8_t* uid, int32_t start, int32_t data_len,
                      const uint8_t* data);
  int32_t (*test_lock_6b)(Connection& c, int32_t address, const uint8_t* uid, int32_t byte_address,
                          int32_t* value);
  int32_t (*lock_6b)(Connection& c, int32_t address, const uint8_t* uid, int32_t byte_address);
};

// The table of a record's model (kModeSerial, kModeHid). A record with no
// model runs the serial table, whose routines then find no link.
const ModelOps& OpsOf(int32_t mode);

}  // namespace qm900
