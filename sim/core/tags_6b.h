// ISO 18000-6B tags in the emulated field: an 8-byte UID, 256 bytes of
// memory and a lock bit per byte. Bytes 0-7 hold the UID and are locked from
// the factory, as on real tags.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct Tag6B {
  static constexpr int kMemory = 256;
  static constexpr int kUidSize = 8;

  std::array<uint8_t, kUidSize> uid{};
  std::array<uint8_t, kMemory> memory{};
  std::array<bool, kMemory> locked{};

  // A tag with this UID in bytes 0-7, those bytes locked, the rest 0.
  static Tag6B Make(const std::array<uint8_t, kUidSize>& uid);
};

struct Field6B {
  std::vector<Tag6B> tags;
  // Where the next multiple inventory starts when the last one could not
  // carry every tag.
  size_t next_inventory = 0;

  // The tag with this UID, or null.
  Tag6B* Find(const uint8_t* uid);
};

// Random but seeded population of n tags with distinct UIDs (E0 04, then six
// bytes of the seeded stream).
void Populate6B(Field6B& field, int n, uint32_t seed);

}  // namespace sim
