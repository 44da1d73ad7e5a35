// GS1 tag data: the standard's example EPCs both ways, non-GS1 EPCs passing
// through as raw, the refusals of encoding, GS1 keys to URIs, and round trips
// over random values of every scheme and partition.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qm900.hpp"
#include "qm900_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Converts two digits per byte; a last odd digit is dropped by the `i + 1` bound. `std::stoul`
// throws on text that is not hex, so a refusal text from Encode passed in here ends the test with
// an exception at its second pair, "ro".
Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// Upper case, as the hex in the tables is written, since the tests compare the strings exactly.
// With `n` 0 the pointer is not read, so the data() of an empty vector may be passed.
std::string ToHex(const uint8_t* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    s += two;
  }
  return s;
}

// Every decode expected to succeed goes through here, so the fill below guards each such test. An
// empty vector is valid input: the decoder takes length 0 even with a null pointer.
qm_epc_info Decode(const Bytes& b) {
  qm_epc_info info;
  std::memset(&info, 0x5A, sizeof info);  // stale bytes must not show through
  EXPECT_EQ(qm_epc_decode(b.data(), b.size(), &info), QM_OK);
  return info;
}

// The hex of `uri`, or "error N".
std::string Encode(const char* uri, const char* scheme = nullptr, int filter = -1, uint16_t* pc = nullptr) {
  // Room for the longest EPC, so QM_E_TOO_SMALL cannot hide the result a test is after. The test
  // of short room calls qm_epc_encode itself.
  uint8_t out[QM_EPC_MAX];
  size_t len = 0;
  const int code = qm_epc_encode(uri, scheme, filter, out, sizeof out, &len, pc);
  // A refusal becomes text so that one string comparison covers both outcomes. It cannot be
  // mistaken for a result, because ToHex writes only 0-9 and A-F.
  if (code != QM_OK) return "error " + std::to_string(code);
  return ToHex(out, len);
}

// The examples of the EPC Tag Data Standard, one per scheme, from the hex to
// every form and back.
struct Vector {
  const char* hex;
  const char* tag_uri;
  const char* id_uri;
  // This and the Digital Link are empty strings, not null, for gid-96, which has no GS1 key to
  // write.
  const char* element_string;
  const char* digital_link;
};

// Other tests take rows 0, 1, 2 and 10 by index, so new rows belong at the end. In row 0, byte
// 0x30 is the header and 0x74 is 011 101 00: filter 3, partition 5 and the first two bits of the
// company prefix. The final 1A85 is serial 6789. In the element string the reference's first
// digit, 8, moves ahead of the prefix and a check digit, 8, is added after 12345.
const Vector kVectors[] = {
    {"3074257BF7194E4000001A85", "urn:epc:tag:sgtin-96:3.0614141.812345.6789",
     "urn:epc:id:sgtin:0614141.812345.6789", "(01)80614141123458(21)6789", "/01/80614141123458/21/6789"},
    {"3674257BF7194E59B2C2BF100000000000000000000000000000", "urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb",
     "urn:epc:id:sgtin:0614141.812345.32a%2Fb", "(01)80614141123458(21)32a/b",
     "/01/80614141123458/21/32a%2Fb"},
    {"3174257BF4499602D2000000", "urn:epc:tag:sscc-96:3.0614141.1234567890",
     "urn:epc:id:sscc:0614141.1234567890", "(00)106141412345678908", "/00/106141412345678908"},
    {"3274257BF460720000000190", "urn:epc:tag:sgln-96:3.0614141.12345.400",
     "urn:epc:id:sgln:0614141.12345.400", "(414)0614141123452(254)400", "/414/0614141123452/254/400"},
    {"3974257BF46072CD9615F8800000000000000000000000000000", "urn:epc:tag:sgln-195:3.0614141.12345.32a%2Fb",
     "urn:epc:id:sgln:0614141.12345.32a%2Fb", "(414)0614141123452(254)32a/b",
     "/414/0614141123452/254/32a%2Fb"},
    {"3374257BF40C0E4000000190", "urn:epc:tag:grai-96:3.0614141.12345.400",
     "urn:epc:id:grai:0614141.12345.400", "(8003)00614141123452400", "/8003/00614141123452400"},
    {"3774257BF40C0E59B2C2BF1000000000000000000000", "urn:epc:tag:grai-170:3.0614141.12345.32a%2Fb",
     "urn:epc:id:grai:0614141.12345.32a%2Fb", "(8003)0061414112345232a/b", "/8003/0061414112345232a%2Fb"},
    {"3474257BF40000000000162E", "urn:epc:tag:giai-96:3.0614141.5678", "urn:epc:id:giai:0614141.5678",
     "(8004)06141415678", "/8004/06141415678"},
    {"3874257BF59B2C2BF10000000000000000000000000000000000", "urn:epc:tag:giai-202:3.0614141.32a%2Fb",
     "urn:epc:id:giai:0614141.32a%2Fb", "(8004)061414132a/b", "/8004/061414132a%2Fb"},
    {"350007AB70425D4000000586", "urn:epc:tag:gid-96:31415.271828.1414", "urn:epc:id:gid:31415.271828.1414",
     "", ""},
    {"2D74257BF4499602D2000000", "urn:epc:tag:gsrn-96:3.0614141.1234567890",
     "urn:epc:id:gsrn:0614141.1234567890", "(8018)061414112345678902", "/8018/061414112345678902"},
    {"2C74257BF460720000000190", "urn:epc:tag:gdti-96:3.0614141.12345.400",
     "urn:epc:id:gdti:0614141.12345.400", "(253)0614141123452400", "/253/0614141123452400"},
};

