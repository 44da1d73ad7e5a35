// DES, DES3 and DES3_CBC through the exported interface: published vectors,
// the algebraic properties the exports promise, and a cross-check against
// OpenSSL's DES on random keys and blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "qm900.h"

#ifdef QM900_HAVE_OPENSSL
// The DES_* block API is deprecated in OpenSSL 3 but is the reference we want.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#endif

namespace {

using Block = std::array<unsigned char, 8>;
using Key2 = std::array<unsigned char, 16>;

// Turns the first 2 * N hex digits of a text into N bytes, so FromHex<8>("85E813540F0AB405")
// starts with 0x85 and ends with 0x05. The text must have at least that many digits, because each
// step scans at hex + 2 * i without looking for the end.
template <size_t N>
std::array<unsigned char, N> FromHex(const char* hex) {
  std::array<unsigned char, N> out{};
  for (size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    // ADD_FAILURE marks the test failed but lets the loop go on with 0 in this byte. The fatal
    // macros return without a value, which a function that returns an array cannot do.
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) ADD_FAILURE() << "not hex: " << hex;
    out[i] = static_cast<unsigned char>(v);
  }
  return out;
}

// The upper-case %02X matters: results are compared as text with the upper-case vectors, and "0e"
// would not equal "0E".
std::string ToHex(const unsigned char* p, size_t n) {
  std::string s;
  // Two digits and the terminating zero.
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

std::string Hex(const Block& b) { return ToHex(b.data(), b.size()); }

// Direction 0 encrypts and 1 decrypts. The export's return value is dropped here, so it has its
// own tests: ReturnsLastOutputByte and, for the other two exports, FixedResults.
Block RunDes(int32_t dir, const Block& key, const Block& in) {
  Block out{};
  DES(dir, key.data(), in.data(), out.data());
  return out;
}

Block RunDes3(int32_t dir, const Key2& key, const Block& in) {
  Block out{};
  DES3(dir, key.data(), in.data(), out.data());
  return out;
}

Block RunCbc(int32_t dir, const Key2& key, const Block& in, const Block& iv) {
  Block out{};
  DES3_CBC(dir, key.data(), in.data(), out.data(), iv.data());
  return out;
}

// Builds a two-key DES3 key: k1 fills bytes 0 to 7 and k2 bytes 8 to 15.
Key2 Join(const Block& k1, const Block& k2) {
  Key2 k{};
  std::copy(k1.begin(), k1.end(), k.begin());
  std::copy(k2.begin(), k2.end(), k.begin() + 8);
  return k;
}

// Takes one draw of the generator per byte and keeps its low 8 bits. The tests seed with fixed
// numbers, so a failure comes back on the next run; adding or reordering calls changes the data
// that follow.
template <typename Array>
Array Random(std::mt19937& rng) {
  Array a{};
  for (auto& b : a) b = static_cast<unsigned char>(rng());
  return a;
}

// One known answer as hex texts. The key has 16 digits for DES and 32 for DES3; plain and cipher
// must be upper case, since they are compared with the output of Hex().
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The textbook example, rows of the NIST SP 800-17 variable-plaintext and
// variable-key tables, and the weak key 0101...01 (also written as all zeros,
// which differs only in parity bits).
constexpr Vector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
};

TEST(Des, KnownAnswersBothDirections) {
  for (const Vector& v : kDesVectors) {
    SCOPED_TRACE(std::string(v.key) + " " + v.plain);
    const Block key = FromHex<8>(v.key);
    EXPECT_EQ(Hex(RunDes(0, key, FromHex<8>(v.plain))), v.cipher);
    EXPECT_EQ(Hex(RunDes(1, key, FromHex<8>(v.cipher))), v.plain);
  }
}

TEST(Des, WeakKeysAreTheirOwnInverse) {
  for (const char* weak : {"0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E"}) {
    SCOPED_TRACE(weak);
    const Block key = FromHex<8>(weak);
    const Block plain = FromHex<8>("0123456789ABCDEF");
    const Block once = RunDes(0, key, plain);
    // Without this line a DES that just copied its input would pass the test, as copying is its
    // own inverse too.
    EXPECT_NE(once, plain);
    EXPECT_EQ(RunDes(0, key, once), plain);
  }
}

// Rivest's test: x[i+1] = E(x[i], key x[i]) for even i, D(...) for odd i.
// A single wrong table entry or wiring fault changes the final value.
TEST(Des, RivestRecurrence) {
  Block x = FromHex<8>("9474B8E8C73BCA7D");
  // The block serves as both key and input. RunDes writes to a block of its own, so x changes only
  // once the step is done.
  for (int i = 0; i < 16; ++i) x = RunDes(i % 2, x, x);
  EXPECT_EQ(Hex(x), "1B1A2DDB4C642438");
}

TEST(Des, ReturnsLastOutputByte) {
  Block out{};
  const Block key = FromHex<8>("133457799BBCDFF1");
  const Block in = FromHex<8>("0123456789ABCDEF");
  EXPECT_EQ(DES(0, key.data(), in.data(), out.data()), 0x05);
  // Decrypts in place what the call above left in out, so the two lines must keep their order. The
  // plaintext 0123456789ABCDEF ends in EF, the value returned.
  EXPECT_EQ(DES(1, key.data(), out.data(), out.data()), 0xEF);
}

