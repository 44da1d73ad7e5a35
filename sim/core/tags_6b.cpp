// ISO 18000-6B tag population of the emulator.
#include "tags_6b.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace sim {

Tag6B Tag6B::Make(const std::array<uint8_t, kUidSize>& uid) {
  Tag6B t;
  t.uid = uid;
  std::copy(uid.begin(), uid.end(), t.memory.begin());
  std::fill(t.locked.begin(), t.locked.begin() + kUidSize, true);
  return t;
}

Tag6B* Field6B::Find(const uint8_t* uid) {
  for (Tag6B& t : tags) {
    if (std::memcmp(t.uid.data(), uid, Tag6B::kUidSize) == 0) return &t;
  }
  return nullptr;
}

void Populate6B(Field6B& field, int n, uint32_t seed) {
  // Its own stream (seed mixed with a constant), so adding 6B tags does not
  // change a Gen2 population drawn from the same --seed.
  std::mt19937 rng(seed ^ 0x6B6B6B6Bu);
  std::set<std::array<uint8_t, Tag6B::kUidSize>> seen;
  for (const Tag6B& t : field.tags) seen.insert(t.uid);
  for (int made = 0; made < n;) {
    std::array<uint8_t, Tag6B::kUidSize> uid{0xE0, 0x04};
    for (int i = 2; i < Tag6B::kUidSize; ++i) uid[i] = static_cast<uint8_t>(rng());
    if (!seen.insert(uid).second) continue;
    field.tags.push_back(Tag6B::Make(uid));
    ++made;
  }
}

}  // namespace sim
