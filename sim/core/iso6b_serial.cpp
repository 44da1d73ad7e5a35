// ISO 18000-6B commands of the serial reader (0x50 to 0x55), answered from
// the tags of the shared field.
#include <algorithm>
#include <string>

#include "serial_reader.h"
#include "tags_6b.h"

namespace sim {
namespace {

// Status bytes of the 6B commands (also listed in qm900-sim --help).
constexpr uint8_t kInventoryComplete = 0x15;  // every tag in the field is in this answer
constexpr uint8_t kInventoryMore = 0x16;      // the field holds more tags than one answer
                                              // carries; the next inventory goes on
constexpr uint8_t kNoTag = 0xFB;              // no tag (with that UID) in the field
constexpr uint8_t kByteLocked = 0xFC;         // a byte to write is locked; nothing written

// A serial answer's length byte counts 5 bytes of frame around its data and
// must stay under 255 for the host's 8-bit CRC count: 249 data bytes at most,
// the count byte and 31 UIDs for an inventory.
constexpr size_t kMaxAnswerData = 249;
constexpr size_t kMaxUidsPerAnswer = (kMaxAnswerData - 1) / Tag6B::kUidSize;

// The fixed parameter block the reader expects with a multiple inventory.
const Bytes kInventoryBlock = {0x01, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr size_t kHead = 1 + Tag6B::kUidSize;  // byte address, UID

Answer Refuse(uint8_t status) { return Answer{status, {}}; }

Answer MultiInventory(SerialReader& s, const Request& r) {
  if (r.data != kInventoryBlock) return Refuse(kStatusBadParameter);
  Field6B& f = s.world.iso6b;
  const size_t total = f.tags.size();
  const size_t n = std::min(total, kMaxUidsPerAnswer);
  const bool more = total > n;
  if (!more) f.next_inventory = 0;
  Bytes data{static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) {
    const Tag6B& t = f.tags[(f.next_inventory + i) % total];
    data.insert(data.end(), t.uid.begin(), t.uid.end());
  }
  if (more) f.next_inventory = (f.next_inventory + n) % total;
  return Answer{more ? kInventoryMore : kInventoryComplete, std::move(data)};
}

// The tag a tag-addressed request names (byte address, then UID), or null.
Tag6B* Addressed(SerialReader& s, const Request& r) { return s.world.iso6b.Find(r.data.data() + 1); }

}  // namespace

void Install6BSerialCommands(SerialReader& reader) {
  reader.Register(0x50, [](SerialReader& s, const Request& r) {
    if (!r.data.empty()) return Refuse(kStatusBadParameter);
    const auto& tags = s.world.iso6b.tags;
    if (tags.empty()) return Refuse(kNoTag);
    return Answer{0, Bytes(tags.front().uid.begin(), tags.front().uid.end())};
  });

  reader.Register(0x51, MultiInventory);

  reader.Register(0x52, [](SerialReader& s, const Request& r) {
    if (r.data.size() != kHead + 1) return Refuse(kStatusBadParameter);
    const size_t start = r.data[0];
    const size_t length = r.data[kHead];
    if (length == 0 || length > kMaxAnswerData || start + length > Tag6B::kMemory) {
      return Refuse(kStatusBadParameter);
    }
    const Tag6B* tag = Addressed(s, r);
    if (tag == nullptr) return Refuse(kNoTag);
    const auto from = tag->memory.begin() + static_cast<std::ptrdiff_t>(start);
    return Answer{0, Bytes(from, from + static_cast<std::ptrdiff_t>(length))};
  });

  reader.Register(0x53, [](SerialReader& s, const Request& r) {
    if (r.data.size() <= kHead) return Refuse(kStatusBadParameter);
    const size_t start = r.data[0];
    const size_t length = r.data.size() - kHead;
    if (start + length > Tag6B::kMemory) return Refuse(kStatusBadParameter);
    Tag6B* tag = Addressed(s, r);
    if (tag == nullptr) return Refuse(kNoTag);
    // All or nothing: one locked byte refuses the whole write.
    for (size_t i = start; i < start + length; ++i) {
      if (tag->locked[i]) {
        if (s.trace) s.trace("6B write refused: byte " + std::to_string(i) + " is locked");
        return Refuse(kByteLocked);
      }
    }
    std::copy(r.data.begin() + kHead, r.data.end(), tag->memory.begin() + static_cast<std::ptrdiff_t>(start));
    return Answer{0, {}};
  });

  reader.Register(0x54, [](SerialReader& s, const Request& r) {
    if (r.data.size() != kHead) return Refuse(kStatusBadParameter);
    const Tag6B* tag = Addressed(s, r);
    if (tag == nullptr) return Refuse(kNoTag);
    return Answer{0, {static_cast<uint8_t>(tag->locked[r.data[0]] ? 1 : 0)}};
  });

  reader.Register(0x55, [](SerialReader& s, const Request& r) {
    if (r.data.size() != kHead) return Refuse(kStatusBadParameter);
    Tag6B* tag = Addressed(s, r);
    if (tag == nullptr) return Refuse(kNoTag);
    // Locking is permanent; locking a locked byte again is no error.
    tag->locked[r.data[0]] = true;
    if (s.trace) s.trace("6B byte " + std::to_string(r.data[0]) + " locked");
    return Answer{0, {}};
  });
}

}  // namespace sim