TEST(Epc, StandardExamplesDecodeToEveryForm) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.hex);
    const qm_epc_info info = Decode(FromHex(v.hex));
    EXPECT_STREQ(info.tag_uri, v.tag_uri);
    EXPECT_STREQ(info.id_uri, v.id_uri);
    EXPECT_STREQ(info.element_string, v.element_string);
    EXPECT_STREQ(info.digital_link, v.digital_link);
    // The scheme's value is the header byte itself, for example 0x30 for sgtin-96.
    EXPECT_EQ(info.scheme, FromHex(v.hex)[0]);
    // Counts the bits of the bytes given, four for each hex digit, and not those in the scheme's
    // name: the 52 digits of the sgtin-198 example give 208.
    EXPECT_EQ(info.bits, static_cast<int>(std::strlen(v.hex) * 4));
  }
}

TEST(Epc, StandardExamplesEncodeFromEitherUri) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.tag_uri);
    // A Tag URI already names its scheme and filter, so neither is passed.
    EXPECT_EQ(Encode(v.tag_uri), v.hex);
    // The Pure Identity URI needs the scheme (sgtin-96 would not hold the
    // 198's serial "32a/b" anyway) and the filter.
    const qm_epc_info info = Decode(FromHex(v.hex));
    // For gid-96 the decoded filter is -1, which encoding takes as "none given". Passing 0 instead
    // would be refused, as EncodeRefusals shows.
    EXPECT_EQ(Encode(v.id_uri, info.scheme_name, info.filter), v.hex);
  }
}

TEST(Epc, FieldsKeepLeadingZerosAndNameThemselves) {
  const qm_epc_info info = Decode(FromHex("3074257BF7194E4000001A85"));
  EXPECT_STREQ(info.scheme_name, "sgtin-96");
  EXPECT_EQ(info.filter, 3);
  EXPECT_EQ(info.partition, 5);
  // The partition settles the digits of the prefix, 12 - 5 = 7. The tag holds the number 614141,
  // and this width is what brings back the leading zero in "0614141".
  EXPECT_EQ(info.prefix_digits, 7);
  // Stops the test here if the count is wrong, before the lines below index the array.
  ASSERT_EQ(info.field_count, 3);
  EXPECT_STREQ(info.fields[0].name, "company_prefix");
  EXPECT_STREQ(info.fields[0].value, "0614141");
  EXPECT_STREQ(info.fields[1].value, "812345");
  EXPECT_STREQ(info.fields[2].name, "serial");
  EXPECT_STREQ(info.fields[2].value, "6789");
  EXPECT_STREQ(info.key_ai, "01");
  // The key is the full GTIN-14 with its check digit, while the fields hold only what the tag
  // stores.
  EXPECT_STREQ(info.key, "80614141123458");

  // An SGLN without extension (0) has no (254) in its element string.
  const qm_epc_info gln = Decode(FromHex(Encode("urn:epc:tag:sgln-96:1.0614141.12345.0")));
  EXPECT_STREQ(gln.element_string, "(414)0614141123452");
  EXPECT_STREQ(gln.digital_link, "/414/0614141123452");
  // An SGCN serial keeps its leading zeros through the '1' put before them.
  const qm_epc_info gcn = Decode(FromHex(Encode("urn:epc:tag:sgcn-96:3.4012345.67890.04711")));
  // The tag stores the integer 104711 for serial 04711; without the 1 in front it would come back
  // as 4711.
  EXPECT_STREQ(gcn.id_uri, "urn:epc:id:sgcn:4012345.67890.04711");
  EXPECT_STREQ(gcn.element_string,
               "(255)4012345678901"
               "04711");
  // CPI-96 names its serial with its own AI.
  const qm_epc_info cpi = Decode(FromHex(Encode("urn:epc:tag:cpi-96:0.0614141.5678.9")));
  EXPECT_STREQ(cpi.element_string, "(8010)06141415678(8011)9");
}

TEST(Epc, CharactersAreEscapedWhereEachFormNeedsIt) {
  // '/' '%' '&' '"' '<' '>' '?' escaped in EPC URIs; Digital Link escapes
  // everything but the unreserved characters; fields and element strings
  // hold the characters themselves.
  const char* uri = "urn:epc:tag:sgtin-198:0.0614141.812345.%22%25%26%2F%3C%3E%3F!(x.y)";
  const std::string hex = Encode(uri);
  // 52 digits are 26 bytes: the 198 bits are filled up to 13 words of 16 bits. The assertion also
  // keeps an "error N" text from reaching FromHex.
  ASSERT_EQ(hex.size(), 52u) << hex;
  const qm_epc_info info = Decode(FromHex(hex));
  EXPECT_STREQ(info.tag_uri, uri);
  EXPECT_STREQ(info.fields[2].value, "\"%&/<>?!(x.y)");
  EXPECT_STREQ(info.element_string, "(01)80614141123458(21)\"%&/<>?!(x.y)");
  // '!', '(' and ')' are escaped here although the Tag URI above leaves them plain; only '.' and
  // the letters stay as they are.
  EXPECT_STREQ(info.digital_link, "/01/80614141123458/21/%22%25%26%2F%3C%3E%3F%21%28x.y%29");
  // Escapes may be written in either case and for any GS1 character.
  EXPECT_EQ(Encode("urn:epc:tag:sgtin-198:0.0614141.812345.%22%25%26%2f%3c%3e%3f%21(x.y)"), hex);
}

