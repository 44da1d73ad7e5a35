// GS1 tag data: EPC bytes to their URIs and GS1 keys and back. One table row
// per scheme, one per partition, drives both ways; nothing is allocated, and
// the work is bounded by the EPC's length. The EPC is a tag's answer: any
// bytes decode, those that are not GS1 tag data as raw.
#include <cstdint>
#include <cstring>

#include "qm900_reader.h"

namespace qm900 {
namespace {

// How a field's bits read.
enum class Kind : uint8_t {
  kNone,
  kDigits,   // exactly `digits` decimal digits, leading zeros kept
  kInteger,  // a decimal integer without leading zeros, below 10^digits when digits > 0
  kChars,    // up to `digits` 7-bit characters of the GS1 set, zero-padded
  kNumeric,  // digits with a '1' put before them so leading zeros survive (SGCN serials)
};

// What GS1 key a scheme carries, and so its element string and Digital Link.
enum class Key : uint8_t { kNone, kGtin, kSscc, kGln, kGrai, kGiai, kGsrn, kGsrnp, kGdti, kGcn, kCpi };

struct Field {
  Kind kind;
  uint8_t bits;
  uint8_t digits;
};

// The field after the company prefix, by partition value 0..6.
struct Partition {
  Kind kind;
  uint8_t bits[7];
  uint8_t digits[7];
};

constexpr uint8_t kPrefixBits[7] = {40, 37, 34, 30, 27, 24, 20};

constexpr Partition kItemRef{Kind::kDigits, {4, 7, 10, 14, 17, 20, 24}, {1, 2, 3, 4, 5, 6, 7}};
// SSCC's serial reference (extension digit included); GSRN's service
// reference has the same widths.
constexpr Partition kSerialRef{Kind::kDigits, {18, 21, 24, 28, 31, 34, 38}, {5, 6, 7, 8, 9, 10, 11}};
constexpr Partition kLocationRef{Kind::kDigits, {1, 4, 7, 11, 14, 17, 21}, {0, 1, 2, 3, 4, 5, 6}};
constexpr Partition kAssetType{Kind::kDigits, {4, 7, 10, 14, 17, 20, 24}, {0, 1, 2, 3, 4, 5, 6}};
constexpr Partition kAssetRef96{Kind::kInteger, {42, 45, 48, 52, 55, 58, 62}, {0, 0, 0, 0, 0, 0, 0}};
constexpr Partition kAssetRef202{
    Kind::kChars, {148, 151, 154, 158, 161, 164, 168}, {18, 19, 20, 21, 22, 23, 24}};
constexpr Partition kPartRef{Kind::kInteger, {11, 14, 17, 21, 24, 27, 31}, {3, 4, 5, 6, 7, 8, 9}};

struct Scheme {
  uint8_t header;
  uint8_t bits;      // the scheme's own bits; the EPC takes them in whole words
  char name[16];     // in the Tag URI
  const char* kind;  // in the Pure Identity URI
  Key key;
  const Partition* ref;           // NULL: no filter and no partition (GID-96)
  Field tail;                     // after the reference (serial, extension); kNone for none
  char names[QM_EPC_FIELDS][24];  // as qm_epc_field names them
};

constexpr Field kNoTail{Kind::kNone, 0, 0};

// Ordered so that, of one Pure Identity kind, the 96-bit scheme comes first:
// encoding without a scheme takes the first that holds the URI. The bits left
// after the last field (SSCC-96's and GSRN-96's 24) are zero. A row a scheme,
// kept on its two lines.
// clang-format off
constexpr Scheme kSchemes[] = {
    {0x30, 96, "sgtin-96", "sgtin", Key::kGtin, &kItemRef, {Kind::kInteger, 38, 0},
     {"company_prefix", "item_reference", "serial"}},
    {0x36, 198, "sgtin-198", "sgtin", Key::kGtin, &kItemRef, {Kind::kChars, 140, 20},
     {"company_prefix", "item_reference", "serial"}},
    {0x31, 96, "sscc-96", "sscc", Key::kSscc, &kSerialRef, kNoTail,
     {"company_prefix", "serial_reference", ""}},
    {0x32, 96, "sgln-96", "sgln", Key::kGln, &kLocationRef, {Kind::kInteger, 41, 0},
     {"company_prefix", "location_reference", "extension"}},
    {0x39, 195, "sgln-195", "sgln", Key::kGln, &kLocationRef, {Kind::kChars, 140, 20},
     {"company_prefix", "location_reference", "extension"}},
    {0x33, 96, "grai-96", "grai", Key::kGrai, &kAssetType, {Kind::kInteger, 38, 0},
     {"company_prefix", "asset_type", "serial"}},
    {0x37, 170, "grai-170", "grai", Key::kGrai, &kAssetType, {Kind::kChars, 112, 16},
     {"company_prefix", "asset_type", "serial"}},
    {0x34, 96, "giai-96", "giai", Key::kGiai, &kAssetRef96, kNoTail,
     {"company_prefix", "asset_reference", ""}},
    {0x38, 202, "giai-202", "giai", Key::kGiai, &kAssetRef202, kNoTail,
     {"company_prefix", "asset_reference", ""}},
    {0x2D, 96, "gsrn-96", "gsrn", Key::kGsrn, &kSerialRef, kNoTail,
     {"company_prefix", "service_reference", ""}},
    {0x2E, 96, "gsrnp-96", "gsrnp", Key::kGsrnp, &kSerialRef, kNoTail,
     {"company_prefix", "service_reference", ""}},
    {0x2C, 96, "gdti-96", "gdti", Key::kGdti, &kLocationRef, {Kind::kInteger, 41, 0},
     {"company_prefix", "document_type", "serial"}},
    {0x3E, 174, "gdti-174", "gdti", Key::kGdti, &kLocationRef, {Kind::kChars, 119, 17},
     {"company_prefix", "document_type", "serial"}},
    {0x3F, 96, "sgcn-96", "sgcn", Key::kGcn, &kLocationRef, {Kind::kNumeric, 41, 12},
     {"company_prefix", "coupon_reference", "serial"}},
    {0x3C, 96, "cpi-96", "cpi", Key::kCpi, &kPartRef, {Kind::kInteger, 31, 0},
     {"company_prefix", "part_reference", "serial"}},
    {0x35, 96, "gid-96", "gid", Key::kNone, nullptr, kNoTail,
     {"general_manager", "object_class", "serial"}},
};
// clang-format on

// GID-96 has no partition: three integers of fixed width.
constexpr Field kGidFields[3] = {{Kind::kInteger, 28, 0}, {Kind::kInteger, 24, 0}, {Kind::kInteger, 36, 0}};

constexpr int Words(int bits) { return (bits + 15) / 16; }

// Fields of the Pure Identity URI.
int FieldCount(const Scheme& s) {
  if (s.ref == nullptr) return 3;
  return s.tail.kind == Kind::kNone ? 2 : 3;
}

// 10^0 .. 10^19, all that a uint64_t holds.
struct Powers {
  uint64_t v[20] = {};
  constexpr Powers() {
    uint64_t p = 1;
    for (uint64_t& x : v) {
      x = p;
      p *= 10;  // wraps once, after 10^19, unused
    }
  }
};
constexpr Powers kPow10;

// SGCN-96's serial is at most 12 digits behind its '1'.
constexpr uint64_t kNumericMax = 1999999999999ull;

const Scheme* ByHeader(uint8_t header) {
  for (const Scheme& s : kSchemes) {
    if (s.header == header) return &s;
  }
  return nullptr;
}

const Scheme* ByName(const char* name, size_t n, bool tag) {
  for (const Scheme& s : kSchemes) {
    const char* have = tag ? s.name : s.kind;
    if (std::strlen(have) == n && std::memcmp(have, name, n) == 0) return &s;
  }
  return nullptr;
}

// ---- Characters ----------------------------------------------------------------

// The 82 characters GS1 allows in alphanumeric keys and serials
// (ISO/IEC 646, invariant set): ! " % & ' ( ) * + , - . / 0-9 : ; < = > ? A-Z _ a-z.
struct CharTable {
  bool gs1[128] = {};
  constexpr CharTable() {
    for (int ch = '0'; ch <= '9'; ++ch) gs1[ch] = true;
    for (int ch = 'A'; ch <= 'Z'; ++ch) gs1[ch] = true;
    for (int ch = 'a'; ch <= 'z'; ++ch) gs1[ch] = true;
    for (const char* p = "!\"%&'()*+,-./:;<=>?_"; *p != '\0'; ++p) gs1[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr CharTable kChars;

bool Gs1Char(unsigned char ch) { return ch < 128 && kChars.gs1[ch]; }

// Those of them an EPC URI writes %-escaped.
bool UriEscaped(unsigned char ch) {
  return ch == '"' || ch == '%' || ch == '&' || ch == '/' || ch == '<' || ch == '>' || ch == '?';
}

// RFC 3986's unreserved characters, all a Digital Link path writes as they are.
bool Unreserved(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~';
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

// ---- Bits ------------------------------------------------------------------------

uint64_t FromBigEndian(uint64_t w) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(w);
#elif defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return w;
#else
  uint8_t b[8];
  std::memcpy(b, &w, sizeof b);
  uint64_t v = 0;
  for (uint8_t byte : b) v = (v << 8) | byte;
  return v;
#endif
}

// `n` (0..64) bits from bit `pos` on, most significant first. `p` has 9
// readable bytes from byte pos / 8 on (decoding reads a zero-padded copy).
uint64_t ReadBits(const uint8_t* p, int pos, int n) {
  if (n == 0) return 0;
  const uint8_t* q = p + (pos >> 3);
  const int bit = pos & 7;
  uint64_t w;
  std::memcpy(&w, q, sizeof w);
  w = FromBigEndian(w);
  uint64_t v = (w << bit) >> (64 - n);
  if (bit + n > 64) v |= q[8] >> (72 - bit - n);
  return v;
}

// Writes into zeroed bytes.
void WriteBits(uint8_t* p, int pos, int n, uint64_t v) {
  while (n > 0) {
    const int bit = pos & 7;
    const int take = 8 - bit < n ? 8 - bit : n;
    const unsigned part = static_cast<unsigned>(v >> (n - take)) & ((1u << take) - 1);
    p[pos >> 3] = static_cast<uint8_t>(p[pos >> 3] | (part << (8 - bit - take)));
    pos += take;
    n -= take;
  }
}

bool ZeroBits(const uint8_t* p, int pos, int end) {
  for (; end - pos >= 64; pos += 64) {
    if (ReadBits(p, pos, 64) != 0) return false;
  }
  return pos >= end || ReadBits(p, pos, end - pos) == 0;
}

// ---- Text ------------------------------------------------------------------------

// Appends to a fixed buffer, terminated when the writer goes; a text that
// does not fit marks the writer failed (the buffers are sized so that no
// decoded EPC can, but the bound is kept).
struct Writer {
  char* p;
  size_t room;
  size_t n = 0;
  bool ok = true;

  Writer(char* buf, size_t size) : p(buf), room(size) {}
  ~Writer() { p[n] = '\0'; }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Put(char ch) {
    if (n + 1 < room) {
      p[n++] = ch;
    } else {
      ok = false;
    }
  }
  void Put(const char* s, size_t len) {
    if (n + len < room) {
      std::memcpy(p + n, s, len);
      n += len;
    } else {
      ok = false;
    }
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  // A text at the start of a field-sized buffer (QM_EPC_FIELD_MAX readable
  // bytes): copied whole, which is one fixed-size move, where room allows.
  void PutField(const char* s, size_t len) {
    if (n + QM_EPC_FIELD_MAX < room) {
      std::memcpy(p + n, s, QM_EPC_FIELD_MAX);
      n += len;
    } else {
      Put(s, len);
    }
  }
  const char* Text() {
    p[n] = '\0';
    return p;
  }
  void Escaped(const char* s, bool digital_link) {
    for (; *s != '\0'; ++s) {
      const unsigned char ch = static_cast<unsigned char>(*s);
      if (digital_link ? !Unreserved(ch) : UriEscaped(ch)) {
        const char esc[3] = {'%', kHex[ch >> 4], kHex[ch & 15]};
        Put(esc, 3);
      } else {
        Put(*s);
      }
    }
  }
};

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of `pair` (0..99) before `p`.
char* PutPair(char* p, uint32_t pair) {
  p -= 2;
  std::memcpy(p, kPairs + 2 * pair, 2);
  return p;
}

// `v` in decimal, at least `width` digits, written straight into `out`;
// returns the digits written. Eight digits at a time, so that the
// divisions are 32-bit ones.
size_t FormatDecimal(uint64_t v, int width, char* out) {
  size_t len = 1;
  while (len < 20 && v >= kPow10.v[len]) ++len;
  if (len < static_cast<size_t>(width)) len = static_cast<size_t>(width);
  char* p = out + len;
  *p = '\0';
  while (v >= 100000000) {
    uint32_t low = static_cast<uint32_t>(v % 100000000);
    v /= 100000000;
    for (int i = 0; i < 4; ++i) {
      p = PutPair(p, low % 100);
      low /= 100;
    }
  }
  uint32_t w = static_cast<uint32_t>(v);
  while (w >= 100) {
    p = PutPair(p, w % 100);
    w /= 100;
  }
  if (w >= 10) {
    p = PutPair(p, w);
  } else {
    *--p = static_cast<char>('0' + w);
  }
  while (p > out) *--p = '0';
  return len;
}

// The GS1 check digit of `n` digits: weights 3, 1, 3, ... from the right.
char CheckDigit(const char* digits, size_t n) {
  int three = 0;
  int one = 0;
  for (size_t i = n; i >= 2; i -= 2) {
    three += digits[i - 1] - '0';
    one += digits[i - 2] - '0';
  }
  if (n % 2 == 1) three += digits[0] - '0';
  return static_cast<char>('0' + (10 - (3 * three + one) % 10) % 10);
}

// ---- Decoding --------------------------------------------------------------------

// One field's bits into its text; its length, or -1 when the bits are no
// valid value.
int DecodeField(const uint8_t* epc, int pos, const Field& f, char* out) {
  switch (f.kind) {
    case Kind::kNone:
      out[0] = '\0';
      return 0;
    case Kind::kDigits: {
      const uint64_t v = ReadBits(epc, pos, f.bits);
      if (v >= kPow10.v[f.digits]) return -1;
      if (f.digits == 0) {
        out[0] = '\0';
        return 0;
      }
      return static_cast<int>(FormatDecimal(v, f.digits, out));
    }
    case Kind::kInteger: {
      const uint64_t v = ReadBits(epc, pos, f.bits);
      if (f.digits != 0 && v >= kPow10.v[f.digits]) return -1;
      return static_cast<int>(FormatDecimal(v, 1, out));
    }
    case Kind::kNumeric: {
      const uint64_t v = ReadBits(epc, pos, f.bits);
      if (v < 10 || v > kNumericMax) return -1;
      char tmp[24];
      const size_t n = FormatDecimal(v, 1, tmp);
      if (tmp[0] != '1') return -1;
      std::memcpy(out, tmp + 1, n);  // NUL included
      return static_cast<int>(n - 1);
    }
    case Kind::kChars: {
      const int count = f.bits / 7;
      int n = 0;
      for (; n < count; ++n) {
        const unsigned ch = static_cast<unsigned>(ReadBits(epc, pos + 7 * n, 7));
        if (ch == 0) break;
        if (!Gs1Char(static_cast<unsigned char>(ch))) return -1;
        out[n] = static_cast<char>(ch);
      }
      out[n] = '\0';
      // Empty is no serial; what follows the first NUL must be padding.
      return n > 0 && ZeroBits(epc, pos + 7 * n, pos + f.bits) ? n : -1;
    }
  }
  return -1;
}

void SetString(char* dst, size_t room, const char* src) {
  Writer w(dst, room);
  w.Put(src);
}

void DecodeRaw(const uint8_t* epc, size_t len, qm_epc_info* out) {
  out->scheme = QM_EPC_RAW;
  SetString(out->scheme_name, sizeof out->scheme_name, "raw");
  out->filter = -1;
  out->partition = -1;
  out->prefix_digits = 0;
  out->field_count = 0;
  for (qm_epc_field& f : out->fields) f.name[0] = f.value[0] = '\0';
  Writer w(out->tag_uri, sizeof out->tag_uri);
  char bits[24];
  FormatDecimal(static_cast<uint64_t>(len) * 8, 1, bits);
  w.Put("urn:epc:raw:");
  w.Put(bits);
  if (len > 0) {
    w.Put(".x");
    for (size_t i = 0; i < len; ++i) {
      w.Put(kHex[epc[i] >> 4]);
      w.Put(kHex[epc[i] & 15]);
    }
  }
  out->id_uri[0] = out->key_ai[0] = out->key[0] = '\0';
  out->element_string[0] = out->digital_link[0] = '\0';
}

// The key, element string and Digital Link of a decoded GS1 EPC, from its
// fields' texts (cp, ref, tail).
bool DecodeKey(const Scheme& s, const int* lengths, bool has_chars, qm_epc_info* out) {
  const char* cp = out->fields[0].value;
  const char* ref = out->fields[1].value;
  const char* tail = out->fields[2].value;
  const size_t lcp = static_cast<size_t>(lengths[0]);
  const size_t lref = static_cast<size_t>(lengths[1]);
  const size_t ltail = static_cast<size_t>(lengths[2]);
  // Built with room to spare, so that the fields go in as fixed-size moves.
  char key[2 * QM_EPC_FIELD_MAX];
  Writer k(key, sizeof key);
  const char* ai = "";
  const char* second_ai = nullptr;  // the AI of the tail, where it is one of its own
  bool tail_in_key = false;
  switch (s.key) {
    case Key::kNone:
      break;
    case Key::kGtin:
    case Key::kSscc:  // indicator / extension digit first, then the prefix
      ai = s.key == Key::kGtin ? "01" : "00";
      k.Put(ref[0]);
      k.PutField(cp, lcp);
      k.Put(ref + 1, lref - 1);
      k.Put(CheckDigit(k.p, k.n));
      if (s.key == Key::kGtin) second_ai = "21";
      break;
    case Key::kGln:
      ai = "414";
      k.PutField(cp, lcp);
      k.PutField(ref, lref);
      k.Put(CheckDigit(k.p, k.n));
      // Extension 0 means none.
      if (std::strcmp(tail, "0") != 0) second_ai = "254";
      break;
    case Key::kGrai:
      ai = "8003";
      k.Put('0');
      k.PutField(cp, lcp);
      k.PutField(ref, lref);
      k.Put(CheckDigit(k.p, k.n));
      tail_in_key = true;
      break;
    case Key::kGiai:
      ai = "8004";
      k.PutField(cp, lcp);
      k.PutField(ref, lref);
      break;
    case Key::kGsrn:
    case Key::kGsrnp:
      ai = s.key == Key::kGsrn ? "8018" : "8017";
      k.PutField(cp, lcp);
      k.PutField(ref, lref);
      k.Put(CheckDigit(k.p, k.n));
      break;
    case Key::kGdti:
    case Key::kGcn:
      ai = s.key == Key::kGdti ? "253" : "255";
      k.PutField(cp, lcp);
      k.PutField(ref, lref);
      k.Put(CheckDigit(k.p, k.n));
      tail_in_key = true;
      break;
    case Key::kCpi:
      ai = "8010";
      k.PutField(cp, lcp);
      k.PutField(ref, lref);
      second_ai = "8011";
      break;
  }
  if (tail_in_key) k.PutField(tail, ltail);
  if (!k.ok || k.n >= sizeof out->key) return false;
  k.Text();
  std::memcpy(out->key, key, sizeof out->key);
  SetString(out->key_ai, sizeof out->key_ai, ai);
  Writer e(out->element_string, sizeof out->element_string);
  Writer d(out->digital_link, sizeof out->digital_link);
  if (s.key != Key::kNone) {
    e.Put('(');
    e.Put(ai);
    e.Put(')');
    e.PutField(key, k.n);
    d.Put('/');
    d.Put(ai);
    d.Put('/');
    if (has_chars) {
      d.Escaped(key, true);
    } else {
      d.PutField(key, k.n);
    }
    if (second_ai != nullptr) {
      e.Put('(');
      e.Put(second_ai);
      e.Put(')');
      e.PutField(tail, ltail);
      d.Put('/');
      d.Put(second_ai);
      d.Put('/');
      if (has_chars) {
        d.Escaped(tail, true);
      } else {
        d.PutField(tail, ltail);
      }
    }
  }
  return e.ok && d.ok;
}

// `epc` is a zero-padded copy: ReadBits may look past its end.
bool DecodeScheme(const Scheme& s, const uint8_t* epc, size_t len, qm_epc_info* out) {
  const int words = Words(s.bits);
  if (len != static_cast<size_t>(words) * 2) return false;
  Field fields[3];
  int count = 0;
  int pos = 8;
  int filter = -1;
  int partition = -1;
  if (s.ref == nullptr) {
    for (const Field& f : kGidFields) fields[count++] = f;
  } else {
    filter = static_cast<int>(ReadBits(epc, 8, 3));
    partition = static_cast<int>(ReadBits(epc, 11, 3));
    if (partition == 7) return false;
    pos = 14;
    fields[count++] = {Kind::kDigits, kPrefixBits[partition], static_cast<uint8_t>(12 - partition)};
    fields[count++] = {s.ref->kind, s.ref->bits[partition], s.ref->digits[partition]};
    if (s.tail.kind != Kind::kNone) fields[count++] = s.tail;
  }
  int lengths[3] = {0, 0, 0};
  bool has_chars = false;
  for (int i = 0; i < count; ++i) {
    lengths[i] = DecodeField(epc, pos, fields[i], out->fields[i].value);
    if (lengths[i] < 0) return false;
    has_chars = has_chars || fields[i].kind == Kind::kChars;
    pos += fields[i].bits;
  }
  // Unallocated bits and the padding to whole words: zero, or the bytes
  // would not be what this scheme writes.
  if (!ZeroBits(epc, pos, words * 16)) return false;

  out->scheme = s.header;
  std::memcpy(out->scheme_name, s.name, sizeof out->scheme_name);
  out->filter = filter;
  out->partition = partition;
  out->prefix_digits = partition < 0 ? 0 : 12 - partition;
  out->field_count = count;
  static_assert(sizeof s.names[0] == sizeof out->fields[0].name, "field names fill the field");
  for (int i = 0; i < QM_EPC_FIELDS; ++i) {
    std::memcpy(out->fields[i].name, s.names[i], sizeof out->fields[i].name);
    if (i >= count) out->fields[i].value[0] = '\0';
  }

  // The Pure Identity URI, then the Tag URI as its scheme, filter and the
  // same fields.
  Writer id(out->id_uri, sizeof out->id_uri);
  id.Put("urn:epc:id:", 11);
  id.Put(s.kind);
  id.Put(':');
  const size_t body = id.n;
  for (int i = 0; i < count; ++i) {
    if (i > 0) id.Put('.');
    if (fields[i].kind == Kind::kChars) {
      id.Escaped(out->fields[i].value, false);
    } else {
      id.PutField(out->fields[i].value, static_cast<size_t>(lengths[i]));
    }
  }
  Writer tag(out->tag_uri, sizeof out->tag_uri);
  tag.Put("urn:epc:tag:", 12);
  tag.Put(s.name);
  tag.Put(':');
  if (filter >= 0) {
    tag.Put(static_cast<char>('0' + filter));
    tag.Put('.');
  }
  tag.Put(id.p + body, id.n - body);
  return id.ok && tag.ok && DecodeKey(s, lengths, has_chars, out);
}

// ---- Encoding --------------------------------------------------------------------

// A field's text into its value: digits and integers into `*value`,
// characters (unescaped) into `chars`. False when the text is no value of it.
bool ParseField(const char* text, size_t n, const Field& f, uint64_t* value, char* chars,
                size_t* char_count) {
  switch (f.kind) {
    case Kind::kNone:
      return n == 0;
    case Kind::kDigits:
    case Kind::kInteger:
    case Kind::kNumeric: {
      if (f.kind == Kind::kDigits ? n != f.digits : n == 0) return false;
      // An integer has no leading zeros: "012" would come back as "12".
      if (f.kind == Kind::kInteger && n > 1 && text[0] == '0') return false;
      if (f.kind == Kind::kNumeric && n > f.digits) return false;
      if (n > 19) return false;
      uint64_t v = f.kind == Kind::kNumeric ? 1 : 0;
      for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      }
      if (f.kind == Kind::kInteger && f.digits != 0 && v >= kPow10.v[f.digits]) return false;
      if (f.bits < 64 && v >> f.bits != 0) return false;
      *value = v;
      return true;
    }
    case Kind::kChars: {
      size_t count = 0;
      for (size_t i = 0; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '%') {
          if (i + 2 >= n) return false;
          const int a = HexValue(text[i + 1]);
          const int b = HexValue(text[i + 2]);
          if (a < 0 || b < 0) return false;
          ch = static_cast<unsigned char>(a * 16 + b);
          i += 2;
        }
        if (!Gs1Char(ch) || count >= f.digits) return false;
        chars[count++] = static_cast<char>(ch);
      }
      *char_count = count;
      return count > 0;
    }
  }
  return false;
}

// Field texts of a URI into the scheme's bits; false when one does not fit.
bool EncodeScheme(const Scheme& s, int filter, const char* const* parts, const size_t* sizes, int count,
                  uint8_t* bits) {
  std::memset(bits, 0, QM_EPC_MAX);
  bits[0] = s.header;
  Field fields[3];
  int expect = 0;
  int pos = 8;
  if (s.ref == nullptr) {
    for (const Field& f : kGidFields) fields[expect++] = f;
  } else {
    const size_t l = sizes[0];
    if (l < 6 || l > 12) return false;
    const int partition = static_cast<int>(12 - l);
    WriteBits(bits, 8, 3, static_cast<uint64_t>(filter));
    WriteBits(bits, 11, 3, static_cast<uint64_t>(partition));
    pos = 14;
    fields[expect++] = {Kind::kDigits, kPrefixBits[partition], static_cast<uint8_t>(l)};
    fields[expect++] = {s.ref->kind, s.ref->bits[partition], s.ref->digits[partition]};
    if (s.tail.kind != Kind::kNone) fields[expect++] = s.tail;
  }
  if (count != expect) return false;
  for (int i = 0; i < count; ++i) {
    uint64_t v = 0;
    char chars[32];
    size_t n = 0;
    if (!ParseField(parts[i], sizes[i], fields[i], &v, chars, &n)) return false;
    if (fields[i].kind == Kind::kChars) {
      for (size_t c = 0; c < n; ++c) {
        WriteBits(bits, pos + 7 * static_cast<int>(c), 7, static_cast<unsigned char>(chars[c]));
      }
    } else if (fields[i].bits > 0) {
      WriteBits(bits, pos, fields[i].bits, v);
    }
    pos += fields[i].bits;
  }
  return true;
}

// Splits `body` at its first `max - 1` dots: the last field (a serial or an
// asset reference) may hold dots of its own.
int SplitFields(const char* body, int max, const char** parts, size_t* sizes) {
  int count = 0;
  const char* start = body;
  for (const char* p = body;; ++p) {
    if (*p == '\0' || (*p == '.' && count < max - 1)) {
      parts[count] = start;
      sizes[count] = static_cast<size_t>(p - start);
      ++count;
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return count;
}

bool StartsWith(const char* s, const char* prefix, const char** rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

// urn:epc:raw:BITS.xHEX (or urn:epc:raw:0), in whole bytes.
int EncodeRaw(const char* body, uint8_t* bits, size_t* len) {
  uint64_t count = 0;
  const char* p = body;
  if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) return QM_E_URI;
  for (; *p >= '0' && *p <= '9'; ++p) {
    count = count * 10 + static_cast<uint64_t>(*p - '0');
    if (count > QM_EPC_MAX * 8) return QM_E_URI;
  }
  if (count % 8 != 0) return QM_E_URI;
  const size_t bytes = static_cast<size_t>(count / 8);
  if (*p == '\0' && bytes == 0) {
    *len = 0;
    return QM_OK;
  }
  if (p[0] != '.' || p[1] != 'x') return QM_E_URI;
  p += 2;
  if (std::strlen(p) != bytes * 2) return QM_E_URI;
  for (size_t i = 0; i < bytes; ++i) {
    const int a = HexValue(p[2 * i]);
    const int b = HexValue(p[2 * i + 1]);
    if (a < 0 || b < 0) return QM_E_URI;
    bits[i] = static_cast<uint8_t>(a * 16 + b);
  }
  *len = bytes;
  return QM_OK;
}

int Encode(const char* uri, const char* scheme, int filter, uint8_t* bits, size_t* len) {
  const char* body = nullptr;
  const bool have_scheme = scheme != nullptr && scheme[0] != '\0';
  const Scheme* wanted = nullptr;
  if (have_scheme) {
    wanted = ByName(scheme, std::strlen(scheme), true);
    if (wanted == nullptr) return QM_E_ARG;
  }
  if (StartsWith(uri, "urn:epc:raw:", &body)) {
    if (have_scheme || filter >= 0) return QM_E_ARG;
    return EncodeRaw(body, bits, len);
  }
  const bool tag = StartsWith(uri, "urn:epc:tag:", &body);
  if (!tag && !StartsWith(uri, "urn:epc:id:", &body)) return QM_E_URI;
  const char* colon = std::strchr(body, ':');
  if (colon == nullptr) return QM_E_URI;
  const Scheme* named = ByName(body, static_cast<size_t>(colon - body), tag);
  if (named == nullptr) return QM_E_URI;
  body = colon + 1;
  const bool partitioned = named->ref != nullptr;
  const char* parts[4];
  size_t sizes[4];
  if (tag) {
    if (wanted != nullptr && wanted != named) return QM_E_ARG;
    int own = -1;
    if (partitioned) {
      // The filter: one digit 0..7, then the fields.
      if (body[0] < '0' || body[0] > '7' || body[1] != '.') return QM_E_URI;
      own = body[0] - '0';
      body += 2;
      if (filter >= 0 && filter != own) return QM_E_ARG;
    } else if (filter >= 0) {
      return QM_E_ARG;
    }
    const int count = SplitFields(body, FieldCount(*named), parts, sizes);
    if (!EncodeScheme(*named, own, parts, sizes, count, bits)) return QM_E_URI;
    *len = static_cast<size_t>(Words(named->bits)) * 2;
    return QM_OK;
  }
  // A Pure Identity URI: the scheme asked for, or the first of its kind that holds it.
  if (wanted != nullptr && std::strcmp(wanted->kind, named->kind) != 0) return QM_E_ARG;
  if (!partitioned && filter >= 0) return QM_E_ARG;
  const int count = SplitFields(body, FieldCount(*named), parts, sizes);
  for (const Scheme& s : kSchemes) {
    if (wanted != nullptr ? &s != wanted : std::strcmp(s.kind, named->kind) != 0) continue;
    if (EncodeScheme(s, filter < 0 ? 0 : filter, parts, sizes, count, bits)) {
      *len = static_cast<size_t>(Words(s.bits)) * 2;
      return QM_OK;
    }
  }
  return QM_E_URI;
}

// ---- GS1 keys to Pure Identity URIs ----------------------------------------------

bool AllDigits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool AllGs1(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!Gs1Char(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// `n` digits ending in their check digit.
bool Checked(const char* s, size_t n) {
  return n >= 2 && AllDigits(s, n) && CheckDigit(s, n - 1) == s[n - 1];
}

int IdUri(const char* ai, const char* key, const char* serial, int l, Writer* w) {
  const size_t n = std::strlen(key);
  const size_t cp = static_cast<size_t>(l);
  const size_t sn = serial != nullptr ? std::strlen(serial) : 0;
  if (std::strcmp(ai, "01") == 0) {
    // GTIN-8, -12 and -13 are GTIN-14s with leading zeros.
    if (n != 8 && n != 12 && n != 13 && n != 14) return QM_E_ARG;
    char gtin[15];
    std::memset(gtin, '0', 14 - n);
    std::memcpy(gtin + 14 - n, key, n);
    gtin[14] = '\0';
    if (!Checked(gtin, 14) || serial == nullptr || sn == 0 || sn > 20 || !AllGs1(serial, sn)) {
      return QM_E_ARG;
    }
    w->Put("urn:epc:id:sgtin:");
    w->Put(gtin + 1, cp);
    w->Put('.');
    w->Put(gtin[0]);
    w->Put(gtin + 1 + cp, 12 - cp);
    w->Put('.');
    w->Escaped(serial, false);
    return QM_OK;
  }
  if (std::strcmp(ai, "00") == 0) {
    if (n != 18 || !Checked(key, 18) || serial != nullptr) return QM_E_ARG;
    w->Put("urn:epc:id:sscc:");
    w->Put(key + 1, cp);
    w->Put('.');
    w->Put(key[0]);
    w->Put(key + 1 + cp, 16 - cp);
    return QM_OK;
  }
  if (std::strcmp(ai, "414") == 0) {
    if (n != 13 || !Checked(key, 13)) return QM_E_ARG;
    if (serial != nullptr && (sn == 0 || sn > 20 || !AllGs1(serial, sn))) return QM_E_ARG;
    w->Put("urn:epc:id:sgln:");
    w->Put(key, cp);
    w->Put('.');
    w->Put(key + cp, 12 - cp);
    w->Put('.');
    if (serial != nullptr) {
      w->Escaped(serial, false);
    } else {
      w->Put('0');
    }
    return QM_OK;
  }
  if (std::strcmp(ai, "8003") == 0) {
    // A leading 0, the GRAI-13, then the serial (which the EPC needs).
    if (n < 15 || n > 30 || key[0] != '0' || !Checked(key + 1, 13) || serial != nullptr ||
        !AllGs1(key + 14, n - 14)) {
      return QM_E_ARG;
    }
    w->Put("urn:epc:id:grai:");
    w->Put(key + 1, cp);
    w->Put('.');
    w->Put(key + 1 + cp, 12 - cp);
    w->Put('.');
    w->Escaped(key + 14, false);
    return QM_OK;
  }
  if (std::strcmp(ai, "8004") == 0) {
    if (n <= cp || n > 30 || !AllDigits(key, cp) || !AllGs1(key, n) || serial != nullptr) {
      return QM_E_ARG;
    }
    w->Put("urn:epc:id:giai:");
    w->Put(key, cp);
    w->Put('.');
    w->Escaped(key + cp, false);
    return QM_OK;
  }
  if (std::strcmp(ai, "8018") == 0 || std::strcmp(ai, "8017") == 0) {
    if (n != 18 || !Checked(key, 18) || serial != nullptr) return QM_E_ARG;
    w->Put(ai[3] == '8' ? "urn:epc:id:gsrn:" : "urn:epc:id:gsrnp:");
    w->Put(key, cp);
    w->Put('.');
    w->Put(key + cp, 17 - cp);
    return QM_OK;
  }
  if (std::strcmp(ai, "253") == 0 || std::strcmp(ai, "255") == 0) {
    // The 13 digits of the GDTI or GCN, then the serial the EPC needs.
    const bool gcn = ai[2] == '5';
    if (n < 14 || n > (gcn ? 25u : 30u) || !Checked(key, 13) || serial != nullptr) return QM_E_ARG;
    if (gcn ? !AllDigits(key + 13, n - 13) : !AllGs1(key + 13, n - 13)) return QM_E_ARG;
    w->Put(gcn ? "urn:epc:id:sgcn:" : "urn:epc:id:gdti:");
    w->Put(key, cp);
    w->Put('.');
    w->Put(key + cp, 12 - cp);
    w->Put('.');
    w->Escaped(key + 13, false);
    return QM_OK;
  }
  if (std::strcmp(ai, "8010") == 0) {
    if (n <= cp || n > 30 || !AllDigits(key, cp) || serial == nullptr || sn == 0 || sn > 12 ||
        !AllDigits(serial, sn)) {
      return QM_E_ARG;
    }
    // CPI-96, the one CPI scheme here, holds a part reference of digits
    // only; the others ('#', '-', '/', letters) would need CPI-var.
    if (!AllDigits(key + cp, n - cp)) return QM_E_ARG;
    w->Put("urn:epc:id:cpi:");
    w->Put(key, cp);
    w->Put('.');
    w->Put(key + cp, n - cp);
    w->Put('.');
    w->Put(serial);
    return QM_OK;
  }
  return QM_E_ARG;
}

}  // namespace
}  // namespace qm900

extern "C" {

QM_API int QM_CALL qm_epc_decode(const uint8_t* epc, size_t len, qm_epc_info* out) {
  using namespace qm900;
  if (out == nullptr || (epc == nullptr && len > 0) || len > QM_EPC_MAX) return QM_E_ARG;
  const Scheme* s = len > 0 ? ByHeader(epc[0]) : nullptr;
  // A copy with room behind it, so that fields are read whole words at a time.
  uint8_t padded[QM_EPC_MAX + 16];
  if (s != nullptr) {
    std::memcpy(padded, epc, len);
    std::memset(padded + len, 0, 16);
  }
  if (s == nullptr || !DecodeScheme(*s, padded, len, out)) DecodeRaw(epc, len, out);
  out->bits = static_cast<int>(len * 8);
  return QM_OK;
}

QM_API int QM_CALL qm_epc_encode(const char* uri, const char* scheme, int filter, uint8_t* out, size_t room,
                                 size_t* len, uint16_t* pc) {
  using namespace qm900;
  if (uri == nullptr || out == nullptr || len == nullptr || filter < -1 || filter > 7) {
    return QM_E_ARG;
  }
  if (strnlen(uri, QM_EPC_TEXT_MAX) >= QM_EPC_TEXT_MAX) return QM_E_URI;
  uint8_t bits[QM_EPC_MAX];
  size_t n = 0;
  const int code = Encode(uri, scheme, filter, bits, &n);
  if (code != QM_OK) return code;
  *len = n;
  if (n > room) return QM_E_TOO_SMALL;
  std::memcpy(out, bits, n);
  if (pc != nullptr) *pc = static_cast<uint16_t>(((n + 1) / 2) << 11);
  return QM_OK;
}

QM_API int QM_CALL qm_epc_id_uri(const char* ai, const char* key, const char* serial, int prefix_digits,
                                 char* uri, size_t room) {
  using namespace qm900;
  if (ai == nullptr || key == nullptr || uri == nullptr || room == 0) return QM_E_ARG;
  if (prefix_digits < 6 || prefix_digits > 12) return QM_E_ARG;
  if (strnlen(key, QM_EPC_FIELD_MAX) >= QM_EPC_FIELD_MAX) return QM_E_ARG;
  if (serial != nullptr && strnlen(serial, QM_EPC_FIELD_MAX) >= QM_EPC_FIELD_MAX) return QM_E_ARG;
  char text[QM_EPC_TEXT_MAX];
  Writer w(text, sizeof text);
  const int code = IdUri(ai, key, serial, prefix_digits, &w);
  if (code != QM_OK) return code;
  if (!w.ok) return QM_E_ARG;
  // The prefix length must leave the reference its digits: encoding checks
  // the URI's fields against the scheme.
  uint8_t bits[QM_EPC_MAX];
  size_t n = 0;
  if (Encode(w.Text(), nullptr, -1, bits, &n) != QM_OK) return QM_E_ARG;
  if (w.n + 1 > room) return QM_E_TOO_SMALL;
  std::memcpy(uri, text, w.n + 1);
  return QM_OK;
}

}  // extern "C"
