// Gen2 (ISO 18000-6C) tags of the emulated field: real memory banks, lock
// state, read protection, EAS. Shared by the serial reader and the HID
// reader's RF module; each maps a Gen2Result to its own error answer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using TagBytes = std::vector<uint8_t>;

// Outcome of a tag operation. Each reader model turns these into its own
// status byte or error code.
enum class Gen2Result {
  kOk,
  kNoTag,          // no tag with that EPC answers (absent, killed or read-protected)
  kWrongPassword,  // access or kill password does not match (or kill password is 0)
  kLocked,         // the bank, password or user block is locked against this access
  kPastEnd,        // the address range runs past the end of the bank
  kBadParameter,   // no such bank or lock target, or a malformed range
};

// Memory banks and lock targets as Gen2 numbers them.
enum Gen2Bank : uint8_t { kBankReserved = 0, kBankEpc = 1, kBankTid = 2, kBankUser = 3 };
enum Gen2LockTarget : uint8_t {
  kLockKill = 0,
  kLockAccess = 1,
  kLockEpc = 2,
  kLockTid = 3,
  kLockUser = 4,
};

// Gen2 CRC-16 (poly 0x1021, preset 0xFFFF, result inverted): the StoredCRC
// that heads EPC memory.
uint16_t Gen2Crc16(const uint8_t* p, size_t n);

struct Gen2Tag {
  // Memory as the tag holds it. Reserved: kill password (bytes 0-3), access
  // password (4-7). EPC: StoredCRC, PC, EPC words, then unused room up to the
  // bank's capacity. TID and user: as loaded.
  TagBytes reserved = TagBytes(8, 0);
  TagBytes epc_bank;
  TagBytes tid;
  TagBytes user;
  // Two lock bits per target, indexed by Gen2LockTarget: bit 1 = password
  // (write) lock, bit 0 = permalock.
  uint8_t lock[5] = {};
  std::vector<bool> user_permalocked;  // per user block (one word): never writable again
  bool read_protected = false;
  bool eas = false;
  bool killed = false;
  uint8_t level = 0x80;  // received signal level the reader reports (RSSI-like)

  // Builds a tag with this EPC (whole words, at most 31), TID and user memory.
  static Gen2Tag Make(const TagBytes& epc, const TagBytes& tid, const TagBytes& user);

  // The EPC the tag backscatters: the number of words its PC announces.
  TagBytes Epc() const;
  // A bank's memory as it is, without the lock rules; null for no such bank.
  const TagBytes* Memory(uint8_t bank) const;
  uint16_t Pc() const { return static_cast<uint16_t>(epc_bank[2] << 8 | epc_bank[3]); }
  uint32_t KillPassword() const;
  uint32_t AccessPassword() const;
  // Answers inventories: not killed and not read-protected.
  bool Visible() const { return !killed && !read_protected; }

  // Access with a password, as a reader does before a memory operation: 0
  // leaves a tag whose access password is set in the open state (secured
  // when its password is 0 too); a matching password secures it; any other
  // is kWrongPassword.
  Gen2Result Access(uint32_t password, bool* secured) const;

  // Word-addressed memory operations in the given state. Count 0 on a read
  // means "to the end of the bank" (as Gen2 Read does).
  Gen2Result Read(bool secured, uint8_t bank, uint32_t word, uint32_t count, TagBytes* out) const;
  Gen2Result Write(bool secured, uint8_t bank, uint32_t word, const TagBytes& data);
  // Sets the action of one lock target (action bits as Gen2: bit 1 lock,
  // bit 0 permanent). Needs the secured state; a permalocked target cannot
  // change.
  Gen2Result Lock(bool secured, uint8_t target, uint8_t action);
  // The 20-bit payload of the Gen2 Lock command: mask bits 19..10, action
  // bits 9..0, two per target from kill to user.
  Gen2Result LockPayload(bool secured, uint32_t payload);
  Gen2Result Kill(uint32_t kill_password);
  Gen2Result SetReadProtect(bool secured);
  Gen2Result SetEas(bool secured, bool on);
  // Permalocks one user block (one word).
  Gen2Result PermalockUserBlock(bool secured, uint32_t block);

 private:
  // Recomputes the StoredCRC after the PC or EPC changed.
  void UpdateCrc();
  // Whether a write-capable access to this target is allowed in this state.
  bool Writable(uint8_t target, bool secured) const;
};

class Gen2Field {
 public:
  std::vector<Gen2Tag> tags;

  // The visible tag whose EPC is exactly `epc`, or null.
  Gen2Tag* Find(const TagBytes& epc);
  // The first tag that answers in the field, or null: the one a reader acts
  // on when a command names no EPC.
  Gen2Tag* First();
  // The first read-protected (not killed) tag whose access password is
  // `password`; *any_protected tells whether there was one at all.
  Gen2Tag* FindProtected(uint32_t password, bool* any_protected);
  // Number of visible tags with the EAS bit set.
  int EasAlarms() const;
  size_t VisibleCount() const;
};

// Random but seeded population of n tags: 12-byte EPC, 12-byte TID, 64 bytes
// of user memory, passwords 0, levels 0x40..0xC0.
void PopulateGen2(Gen2Field& field, int n, uint32_t seed);
// One tag per line: EPC hex, optional TID hex, optional user hex ("-" for an
// empty field), then optional key=value words: access=HEX kill=HEX
// level=N. '#' starts a comment. False with a message in *error when the
// file cannot be used.
bool LoadGen2File(Gen2Field& field, const std::string& path, std::string* error);

}  // namespace sim