// Vectors from OpenSSL's des-ede (two-key EDE) and des-ede-cbc.
TEST(Des3, TwoKeyEdeKnownAnswers) {
  // The first 16 digits of a key are K1, the other 16 are K2.
  const Vector vectors[] = {
      {"0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDE7", "7F1D0A77826B8AFF"},
      {"133457799BBCDFF10E329232EA6D0D73", "0000000000000000", "5227A2C4F2103FB5"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key);
    const Key2 key = FromHex<16>(v.key);
    EXPECT_EQ(Hex(RunDes3(0, key, FromHex<8>(v.plain))), v.cipher);
    EXPECT_EQ(Hex(RunDes3(1, key, FromHex<8>(v.cipher))), v.plain);
  }
}

// CBC XORs the IV into the plaintext before encrypting and into the result after decrypting: the
// first byte enters DES3 as 4E ^ 12 = 5C. An IV applied on the wrong side fails one of the two
// lines.
TEST(Des3Cbc, OneBlockKnownAnswer) {
  const Key2 key = FromHex<16>("0123456789ABCDEFFEDCBA9876543210");
  const Block iv = FromHex<8>("1234567890ABCDEF");
  EXPECT_EQ(Hex(RunCbc(0, key, FromHex<8>("4E6F772069732074"), iv)), "F85D4AB92066789E");
  EXPECT_EQ(Hex(RunCbc(1, key, FromHex<8>("F85D4AB92066789E"), iv)), "4E6F772069732074");
}

// Unlike DES, these two return a constant that does not depend on the data or the direction: 1
// from DES3 and 0 from DES3_CBC.
TEST(Des3, FixedResults) {
  const Key2 key = FromHex<16>("0123456789ABCDEFFEDCBA9876543210");
  const Block in{}, iv{};
  Block out{};
  for (int32_t dir : {0, 1}) {
    EXPECT_EQ(DES3(dir, key.data(), in.data(), out.data()), 1);
    EXPECT_EQ(DES3_CBC(dir, key.data(), in.data(), out.data(), iv.data()), 0);
  }
}

// The inner call encrypts and the outer one decrypts with the same key and IV. This alone cannot
// tell DES from another invertible function; the known answers do that.
TEST(DesProperties, RoundTripAllThree) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const auto k1 = Random<Block>(rng);
    const auto k2 = Random<Key2>(rng);
    const auto in = Random<Block>(rng);
    const auto iv = Random<Block>(rng);
    EXPECT_EQ(RunDes(1, k1, RunDes(0, k1, in)), in);
    EXPECT_EQ(RunDes3(1, k2, RunDes3(0, k2, in)), in);
    EXPECT_EQ(RunCbc(1, k2, RunCbc(0, k2, in, iv), iv), in);
  }
}

// With K1 = K2 the encrypt-decrypt-encrypt chain collapses: the middle step undoes the first, and
// a single DES is left. It fails if the middle step runs in the wrong direction.
TEST(DesProperties, Des3WithEqualHalvesIsDes) {
  std::mt19937 rng(11);
  for (int i = 0; i < 100; ++i) {
    const auto k = Random<Block>(rng);
    const auto in = Random<Block>(rng);
    for (int32_t dir : {0, 1}) {
      EXPECT_EQ(RunDes3(dir, Join(k, k), in), RunDes(dir, k, in)) << "direction " << dir;
    }
  }
}

// XOR with zeros changes nothing, so only the DES3 step remains.
TEST(DesProperties, CbcWithZeroIvIsDes3) {
  std::mt19937 rng(13);
  for (int i = 0; i < 100; ++i) {
    const auto k = Random<Key2>(rng);
    const auto in = Random<Block>(rng);
    for (int32_t dir : {0, 1}) {
      EXPECT_EQ(RunCbc(dir, k, in, Block{}), RunDes3(dir, k, in)) << "direction " << dir;
    }
  }
}

