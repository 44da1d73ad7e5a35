// DES and two-key Triple-DES on single 8-byte blocks. The standard's tables
// are written out below; everything the rounds use at run time (combined
// S-box/P tables, key-schedule lookup tables) is derived from them at compile
// time, and compile-time checks tie the shortcuts back to the plain tables.
#include "cipher/Des3.h"

#include <array>
#include <cstddef>
#include <utility>

namespace qm900::des {
namespace {

// ---- The standard's tables (bit numbers start at 1) ------------------------

constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kS[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                   {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                   {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                   {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                  {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                   {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                   {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                   {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                  {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                   {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                   {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                   {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                  {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                   {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                   {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                   {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                  {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                   {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                   {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                   {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                  {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                   {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                   {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                   {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                  {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                   {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                   {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                   {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                  {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                   {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                   {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                   {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr int kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// ---- Sanity of the tables as typed -----------------------------------------

template <size_t N>
constexpr bool IsPermutation(const uint8_t (&t)[N]) {
  bool seen[N + 1] = {};
  for (uint8_t v : t) {
    if (v < 1 || v > N || seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kS) {
    for (const auto& row : box) {
      bool seen[16] = {};
      for (uint8_t v : row) {
        if (v > 15 || seen[v]) return false;
        seen[v] = true;
      }
    }
  }
  return true;
}

constexpr bool Pc1SkipsParityBits() {
  bool seen[65] = {};
  for (uint8_t v : kPc1) {
    if (v < 1 || v > 64 || v % 8 == 0 || seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

// The first half of a round key comes from C, the second from D.
constexpr bool Pc2SplitsHalves() {
  bool seen[57] = {};
  for (int n = 0; n < 48; ++n) {
    const int v = kPc2[n];
    if (v < 1 || v > 56 || seen[v] || (n < 24) != (v <= 28)) return false;
    seen[v] = true;
  }
  return true;
}

static_assert(IsPermutation(kIp) && IsPermutation(kP), "IP or P mistyped");
static_assert(SBoxRowsArePermutations(), "an S-box row is mistyped");
static_assert(Pc1SkipsParityBits() && Pc2SplitsHalves(), "PC-1 or PC-2 mistyped");

// ---- Internal layout -------------------------------------------------------
//
// A block is held as two 32-bit words. After the initial permutation the
// halves L and R are kept with bit 1 in the top bit, rotated left by one. In
// that form the eight 6-bit groups of the expansion E are plain byte fields:
// rotr(R', 4) carries the groups of S1, S3, S5, S7 at bits 24, 16, 8, 0 and
// R' itself those of S2, S4, S6, S8. A round key is laid out the same way (high
// word for the odd-numbered boxes, low word for the even), so a round is two
// XORs and eight lookups, and E is never computed.

constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }

// Bit `n` (1 = most significant) of a word of `width` bits.
constexpr uint64_t Bit(int n, int width) { return uint64_t{1} << (width - n); }

struct Halves {
  uint32_t l, r;
};

// The initial permutation as five swap-moves; its output is the rotated form.
constexpr Halves InitialPermutation(uint32_t l, uint32_t r) {
  uint32_t t = ((l >> 4) ^ r) & 0x0f0f0f0fu;
  r ^= t;
  l ^= t << 4;
  t = ((l >> 16) ^ r) & 0x0000ffffu;
  r ^= t;
  l ^= t << 16;
  t = ((r >> 2) ^ l) & 0x33333333u;
  l ^= t;
  r ^= t << 2;
  t = ((r >> 8) ^ l) & 0x00ff00ffu;
  l ^= t;
  r ^= t << 8;
  r = Rotl(r, 1);
  t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  l = Rotl(l, 1);
  return {l, r};
}

// The same swap-moves undone in reverse order: the inverse permutation.
constexpr Halves FinalPermutation(uint32_t l, uint32_t r) {
  l = Rotr(l, 1);
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  r = Rotr(r, 1);
  t = ((r >> 8) ^ l) & 0x00ff00ffu;
  l ^= t;
  r ^= t << 8;
  t = ((r >> 2) ^ l) & 0x33333333u;
  l ^= t;
  r ^= t << 2;
  t = ((l >> 16) ^ r) & 0x0000ffffu;
  r ^= t;
  l ^= t << 16;
  t = ((l >> 4) ^ r) & 0x0f0f0f0fu;
  r ^= t;
  l ^= t << 4;
  return {l, r};
}

// Reference form of IP straight from the table, for the checks below only.
constexpr uint64_t IpByTable(uint64_t x) {
  uint64_t y = 0;
  for (int i = 1; i <= 64; ++i) {
    if (x & Bit(kIp[i - 1], 64)) y |= Bit(i, 64);
  }
  return y;
}

constexpr bool SwapMovesMatchIp() {
  for (int n = 1; n <= 64; ++n) {
    const uint64_t x = Bit(n, 64);
    const uint64_t y = IpByTable(x);
    const Halves h = InitialPermutation(uint32_t(x >> 32), uint32_t(x));
    if (h.l != Rotl(uint32_t(y >> 32), 1) || h.r != Rotl(uint32_t(y), 1)) return false;
    const Halves back = FinalPermutation(h.l, h.r);
    if (back.l != uint32_t(x >> 32) || back.r != uint32_t(x)) return false;
  }
  return true;
}
static_assert(SwapMovesMatchIp(), "swap-move permutations differ from IP");

// Position (bit index in a 64-bit word, high word = odd-numbered boxes) where
// bit `q` (0 = first) of the 6-bit group `box` (0-based) sits, both for the
// expansion of R and for a round key.
constexpr int FieldBit(int box, int q) { return (box % 2 == 0 ? 32 : 0) + 24 - 8 * (box / 2) + 5 - q; }

constexpr bool FieldsMatchExpansion() {
  for (int m = 1; m <= 32; ++m) {
    const uint32_t r = Rotl(uint32_t(Bit(m, 32)), 1);
    const uint64_t fields = uint64_t{Rotr(r, 4)} << 32 | r;
    for (int n = 1; n <= 48; ++n) {
      const bool want = kE[n - 1] == m;
      const bool got = (fields >> FieldBit((n - 1) / 6, (n - 1) % 6)) & 1;
      if (want != got) return false;
    }
  }
  return true;
}
static_assert(FieldsMatchExpansion(), "field layout differs from E");

// ---- Combined S-box and P tables ------------------------------------------

using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable MakeSp() {
  SpTable sp{};
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      const int s = kS[box][row][col];
      uint32_t out = 0;
      for (int i = 1; i <= 32; ++i) {
        const int pre = kP[i - 1];  // bit of the S-box outputs, 1..32
        if ((pre - 1) / 4 == box && ((s >> (3 - (pre - 1) % 4)) & 1)) {
          out |= uint32_t(Bit(i, 32));
        }
      }
      sp[box][v] = Rotl(out, 1);
    }
  }
  return sp;
}

alignas(64) constexpr SpTable kSp = MakeSp();

// ---- Key schedule tables ---------------------------------------------------
//
// PC-1 by one lookup per key byte (parity bit dropped): C in bits 32..59, D in
// bits 0..27, bit 1 of each at the top. PC-2 by one lookup per 7-bit chunk of
// the rotated C and D, giving the round key in the field layout above.

using Pc1Table = std::array<std::array<uint64_t, 128>, 8>;
using Pc2Table = std::array<std::array<uint64_t, 128>, 8>;  // C chunks 0..3, D chunks 4..7

constexpr Pc1Table MakePc1() {
  Pc1Table t{};
  for (int byte = 0; byte < 8; ++byte) {
    for (int v = 0; v < 128; ++v) {
      uint64_t cd = 0;
      for (int n = 1; n <= 56; ++n) {
        const int k = kPc1[n - 1];  // key bit, 1..64
        if ((k - 1) / 8 != byte) continue;
        const int col = (k - 1) % 8;  // 0..6: parity bits never appear
        if (!((v >> (6 - col)) & 1)) continue;
        cd |= n <= 28 ? Bit(n, 28) << 32 : Bit(n - 28, 28);
      }
      t[byte][v] = cd;
    }
  }
  return t;
}

constexpr Pc2Table MakePc2() {
  Pc2Table t{};
  for (int chunk = 0; chunk < 8; ++chunk) {
    for (int v = 0; v < 128; ++v) {
      uint64_t key = 0;
      for (int b = 0; b < 7; ++b) {
        if (!((v >> b) & 1)) continue;
        const int pos = 7 * (chunk % 4) + b;  // 0 = least significant of the 28
        const int cdBit = (chunk < 4 ? 0 : 28) + 28 - pos;
        for (int n = 1; n <= 48; ++n) {
          if (kPc2[n - 1] == cdBit) key |= uint64_t{1} << FieldBit((n - 1) / 6, (n - 1) % 6);
        }
      }
      t[chunk][v] = key;
    }
  }
  return t;
}

alignas(64) constexpr Pc1Table kPc1Lookup = MakePc1();
alignas(64) constexpr Pc2Table kPc2Lookup = MakePc2();

constexpr std::array<int, 16> MakeTotalShifts() {
  std::array<int, 16> t{};
  int total = 0;
  for (int i = 0; i < 16; ++i) t[i] = total += kShifts[i];
  return t;
}
constexpr std::array<int, 16> kTotalShifts = MakeTotalShifts();
static_assert(kTotalShifts[15] == 28, "C and D turn exactly once");

// `c2` and `d2` hold C (or D) twice side by side, so C rotated left by s is
// the 28 bits starting at bit 28 - s: every chunk is one shift and a mask.
template <int Shift>
inline uint64_t RoundKey(uint64_t c2, uint64_t d2) {
  constexpr int base = 28 - Shift;
  return kPc2Lookup[0][(c2 >> base) & 127] ^ kPc2Lookup[1][(c2 >> (base + 7)) & 127] ^
         kPc2Lookup[2][(c2 >> (base + 14)) & 127] ^ kPc2Lookup[3][(c2 >> (base + 21)) & 127] ^
         kPc2Lookup[4][(d2 >> base) & 127] ^ kPc2Lookup[5][(d2 >> (base + 7)) & 127] ^
         kPc2Lookup[6][(d2 >> (base + 14)) & 127] ^ kPc2Lookup[7][(d2 >> (base + 21)) & 127];
}

// C and D of a key, each doubled as above. Round keys are made from them as
// the rounds need them: the lookups do not depend on the block, so they run
// alongside the rounds' dependent chain instead of before it.
struct KeyHalves {
  uint64_t c2, d2;
  template <size_t Round>
  uint64_t Key() const {
    return RoundKey<kTotalShifts[Round]>(c2, d2);
  }
};

inline KeyHalves SplitKey(const uint8_t* key) {
  uint64_t cd = 0;
  for (int i = 0; i < 8; ++i) cd ^= kPc1Lookup[i][key[i] >> 1];
  const uint64_t c = cd >> 32;
  const uint64_t d = cd & 0x0fffffffu;
  return {c << 28 | c, d << 28 | d};
}

// ---- Rounds ----------------------------------------------------------------

inline uint32_t F(uint32_t r, uint64_t k) {
  const uint32_t a = Rotr(r, 4) ^ uint32_t(k >> 32);
  const uint32_t b = r ^ uint32_t(k);
  // Grouped as a tree so the round's dependent chain is three XORs deep.
  return ((kSp[0][(a >> 24) & 63] ^ kSp[2][(a >> 16) & 63]) ^ (kSp[4][(a >> 8) & 63] ^ kSp[6][a & 63])) ^
         ((kSp[1][(b >> 24) & 63] ^ kSp[3][(b >> 16) & 63]) ^ (kSp[5][(b >> 8) & 63] ^ kSp[7][b & 63]));
}

template <bool Reverse, typename Keys, size_t... I>
inline void RoundPairs(const Keys& keys, Halves& h, std::index_sequence<I...>) {
  ((h.l ^= F(h.r, keys.template Key < Reverse ? 15 - 2 * I : 2 * I > ()),
    h.r ^= F(h.l, keys.template Key < Reverse ? 14 - 2 * I : 2 * I + 1 > ())),
   ...);
}

// Sixteen rounds; the halves come out swapped, ready for the next pass or the
// final permutation (which takes R16 first).
template <bool Reverse, typename Keys>
inline void Rounds(const Keys& keys, Halves& h) {
  RoundPairs<Reverse>(keys, h, std::make_index_sequence<8>{});
  h = {h.r, h.l};
}

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline Halves Load(const uint8_t* in) { return InitialPermutation(Load32(in), Load32(in + 4)); }

inline void Store(const Halves& h, uint8_t* out) {
  const Halves o = FinalPermutation(h.l, h.r);
  Store32(out, o.l);
  Store32(out + 4, o.r);
}

inline bool Encrypts(int32_t direction) { return (direction & 0xff) == 0; }

// Two-key EDE (or its inverse) on a block already in the rotated form; the
// final and initial permutations between the passes cancel and are skipped.
// K1's round keys are made twice rather than stored: the rounds are bound by
// their dependent chain, and the extra lookups fit in beside it.
inline void Ede(bool encrypt, const uint8_t* key, Halves& h) {
  const KeyHalves k1 = SplitKey(key);
  const KeyHalves k2 = SplitKey(key + 8);
  if (encrypt) {
    Rounds<false>(k1, h);
    Rounds<true>(k2, h);
    Rounds<false>(k1, h);
  } else {
    Rounds<true>(k1, h);
    Rounds<false>(k2, h);
    Rounds<true>(k1, h);
  }
}

}  // namespace

int32_t Des(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out) {
  const KeyHalves ks = SplitKey(key);
  Halves h = Load(in);
  if (Encrypts(direction)) {
    Rounds<false>(ks, h);
  } else {
    Rounds<true>(ks, h);
  }
  Store(h, out);
  return out[7];
}

int32_t Des3(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out) {
  Halves h = Load(in);
  Ede(Encrypts(direction), key, h);
  Store(h, out);
  return 1;
}

int32_t Des3Cbc(int32_t direction, const uint8_t* key, const uint8_t* in, uint8_t* out, const uint8_t* iv) {
  // Everything is read before `out` is written: it may alias `in` or `iv`.
  const uint32_t ivHi = Load32(iv);
  const uint32_t ivLo = Load32(iv + 4);
  const bool encrypt = Encrypts(direction);
  Halves h;
  if (encrypt) {
    h = InitialPermutation(Load32(in) ^ ivHi, Load32(in + 4) ^ ivLo);
  } else {
    h = Load(in);
  }
  Ede(encrypt, key, h);
  const Halves o = FinalPermutation(h.l, h.r);
  if (encrypt) {
    Store32(out, o.l);
    Store32(out + 4, o.r);
  } else {
    Store32(out, o.l ^ ivHi);
    Store32(out + 4, o.r ^ ivLo);
  }
  return 0;
}

}  // namespace qm900::des