// `n` bits at bit `pos` of `b` set to `v`, most significant first.
Bytes WithBits(Bytes b, int pos, int n, uint64_t v) {
  // Works on a copy, so the caller's bytes can serve for several cases. Bit 0 is the top bit of
  // byte 0: bit 38 is in byte 4 under mask 0x02. The caller keeps pos + n within the vector.
  for (int i = 0; i < n; ++i) {
    const int at = pos + i;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (at % 8));
    const int shift = n - 1 - i;
    // Fields may be wider than 64 bits, like the 140-bit serial cleared below. Shifting a uint64_t
    // by 64 or more is undefined, so bits above the value's width are written as 0.
    if (shift < 64 && ((v >> shift) & 1)) {
      b[static_cast<size_t>(at / 8)] |= mask;
    } else {
      // Zeros are written too, so that the old contents of the field do not mix with the new
      // value.
      b[static_cast<size_t>(at / 8)] &= static_cast<uint8_t>(~mask);
    }
  }
  return b;
}

// Tags carrying no GS1 EPC, or bytes that are not what their scheme writes:
// raw, untouched, and the raw URI encodes back to the same bytes.
TEST(Epc, NonGs1EpcsPassThroughAsRaw) {
  const Bytes sgtin = FromHex(kVectors[0].hex);     // partition 5: prefix 14..37, reference 38..57
  const Bytes sgtin198 = FromHex(kVectors[1].hex);  // serial "32a/b" from bit 58, 7 bits each
  const Bytes sscc = FromHex(kVectors[2].hex);
  const Bytes gsrn = FromHex(kVectors[10].hex);
  // Set to a header, this is a tag of partition 0 with a prefix of twelve zeros. Header, filter,
  // partition and prefix take 8 + 3 + 3 + 40 bits, so the reference starts at bit 54, and the SGCN
  // serial at bit 55 after a reference of one bit.
  const Bytes zeros(12, 0);
  struct Case {
    const char* why;
    Bytes epc;
  };
  // Many cases fit the bits of a field but not its digits: 24 bits hold up to 16777215, so 10^7
  // fits but has eight digits, and 20 bits hold up to 1048575, so 10^6 fits but has seven. The
  // sgtin-198 serial ends after five characters, at bit 93; a character at index 6 would follow an
  // empty one. Bits 198 to 207 are that scheme's padding.
  const Case cases[] = {
      {"chip maker's factory EPC", FromHex("E28011606000020A1B2C3D4E")},
      {"empty", {}},
      {"one byte", {0x30}},
      {"odd length", FromHex("3074257BF7194E4000001A8500")},
      {"sgtin-96 header, 11 bytes", Bytes(sgtin.begin(), sgtin.end() - 1)},
      {"sgtin-96 header, 16 bytes", FromHex("3074257BF7194E4000001A8500000000")},
      {"unknown header", WithBits(sgtin, 0, 8, 0xFF)},
      {"partition 7", WithBits(sgtin, 11, 3, 7)},
      {"company prefix of 7 digits holding 10^7", WithBits(sgtin, 14, 24, 10000000)},
      {"item reference of 6 digits holding 10^6", WithBits(sgtin, 38, 20, 1000000)},
      {"sscc-96 unallocated bit set", WithBits(sscc, 95, 1, 1)},
      {"gsrn-96 unallocated bit set", WithBits(gsrn, 72, 1, 1)},
      {"sgtin-198 padding bit set", WithBits(sgtin198, 207, 1, 1)},
      {"sgtin-198 character after the end", WithBits(sgtin198, 58 + 6 * 7, 7, 'A')},
      {"sgtin-198 empty serial", WithBits(sgtin198, 58, 140, 0)},
      {"sgtin-198 character outside the GS1 set", WithBits(sgtin198, 58, 7, '#')},
      {"sgln-96 location reference of 0 digits holding 1", WithBits(WithBits(zeros, 0, 8, 0x32), 54, 1, 1)},
      {"sgcn-96 serial without its leading 1", WithBits(WithBits(zeros, 0, 8, 0x3F), 55, 41, 2345)},
      {"sgcn-96 serial below 10", WithBits(WithBits(zeros, 0, 8, 0x3F), 55, 41, 5)},
      {"cpi-96 part reference of 3 digits holding 1000", WithBits(WithBits(zeros, 0, 8, 0x3C), 54, 11, 1000)},
      {"longest EPC", Bytes(QM_EPC_MAX, 0xE2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string hex = ToHex(c.epc.data(), c.epc.size());
    const qm_epc_info info = Decode(c.epc);
    EXPECT_EQ(info.scheme, QM_EPC_RAW);
    EXPECT_STREQ(info.scheme_name, "raw");
    EXPECT_EQ(info.filter, -1);
    EXPECT_EQ(info.field_count, 0);
    // The number is the length in bits: the single byte 30 gives "urn:epc:raw:8.x30". The empty
    // EPC has no ".x" part at all.
    const std::string raw = c.epc.empty() ? std::string("urn:epc:raw:0")
                                          : "urn:epc:raw:" + std::to_string(c.epc.size() * 8) + ".x" + hex;
    EXPECT_EQ(info.tag_uri, raw);
    EXPECT_STREQ(info.id_uri, "");
    EXPECT_STREQ(info.key, "");
    EXPECT_STREQ(info.element_string, "");
    // The way back must restore the exact bytes, including odd lengths and, for the empty EPC, an
    // empty result with QM_OK.
    EXPECT_EQ(Encode(info.tag_uri), hex);
  }
  // The mutations above only break what they name: the same bytes with a
  // value that fits decode.
  EXPECT_STREQ(Decode(WithBits(sgtin, 38, 20, 999999)).scheme_name, "sgtin-96");
  // Index 5 directly follows the "b" of "32a/b", so the serial simply becomes one character
  // longer. The refused case above leaves a gap at index 5.
  EXPECT_STREQ(Decode(WithBits(sgtin198, 58 + 5 * 7, 7, 'A')).scheme_name, "sgtin-198");
  // The stored 19 is the leading 1 followed by serial "9". The two dots enclose the coupon
  // reference, which has no digits at partition 0.
  EXPECT_STREQ(Decode(WithBits(WithBits(zeros, 0, 8, 0x3F), 55, 41, 19)).id_uri,
               "urn:epc:id:sgcn:000000000000..9");
  EXPECT_STREQ(Decode(WithBits(WithBits(zeros, 0, 8, 0x3C), 54, 11, 999)).id_uri,
               "urn:epc:id:cpi:000000000000.999.0");
}

TEST(Epc, DecodeRefusesOnlyBadArguments) {
  qm_epc_info info;
  // One byte more than the limit, so that the oversized length passed below still describes memory
  // that exists.
  const uint8_t epc[QM_EPC_MAX + 1] = {0x30};
  EXPECT_EQ(qm_epc_decode(epc, 12, nullptr), QM_E_ARG);
  EXPECT_EQ(qm_epc_decode(nullptr, 12, &info), QM_E_ARG);
  EXPECT_EQ(qm_epc_decode(epc, QM_EPC_MAX + 1, &info), QM_E_ARG);
  // A null pointer is refused only when the length is not 0; with length 0 it is the empty EPC.
  EXPECT_EQ(qm_epc_decode(nullptr, 0, &info), QM_OK);
  EXPECT_STREQ(info.tag_uri, "urn:epc:raw:0");
}

TEST(Epc, EncodeRefusals) {
  struct Case {
    const char* uri;
    const char* scheme;
    int filter;
    int code;
  };
  // Two kinds of refusal: QM_E_URI when the text is malformed or its values do not fit the scheme,
  // QM_E_ARG when the scheme or filter argument is unknown, out of range or at odds with the URI.
  // Limits are probed one past the end: 2^38 for the 38-bit serial, 21 characters where sgtin-198
  // holds 20. A raw URI must state its own length, so 96 with four hex digits fails, as does 12,
  // which is not whole bytes.
  const Case cases[] = {
      {"3074257BF7194E4000001A85", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:sgtin-97:3.0614141.812345.6789", nullptr, -1, QM_E_URI},
      {"urn:epc:id:sgtn:0614141.812345.6789", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:sgtin-96:8.0614141.812345.6789", nullptr, -1, QM_E_URI},          // filter 8
      {"urn:epc:tag:sgtin-96:3.0614141.812345", nullptr, -1, QM_E_URI},               // a field short
      {"urn:epc:tag:sgtin-96:3.0614141.812345.6789.1", nullptr, -1, QM_E_URI},        // one too many
      {"urn:epc:tag:sgtin-96:3.06141.8123456.6789", nullptr, -1, QM_E_URI},           // prefix of 5 digits
      {"urn:epc:tag:sgtin-96:3.0614141.81234.6789", nullptr, -1, QM_E_URI},           // reference short
      {"urn:epc:tag:sgtin-96:3.0614141.812345.06789", nullptr, -1, QM_E_URI},         // leading zero
      {"urn:epc:tag:sgtin-96:3.0614141.812345.274877906944", nullptr, -1, QM_E_URI},  // 2^38
      {"urn:epc:tag:sgtin-96:3.0614141.812345.", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:sgtin-96:3.0614141.8123x5.6789", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:sgtin-198:3.0614141.812345.123456789012345678901", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:sgtin-198:3.0614141.812345.a%23b", nullptr, -1, QM_E_URI},  // '#'
      {"urn:epc:tag:sgtin-198:3.0614141.812345.a%2", nullptr, -1, QM_E_URI},    // cut escape
      {"urn:epc:tag:sgtin-198:3.0614141.812345.a b", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:gid-96:268435456.1.1", nullptr, -1, QM_E_URI},             // 2^28
      {"urn:epc:tag:cpi-96:3.061414112345.1000.1", nullptr, -1, QM_E_URI},     // 4 digits at P0
      {"urn:epc:id:sgcn:4012345.67890.0123456789012", nullptr, -1, QM_E_URI},  // 13 digits
      {"urn:epc:raw:96.x3074", nullptr, -1, QM_E_URI},
      {"urn:epc:raw:12.x307", nullptr, -1, QM_E_URI},
      {"urn:epc:raw:96.3074257BF7194E4000001A85", nullptr, -1, QM_E_URI},
      {"urn:epc:tag:sgtin-96:3.0614141.812345.6789", "sgtin-198", -1, QM_E_ARG},  // disagrees
      {"urn:epc:tag:sgtin-96:3.0614141.812345.6789", nullptr, 1, QM_E_ARG},
      {"urn:epc:tag:gid-96:1.1.1", nullptr, 0, QM_E_ARG},
      {"urn:epc:id:sgtin:0614141.812345.6789", "sscc-96", -1, QM_E_ARG},
      {"urn:epc:id:sgtin:0614141.812345.6789", "sgtin", -1, QM_E_ARG},
      {"urn:epc:id:sgtin:0614141.812345.6789", nullptr, 8, QM_E_ARG},
      {"urn:epc:id:sgtin:0614141.812345.6789", nullptr, -2, QM_E_ARG},
      {"urn:epc:raw:96.x3074257BF7194E4000001A85", nullptr, 0, QM_E_ARG},
      // A serial sgtin-96 cannot hold when sgtin-96 is asked for.
      {"urn:epc:id:sgtin:0614141.812345.A1", "sgtin-96", -1, QM_E_URI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(Encode(c.uri, c.scheme, c.filter), "error " + std::to_string(c.code));
  }
  // Called directly from here on, because Encode never passes a null output or length pointer.
  uint8_t out[QM_EPC_MAX];
  size_t len = 0;
  EXPECT_EQ(qm_epc_encode(nullptr, nullptr, -1, out, sizeof out, &len, nullptr), QM_E_ARG);
  // A null buffer with room 0 is a bad argument, not a way to ask for the length.
  EXPECT_EQ(qm_epc_encode(kVectors[0].tag_uri, nullptr, -1, nullptr, 0, &len, nullptr), QM_E_ARG);
  EXPECT_EQ(qm_epc_encode(kVectors[0].tag_uri, nullptr, -1, out, sizeof out, nullptr, nullptr), QM_E_ARG);
  // Short room: the length needed, nothing written.
  std::memset(out, 0xEE, sizeof out);
  // The EPC takes 12 bytes and the room is 11. `len` is still set, so a caller can learn the size
  // and try again.
  EXPECT_EQ(qm_epc_encode(kVectors[0].tag_uri, nullptr, -1, out, 11, &len, nullptr), QM_E_TOO_SMALL);
  EXPECT_EQ(len, 12u);
  // The first byte would be 0x30, the sgtin-96 header, if a partial result had been written.
  EXPECT_EQ(out[0], 0xEE);
  // A text longer than any EPC URI is refused without being read to its end.
  const std::string longer = "urn:epc:raw:8.x" + std::string(400, '0');
  EXPECT_EQ(Encode(longer.c_str()), "error " + std::to_string(QM_E_URI));
}

TEST(Epc, PureIdentityTakesTheShortestSchemeThatHoldsIt) {
  struct Case {
    const char* uri;
    int filter;
    const char* scheme;
    // The length of the EPC in 16-bit words, in the top five bits: 12 bytes are 6 words, 6 << 11 =
    // 0x3000; 22 bytes are 11 words, 0x5800; 26 bytes are 13 words, 0x6800.
    uint16_t pc;
  };
  // The 96-bit schemes hold the serial as an integer, so three things force the longer one: a
  // value past the field (274877906943 is 2^38 - 1 and fits, the next does not), a leading zero,
  // which an integer would lose, and a character that is not a digit.
  const Case cases[] = {
      {"urn:epc:id:sgtin:0614141.812345.6789", -1, "sgtin-96", 0x3000},
      {"urn:epc:id:sgtin:0614141.812345.274877906943", 2, "sgtin-96", 0x3000},
      {"urn:epc:id:sgtin:0614141.812345.274877906944", 2, "sgtin-198", 0x6800},
      {"urn:epc:id:sgtin:0614141.812345.06789", -1, "sgtin-198", 0x6800},
      {"urn:epc:id:sgln:0614141.12345.0", -1, "sgln-96", 0x3000},
      {"urn:epc:id:sgln:0614141.12345.A", -1, "sgln-195", 0x6800},
      {"urn:epc:id:grai:0614141.12345.X", -1, "grai-170", 0x5800},
      {"urn:epc:id:giai:0614141.5678", -1, "giai-96", 0x3000},
      {"urn:epc:id:giai:0614141.05678", -1, "giai-202", 0x6800},
      {"urn:epc:id:gdti:0614141.12345.0A", -1, "gdti-174", 0x5800},
      {"urn:epc:id:gid:1.2.3", -1, "gid-96", 0x3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    uint16_t pc = 0;
    const std::string hex = Encode(c.uri, nullptr, c.filter, &pc);
    // Fatal, so that an error text does not go on to FromHex.
    ASSERT_EQ(hex.find("error"), std::string::npos) << hex;
    const qm_epc_info info = Decode(FromHex(hex));
    EXPECT_STREQ(info.scheme_name, c.scheme);
    EXPECT_STREQ(info.id_uri, c.uri);
    // With no filter given, 0 is written to the tag. gid-96 has no filter field and reports -1.
    EXPECT_EQ(info.filter, std::strcmp(c.scheme, "gid-96") == 0 ? -1 : (c.filter < 0 ? 0 : c.filter));
    EXPECT_EQ(pc, c.pc);
  }
}

TEST(Epc, KeysBecomePureIdentityUris) {
  struct Case {
    const char* ai;
    const char* key;
    const char* serial;
    // Digits of the company prefix, 6 to 12. The key does not show where its prefix ends:
    // 80614141123458 gives 0614141 and 812345 with 7, but 061414112345 and 8 with 12.
    int prefix;
    const char* uri;  // NULL: refused (QM_E_ARG)
  };
  // The check digit is verified and then dropped, since the URI does not carry it. A GTIN-13 is
  // taken as a GTIN-14 with 0 in front, which is why its item reference is 012345. A missing
  // serial means extension 0 for AI 414, but is refused for 01, which needs one.
  const Case cases[] = {
      {"01", "80614141123458", "6789", 7, "urn:epc:id:sgtin:0614141.812345.6789"},
      {"01", "0614141123452", "A/1", 7, "urn:epc:id:sgtin:0614141.012345.A%2F1"},  // GTIN-13
      {"01", "80614141123458", "6789", 12, "urn:epc:id:sgtin:061414112345.8.6789"},
      {"01", "80614141123459", "6789", 7, nullptr},  // check digit
      {"01", "80614141123458", nullptr, 7, nullptr},
      {"01", "80614141123458", "6789", 5, nullptr},
      {"01", "80614141123458", "6789", 13, nullptr},
      {"01", "8061414112345", "6789", 7, nullptr},  // GTIN-13 with a bad check digit
      {"00", "106141412345678908", nullptr, 7, "urn:epc:id:sscc:0614141.1234567890"},
      {"00", "106141412345678909", nullptr, 7, nullptr},
      {"414", "0614141123452", nullptr, 7, "urn:epc:id:sgln:0614141.12345.0"},
      {"414", "0614141123452", "400", 7, "urn:epc:id:sgln:0614141.12345.400"},
      {"8003", "00614141123452400", nullptr, 7, "urn:epc:id:grai:0614141.12345.400"},
      {"8003", "00614141123452", nullptr, 7, nullptr},  // no serial: no EPC
      {"8004", "06141415678", nullptr, 7, "urn:epc:id:giai:0614141.5678"},
      {"8018", "061414112345678902", nullptr, 7, "urn:epc:id:gsrn:0614141.1234567890"},
      {"8017", "061414112345678902", nullptr, 7, "urn:epc:id:gsrnp:0614141.1234567890"},
      {"253", "0614141123452400", nullptr, 7, "urn:epc:id:gdti:0614141.12345.400"},
      {"255", "401234567890104711", nullptr, 7, "urn:epc:id:sgcn:4012345.67890.04711"},
      {"8010", "06141415678", "9", 7, "urn:epc:id:cpi:0614141.5678.9"},
      {"8010", "0614141567A", "9", 7, nullptr},  // CPI-96 holds digits only
      {"99", "80614141123458", "6789", 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ai) + " " + c.key);
    char uri[QM_EPC_TEXT_MAX];
    const int code = qm_epc_id_uri(c.ai, c.key, c.serial, c.prefix, uri, sizeof uri);
    if (c.uri == nullptr) {
      // The output is not looked at after a refusal, hence the `continue`.
      EXPECT_EQ(code, QM_E_ARG);
      continue;
    }
    ASSERT_EQ(code, QM_OK);
    EXPECT_STREQ(uri, c.uri);
    // What the URI encodes to carries the key it came from.
    const qm_epc_info info = Decode(FromHex(Encode(uri)));
    // Tells apart schemes whose keys look the same, such as 8018 and 8017, which differ only in
    // the AI.
    EXPECT_STREQ(info.key_ai, c.ai);
  }
  char small[8];
  EXPECT_EQ(qm_epc_id_uri("01", "80614141123458", "6789", 7, small, sizeof small), QM_E_TOO_SMALL);
  // The buffer is too short here as well, so this also shows that the arguments are checked before
  // the room.
  EXPECT_EQ(qm_epc_id_uri(nullptr, "80614141123458", "6789", 7, small, sizeof small), QM_E_ARG);
}

// ---- Round trips ---------------------------------------------------------------

// A random Tag URI of every scheme and partition, built from the standard's
// tables as written here, must encode, decode to the same URI and re-encode
// to the same bytes.
struct Layout {
  const char* name;
  char ref;         // 'd' digits, 'i' integer, 'c' characters; by partition below
  // Both arrays are indexed by the partition value p, which goes with a company prefix of 12 - p
  // digits.
  int ref_bits[7];  // for integers
  int ref_len[7];   // digits, or most characters, or an integer's digit cap (0: none)
  char tail;        // 0 none, 'i' integer of tail_len bits, 'c' characters, 'n' digits
  int tail_len;
};

// For the 'd' rows prefix and reference always add up to the same number of digits, 13 for sgtin.
// Row cpi-96 needs both bits and a digit cap: 11 bits reach 2047, but three digits stop at 999.
// The round-trip test expects a count of 15 rows, so a new row means changing it there.
const Layout kLayouts[] = {
    {"sgtin-96", 'd', {}, {1, 2, 3, 4, 5, 6, 7}, 'i', 38},
    {"sgtin-198", 'd', {}, {1, 2, 3, 4, 5, 6, 7}, 'c', 20},
    {"sscc-96", 'd', {}, {5, 6, 7, 8, 9, 10, 11}, 0, 0},
    {"sgln-96", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'i', 41},
    {"sgln-195", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'c', 20},
    {"grai-96", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'i', 38},
    {"grai-170", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'c', 16},
    {"giai-96", 'i', {42, 45, 48, 52, 55, 58, 62}, {0, 0, 0, 0, 0, 0, 0}, 0, 0},
    {"giai-202", 'c', {}, {18, 19, 20, 21, 22, 23, 24}, 0, 0},
    {"gsrn-96", 'd', {}, {5, 6, 7, 8, 9, 10, 11}, 0, 0},
    {"gsrnp-96", 'd', {}, {5, 6, 7, 8, 9, 10, 11}, 0, 0},
    {"gdti-96", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'i', 41},
    {"gdti-174", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'c', 17},
    {"sgcn-96", 'd', {}, {0, 1, 2, 3, 4, 5, 6}, 'n', 12},
    {"cpi-96", 'i', {11, 14, 17, 21, 24, 27, 31}, {3, 4, 5, 6, 7, 8, 9}, 'i', 31},
};

// The caller gives a fixed seed, so a failing run can be repeated with the same standard library.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. `n` must be at least 1, because n - 1 would wrap around at 0.
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // Edges come up often: 0, the largest, and anything between.
  uint64_t Value(uint64_t max) {
    switch (Below(4)) {
      case 0:
        return 0;
      case 1:
        return max;
      default:
        // Below(max) stops at max - 1; adding 0 or 1 lets the largest value come up here too.
        // `max` must not be 0.
        return Below(max) + (max == ~0ull ? 0 : Below(2));
    }
  }
  // Leading zeros are wanted here. For 0 digits the result is empty, which gives the two dots in a
  // row of a reference without digits.
  std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + Below(10));
    return s;
  }
  std::string Integer(int bits, int digit_cap) {
    // Shifting by the full 64 bits would be undefined, so that width gets its own value.
    uint64_t max = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    // The smaller limit wins: 11 bits and 3 digits give 999, not 2047. The cap must stay at 19
    // digits or fewer, as 10^20 overflows uint64_t.
    if (digit_cap > 0) {
      uint64_t cap = 1;
      for (int i = 0; i < digit_cap; ++i) cap *= 10;
      if (cap - 1 < max) max = cap - 1;
    }
    uint64_t v = Value(max);
    if (v > max) v = max;
    // Written without leading zeros, which an integer field refuses.
    return std::to_string(v);
  }
  // 1..n characters of the GS1 set, escaped as an EPC URI writes them.
  std::string Chars(int n) {
    static const char kSet[] =
        "!\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    // At least one character, because an empty serial is not a valid EPC. An escape such as %2F
    // counts as one character, not three.
    const int count = 1 + static_cast<int>(Below(static_cast<uint64_t>(n)));
    std::string s;
    for (int i = 0; i < count; ++i) {
      // `sizeof` includes the terminating NUL, which must not be drawn: it would end up in the
      // URI, and strchr below would also find it.
      const char ch = kSet[Below(sizeof kSet - 1)];
      if (std::strchr("\"%&/<>?", ch) != nullptr) {
        char esc[4];
        // Upper-case digits, as the decoder writes them; the round trip compares the URI text
        // exactly.
        std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(ch));
        s += esc;
      } else {
        s += ch;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(Epc, RandomValuesOfEverySchemeRoundTrip) {
  Random r(28);
  int checked = 0;
  for (const Layout& l : kLayouts) {
    for (int p = 0; p < 7; ++p) {
      for (int round = 0; round < 300; ++round) {
        std::string uri = std::string("urn:epc:tag:") + l.name + ":" + std::to_string(r.Below(8)) + "." +
                          r.Digits(12 - p) + ".";
        if (l.ref == 'd') uri += r.Digits(l.ref_len[p]);
        if (l.ref == 'i') uri += r.Integer(l.ref_bits[p], l.ref_len[p]);
        if (l.ref == 'c') uri += r.Chars(l.ref_len[p]);
        if (l.tail == 'i') uri += "." + r.Integer(l.tail_len, 0);
        if (l.tail == 'c') uri += "." + r.Chars(l.tail_len);
        // One to twelve digits, leading zeros allowed, since the 1 stored in front keeps them.
        if (l.tail == 'n') uri += "." + r.Digits(1 + static_cast<int>(r.Below(12)));
        SCOPED_TRACE(uri);
        const std::string hex = Encode(uri.c_str());
        // Fatal, so the first bad URI ends the test, and the trace shows which one it was.
        ASSERT_EQ(hex.find("error"), std::string::npos) << hex;
        const qm_epc_info info = Decode(FromHex(hex));
        ASSERT_STREQ(info.tag_uri, uri.c_str());
        ASSERT_EQ(info.partition, p);
        // The scheme must be named: a short numeric serial drawn for sgtin-198 would otherwise be
        // encoded as sgtin-96.
        ASSERT_EQ(Encode(info.id_uri, info.scheme_name, info.filter), hex);
        ++checked;
      }
    }
  }
  // gid-96 has neither filter nor partition, so it does not fit the table. Its fields of 28, 24
  // and 36 bits and the 8-bit header make 96.
  for (int round = 0; round < 300; ++round) {
    const std::string uri =
        "urn:epc:tag:gid-96:" + r.Integer(28, 0) + "." + r.Integer(24, 0) + "." + r.Integer(36, 0);
    SCOPED_TRACE(uri);
    const std::string hex = Encode(uri.c_str());
    ASSERT_EQ(hex.find("error"), std::string::npos) << hex;
    ASSERT_STREQ(Decode(FromHex(hex)).tag_uri, uri.c_str());
  }
  // Guards against loops that pass by doing nothing; 31500 round trips are due.
  EXPECT_EQ(checked, 15 * 7 * 300);
}

// Random bytes behind every known header: whatever decodes (to a scheme or
// as raw) encodes back from its Tag URI to the same bytes.
TEST(Epc, RandomBytesReEncodeToThemselves) {
  static const uint8_t kHeaders[] = {0x2C, 0x2D, 0x2E, 0x30, 0x31, 0x32, 0x33, 0x34,
                                     0x35, 0x36, 0x37, 0x38, 0x39, 0x3C, 0x3E, 0x3F};
  // The byte lengths of the 96-bit schemes, of grai-170 and gdti-174, and of the schemes from 195
  // to 202 bits. Header and length are drawn separately, so many pairs do not match and must come
  // out as raw.
  static const size_t kLengths[] = {12, 22, 26};
  Random r(2026);
  int decoded = 0;
  for (int round = 0; round < 100000; ++round) {
    Bytes b(kLengths[r.Below(3)]);
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(r.Below(256));
    b[0] = kHeaders[r.Below(sizeof kHeaders)];
    // Clear a random tail so that padding and short character fields come up.
    const size_t keep = 2 + r.Below(b.size() - 1);
    for (size_t i = keep; i < b.size(); ++i) b[i] = 0;
    qm_epc_info info;
    ASSERT_EQ(qm_epc_decode(b.data(), b.size(), &info), QM_OK);
    if (info.scheme != QM_EPC_RAW) ++decoded;
    ASSERT_EQ(Encode(info.tag_uri), ToHex(b.data(), b.size())) << info.tag_uri;
  }
  // The mix reaches the schemes, not only raw.
  EXPECT_GT(decoded, 1000);
}

// The C++ wrapper: the same results as values, refusals as qm900::Error.
TEST(Epc, CppWrapperGivesValuesAndThrowsRefusals) {
  const qm900::EpcInfo info = qm900::decode_epc(FromHex(kVectors[0].hex));
  EXPECT_TRUE(info.gs1());
  // Fatal, because the next line reads index 1.
  ASSERT_EQ(info.fields.size(), 3u);
  EXPECT_EQ(info.fields[1], (std::pair<std::string, std::string>("item_reference", "812345")));
  EXPECT_EQ(info.element_string, kVectors[0].element_string);
  EXPECT_FALSE(qm900::decode_epc(FromHex("E280")).gs1());
  // The Pure Identity URI has no filter, so 3 must be passed to get the example's second byte,
  // 0x74; with filter 0 it would be 0x14.
  const qm900::EncodedEpc e = qm900::encode_epc(kVectors[0].id_uri, "", 3);
  EXPECT_EQ(ToHex(e.epc.data(), e.epc.size()), kVectors[0].hex);
  EXPECT_EQ(e.pc, 0x3000);
  EXPECT_EQ(qm900::epc_id_uri("01", "80614141123458", "6789", 7), kVectors[0].id_uri);
  // A try block rather than EXPECT_THROW, because the code inside the exception is checked as
  // well.
  try {
    qm900::encode_epc("urn:epc:id:sgtin:0614141.812345.6789", "sscc-96");
    ADD_FAILURE() << "no throw";
  } catch (const qm900::Error& err) {
    EXPECT_EQ(err.code(), QM_E_ARG);
  }
  // One byte over the limit: the C function's QM_E_ARG must surface as an exception.
  EXPECT_THROW(qm900::decode_epc(Bytes(QM_EPC_MAX + 1)), qm900::Error);
}

}  // namespace