// Only the low byte of the direction counts.
TEST(DesProperties, DirectionUsesLowByteOnly) {
  const Block k = FromHex<8>("133457799BBCDFF1");
  const Key2 k2 = FromHex<16>("0123456789ABCDEFFEDCBA9876543210");
  const Block in = FromHex<8>("0123456789ABCDEF");
  const Block iv = FromHex<8>("1234567890ABCDEF");
  struct Case {
    int32_t dir;
    bool encrypts;
  };
  // 256 is 0x100 and INT32_MIN is 0x80000000, both with a low byte of 00, so they encrypt. The
  // decrypting rows end in 01 or FF: 255 and -1 must act like 1 although they are not equal to it.
  const Case cases[] = {{256, true},  {0x7fffff00, true}, {INT32_MIN, true}, {1, false},
                        {255, false}, {0x101, false},     {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const int32_t same = c.encrypts ? 0 : 1;
    EXPECT_EQ(RunDes(c.dir, k, in), RunDes(same, k, in));
    EXPECT_EQ(RunDes3(c.dir, k2, in), RunDes3(same, k2, in));
    EXPECT_EQ(RunCbc(c.dir, k2, in, iv), RunCbc(same, k2, in, iv));
  }
}

TEST(DesProperties, ParityBitsAreIgnored) {
  std::mt19937 rng(17);
  for (int i = 0; i < 100; ++i) {
    auto k = Random<Key2>(rng);
    auto flipped = k;
    // Only bit 0 of a byte, its parity bit in a DES key, may change: 0x13 can become 0x12 but no
    // other value.
    for (auto& b : flipped) b ^= static_cast<unsigned char>(rng() & 1);
    flipped[static_cast<size_t>(i % 16)] ^= 1;  // at least one flip
    const auto in = Random<Block>(rng);
    // DES gets the first eight bytes of each key, DES3 all sixteen.
    const Block k1{k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7]};
    const Block f1{flipped[0], flipped[1], flipped[2], flipped[3],
                   flipped[4], flipped[5], flipped[6], flipped[7]};
    for (int32_t dir : {0, 1}) {
      EXPECT_EQ(RunDes(dir, f1, in), RunDes(dir, k1, in));
      EXPECT_EQ(RunDes3(dir, flipped, in), RunDes3(dir, k, in));
    }
  }
}

TEST(DesProperties, OutputMayAliasInputAndIvIsOnlyRead) {
  std::mt19937 rng(19);
  for (int i = 0; i < 50; ++i) {
    const auto k1 = Random<Block>(rng);
    const auto k2 = Random<Key2>(rng);
    const auto in = Random<Block>(rng);
    const auto iv = Random<Block>(rng);
    for (int32_t dir : {0, 1}) {
      SCOPED_TRACE(dir);
      // The same buffer is input and output; the expected value comes from a run with separate
      // buffers. Each call overwrites buf, so it is filled again before the next one.
      Block buf = in;
      DES(dir, k1.data(), buf.data(), buf.data());
      EXPECT_EQ(buf, RunDes(dir, k1, in));
      buf = in;
      DES3(dir, k2.data(), buf.data(), buf.data());
      EXPECT_EQ(buf, RunDes3(dir, k2, in));
      buf = in;
      Block ivCopy = iv;
      DES3_CBC(dir, k2.data(), buf.data(), buf.data(), ivCopy.data());
      // As the IV is not advanced, a caller that chains several blocks has to pass the previous
      // ciphertext block itself.
      EXPECT_EQ(ivCopy, iv);
      EXPECT_EQ(buf, RunCbc(dir, k2, in, iv));
    }
  }
}

#ifdef QM900_HAVE_OPENSSL
TEST(DesOpenSsl, RandomKeysAndBlocksAgree) {
  std::mt19937 rng(23);
  for (int i = 0; i < 4000; ++i) {
    const auto key = Random<Key2>(rng);
    const auto in = Random<Block>(rng);
    const auto iv = Random<Block>(rng);
    DES_cblock k1, k2, blockIn, ref, ivec;
    std::copy(key.begin(), key.begin() + 8, k1);
    std::copy(key.begin() + 8, key.end(), k2);
    std::copy(in.begin(), in.end(), blockIn);
    DES_key_schedule ks1, ks2;
    // The unchecked variant is needed because random keys seldom have odd parity in all bytes, and
    // the checked one refuses those.
    DES_set_key_unchecked(&k1, &ks1);
    DES_set_key_unchecked(&k2, &ks2);
    const Block first{k1[0], k1[1], k1[2], k1[3], k1[4], k1[5], k1[6], k1[7]};

    for (int32_t dir : {0, 1}) {
      // OpenSSL counts the other way round: DES_ENCRYPT is 1 and DES_DECRYPT is 0.
      const int enc = dir == 0 ? DES_ENCRYPT : DES_DECRYPT;
      DES_ecb_encrypt(&blockIn, &ref, &ks1, enc);
      ASSERT_EQ(Hex(RunDes(dir, first, in)), ToHex(ref, 8)) << "DES key " << ToHex(k1, 8);
      // Passing ks1 again as the third key makes this the two-key form.
      DES_ecb3_encrypt(&blockIn, &ref, &ks1, &ks2, &ks1, enc);
      ASSERT_EQ(Hex(RunDes3(dir, key, in)), ToHex(ref, 8)) << "DES3 key " << Hex(first);
      // OpenSSL writes the next IV back into ivec, so it is loaded afresh for each direction;
      // otherwise the decryption would start from the ciphertext of the encryption.
      std::copy(iv.begin(), iv.end(), ivec);
      DES_ede2_cbc_encrypt(blockIn, ref, 8, &ks1, &ks2, &ivec, enc);
      ASSERT_EQ(Hex(RunCbc(dir, key, in, iv)), ToHex(ref, 8)) << "DES3_CBC key " << Hex(first);
    }
  }
}
#else
// Keeps the same test name in a build without OpenSSL, so the report shows a skipped test instead
// of none.
TEST(DesOpenSsl, RandomKeysAndBlocksAgree) {
  GTEST_SKIP() << "built without OpenSSL (libssl-dev): no cross-check";
}
#endif

}  // namespace
