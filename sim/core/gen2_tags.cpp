// The Gen2 tag model: memory, access, lock rules, and loading a population.
#include "gen2_tags.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

namespace sim {
namespace {

// A bank of EPC memory holds 16 EPC words (256 bits) unless the EPC it was
// made with is longer; the PC's length field counts at most 31 words.
constexpr size_t kEpcRoomWords = 16;
constexpr size_t kMaxEpcWords = 31;

// Big-endian: the byte at `at` is the most significant. Nothing checks the range, so `at + 3` must
// lie inside the buffer; the reserved bank is 8 bytes, which covers offsets 0 and 4.
uint32_t Get32(const TagBytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void Put32(TagBytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// Turns pairs of digits into bytes, "E200" into E2 00. "-" gives an empty field that still counts
// as valid, so callers that need content must test for it. *out is left alone on failure.
bool ParseHexText(const std::string& text, TagBytes* out) {
  if (text == "-") {
    out->clear();
    return true;
  }
  if (text.size() % 2 != 0) return false;
  TagBytes b;
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked first because strtoul alone would take a sign or a leading space, as
    // in "+1". The cast keeps isxdigit defined for bytes above 0x7F.
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    b.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  *out = std::move(b);
  return true;
}

// A tags file line holds an EPC (124 digits), TID and user memory (a Gen2
// bank addressed by bytes 0..255 fits in 512 digits each) and three
// settings; lines past this are no tags file (say /dev/zero).
constexpr size_t kMaxTagsLine = 4096;
// As many tags as --tags makes.
constexpr size_t kMaxTagsInFile = 100000;

enum class LineRead { kLine, kEnd, kTooLong, kError };

// One line without its end, at most kMaxTagsLine characters.
LineRead ReadLine(FILE* in, std::string* line) {
  line->clear();
  for (;;) {
    // Kept as int so that a 0xFF byte in the file is not taken for EOF.
    const int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return LineRead::kError;
      // A last line without a newline is still delivered; the call after it reports kEnd.
      return line->empty() ? LineRead::kEnd : LineRead::kLine;
    }
    // Tested before the length, so a line of exactly kMaxTagsLine characters passes. A '\r' before
    // the newline stays in the line and is later skipped as whitespace when the words are split.
    if (c == '\n') return LineRead::kLine;
    if (line->size() >= kMaxTagsLine) return LineRead::kTooLong;
    line->push_back(static_cast<char>(c));
  }
}

// The memory of a bank of `t` (const or not); null for a bank number a tag
// does not have.
template <class Tag>
auto BankMemory(Tag& t, uint8_t bank) -> decltype(&t.user) {
  switch (bank) {
    case kBankReserved:
      return &t.reserved;
    case kBankEpc:
      return &t.epc_bank;
    case kBankTid:
      return &t.tid;
    case kBankUser:
      return &t.user;
    default:
      return nullptr;
  }
}

}  // namespace

// Bitwise, most significant bit first: each byte is folded into the top of the register and
// shifted out over eight steps.
uint16_t Gen2Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return static_cast<uint16_t>(~crc);
}

// Takes whole words only: an odd last byte or anything past 31 words is dropped from the EPC. A
// 12-byte EPC gives 6 words, PC 0x3000 (6 << 11) and a bank of 4 + 32 = 36 bytes; 31 words give 66
// bytes.
Gen2Tag Gen2Tag::Make(const TagBytes& epc, const TagBytes& tid, const TagBytes& user) {
  Gen2Tag t;
  const size_t words = std::min(epc.size() / 2, kMaxEpcWords);
  t.epc_bank.assign(4 + 2 * std::max(words, kEpcRoomWords), 0);
  const uint16_t pc = static_cast<uint16_t>(words << 11);
  t.epc_bank[2] = static_cast<uint8_t>(pc >> 8);
  t.epc_bank[3] = static_cast<uint8_t>(pc);
  std::copy(epc.begin(), epc.begin() + static_cast<std::ptrdiff_t>(2 * words), t.epc_bank.begin() + 4);
  // Must follow the PC and EPC bytes, since it reads the length from the PC and sums both.
  t.UpdateCrc();
  t.tid = tid;
  t.user = user;
  // Padded to whole words so that user_permalocked has exactly one flag per addressable word;
  // Write indexes it by word number without a check of its own.
  if (t.user.size() % 2 != 0) t.user.push_back(0);
  t.user_permalocked.assign(t.user.size() / 2, false);
  // TID is written at the factory and permalocked there.
  t.lock[kLockTid] = 3;
  return t;
}

// The length comes from the PC in memory, so a write to word 1 of the EPC bank changes what the
// tag reports. It is clamped to the bank: a PC announcing 31 words in a bank with room for 16
// yields 16.
TagBytes Gen2Tag::Epc() const {
  const size_t room = (epc_bank.size() - 4) / 2;
  const size_t words = std::min<size_t>(Pc() >> 11, room);
  return TagBytes(epc_bank.begin() + 4, epc_bank.begin() + 4 + static_cast<std::ptrdiff_t>(2 * words));
}

uint32_t Gen2Tag::KillPassword() const { return Get32(reserved, 0); }
uint32_t Gen2Tag::AccessPassword() const { return Get32(reserved, 4); }

// Covers the PC and the words it announces, not the unused room behind them: with 6 words, 14
// bytes from offset 2. The clamp matches Epc(), so a PC that announces too much cannot run past
// the bank.
void Gen2Tag::UpdateCrc() {
  const size_t words = std::min<size_t>(Pc() >> 11, (epc_bank.size() - 4) / 2);
  const uint16_t crc = Gen2Crc16(epc_bank.data() + 2, 2 + 2 * words);
  epc_bank[0] = static_cast<uint8_t>(crc >> 8);
  epc_bank[1] = static_cast<uint8_t>(crc);
}

// Password 0 succeeds even on a tag that has a password; *secured is then false and the later
// operation decides whether that is enough. On kWrongPassword *secured is not written, so callers
// must check the result first.
Gen2Result Gen2Tag::Access(uint32_t password, bool* secured) const {
  const uint32_t mine = AccessPassword();
  if (password == 0) {
    *secured = mine == 0;
    return Gen2Result::kOk;
  }
  if (password != mine) return Gen2Result::kWrongPassword;
  *secured = true;
  return Gen2Result::kOk;
}

const TagBytes* Gen2Tag::Memory(uint8_t bank) const { return BankMemory(*this, bank); }

// The bit pairs mean: 0 and 1 writable in either state (1 permanently so), 2 writable only when
// secured, 3 never writable.
bool Gen2Tag::Writable(uint8_t target, bool secured) const {
  const uint8_t bits = lock[target] & 3;
  if (bits == 3) return false;
  if (bits == 2) return secured;
  return true;
}

// Lock bits matter here only for the reserved bank; EPC, TID and user memory can be read in either
// state. On a 36-byte EPC bank (18 words), word 2 with count 0 reads the remaining 16 words.
Gen2Result Gen2Tag::Read(bool secured, uint8_t bank, uint32_t word, uint32_t count, TagBytes* out) const {
  const TagBytes* mem = BankMemory(*this, bank);
  if (mem == nullptr) return Gen2Result::kBadParameter;
  const uint32_t size_words = static_cast<uint32_t>(mem->size() / 2);
  // Comes before the subtractions below, which are unsigned and would wrap if word were larger
  // than the bank.
  if (word > size_words) return Gen2Result::kPastEnd;
  if (count == 0) count = size_words - word;
  // A count still 0 here means the read starts exactly at the end, or the bank is empty.
  if (count == 0 || count > size_words - word) return Gen2Result::kPastEnd;
  if (bank == kBankReserved) {
    // The passwords' lock bits guard reading as well as writing.
    for (uint32_t w = word; w < word + count; ++w) {
      // Words 0 and 1 are the kill password, 2 and 3 the access password. A range that touches
      // both, such as word 1 with count 2, needs both to be open.
      if (!Writable(w < 2 ? kLockKill : kLockAccess, secured)) return Gen2Result::kLocked;
    }
  }
  out->assign(mem->begin() + 2 * word, mem->begin() + 2 * (word + count));
  return Gen2Result::kOk;
}

// Checks shape, then range, then locks, and copies last. The order also decides which error a
// request with several problems gets.
Gen2Result Gen2Tag::Write(bool secured, uint8_t bank, uint32_t word, const TagBytes& data) {
  TagBytes* mem = BankMemory(*this, bank);
  if (mem == nullptr) return Gen2Result::kBadParameter;
  if (data.empty() || data.size() % 2 != 0) return Gen2Result::kBadParameter;
  const uint32_t count = static_cast<uint32_t>(data.size() / 2);
  const uint32_t size_words = static_cast<uint32_t>(mem->size() / 2);
  // Compares against the room left instead of adding word and count, so a large start address
  // cannot overflow the sum.
  if (word > size_words || count > size_words - word) return Gen2Result::kPastEnd;
  // Check every word before touching any: a refused write changes nothing.
  for (uint32_t w = word; w < word + count; ++w) {
    switch (bank) {
      case kBankReserved:
        if (!Writable(w < 2 ? kLockKill : kLockAccess, secured)) return Gen2Result::kLocked;
        break;
      case kBankEpc:
        // The StoredCRC is the tag's own computation, never written.
        if (w == 0 || !Writable(kLockEpc, secured)) return Gen2Result::kLocked;
        break;
      case kBankTid:
        if (!Writable(kLockTid, secured)) return Gen2Result::kLocked;
        break;
      default:
        // The bank lock and the per-word permalock both apply: one permalocked word in the range
        // refuses the whole write, even when secured.
        if (!Writable(kLockUser, secured) || user_permalocked[w]) return Gen2Result::kLocked;
        break;
    }
  }
  std::copy(data.begin(), data.end(), mem->begin() + 2 * word);
  // After the copy, because the write may have changed the PC and with it the number of words the
  // CRC covers.
  if (bank == kBankEpc) UpdateCrc();
  return Gen2Result::kOk;
}

// Replaces both bits of the target at once, unlike LockPayload, which can leave one as it was.
// Repeating the value a permalocked target already has succeeds.
Gen2Result Gen2Tag::Lock(bool secured, uint8_t target, uint8_t action) {
  if (target > kLockUser) return Gen2Result::kBadParameter;
  if (!secured) return Gen2Result::kWrongPassword;
  action &= 3;
  // A permanent bit, once set, freezes the pair.
  if ((lock[target] & 1) != 0 && lock[target] != action) return Gen2Result::kLocked;
  lock[target] = action;
  return Gen2Result::kOk;
}

// Kill sits at shift 8, access at 6, down to user at 0. Payload 0x20080 has mask 0x80 and action
// 0x80: for access (shift 6) m is 2, so its lock bit is set and its permalock bit stays as it was.
Gen2Result Gen2Tag::LockPayload(bool secured, uint32_t payload) {
  if (!secured) return Gen2Result::kWrongPassword;
  const uint32_t mask = payload >> 10 & 0x3FF;
  const uint32_t action = payload & 0x3FF;
  // Changes are gathered in a copy, so a refusal at a later target leaves earlier ones unchanged
  // as well.
  uint8_t next[5];
  std::copy(std::begin(lock), std::end(lock), next);
  for (int target = 0; target < 5; ++target) {
    const int shift = 8 - 2 * target;
    const uint32_t m = mask >> shift & 3;
    if (m == 0) continue;
    const uint8_t wanted = static_cast<uint8_t>((next[target] & ~m) | (action >> shift & m));
    // A permanent bit, once set, freezes the pair.
    if ((lock[target] & 1) != 0 && wanted != lock[target]) return Gen2Result::kLocked;
    next[target] = wanted;
  }
  std::copy(std::begin(next), std::end(next), lock);
  return Gen2Result::kOk;
}

Gen2Result Gen2Tag::Kill(uint32_t kill_password) {
  // A tag whose kill password is 0 cannot be killed.
  if (KillPassword() == 0 || kill_password != KillPassword()) return Gen2Result::kWrongPassword;
  killed = true;
  return Gen2Result::kOk;
}

// Afterwards Visible() is false, so Find and First pass the tag over; FindProtected is the lookup
// that still returns it.
Gen2Result Gen2Tag::SetReadProtect(bool secured) {
  if (!secured) return Gen2Result::kWrongPassword;
  read_protected = true;
  return Gen2Result::kOk;
}

Gen2Result Gen2Tag::SetEas(bool secured, bool on) {
  if (!secured) return Gen2Result::kWrongPassword;
  eas = on;
  return Gen2Result::kOk;
}

Gen2Result Gen2Tag::PermalockUserBlock(bool secured, uint32_t block) {
  if (!secured) return Gen2Result::kWrongPassword;
  if (block >= user_permalocked.size()) return Gen2Result::kPastEnd;
  user_permalocked[block] = true;
  return Gen2Result::kOk;
}

// With duplicate EPCs the earliest tag in the field wins. The pointer leads into the vector, so
// adding or removing tags can invalidate it.
Gen2Tag* Gen2Field::Find(const TagBytes& epc) {
  for (Gen2Tag& t : tags) {
    if (t.Visible() && t.Epc() == epc) return &t;
  }
  return nullptr;
}

Gen2Tag* Gen2Field::First() {
  for (Gen2Tag& t : tags) {
    if (t.Visible()) return &t;
  }
  return nullptr;
}

// Goes on past protected tags with another password. The flag lets a caller that gets null tell a
// wrong password from no protected tag at all.
Gen2Tag* Gen2Field::FindProtected(uint32_t password, bool* any_protected) {
  *any_protected = false;
  for (Gen2Tag& t : tags) {
    if (t.killed || !t.read_protected) continue;
    *any_protected = true;
    if (t.AccessPassword() == password) return &t;
  }
  return nullptr;
}

int Gen2Field::EasAlarms() const {
  return static_cast<int>(
      std::count_if(tags.begin(), tags.end(), [](const Gen2Tag& t) { return t.Visible() && t.eas; }));
}

size_t Gen2Field::VisibleCount() const {
  return static_cast<size_t>(
      std::count_if(tags.begin(), tags.end(), [](const Gen2Tag& t) { return t.Visible(); }));
}

// Appends to whatever the field holds. The order of draws (EPC, TID, level, tag by tag) is part of
// the result: adding or moving one changes every later value for the same seed.
void PopulateGen2(Gen2Field& field, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  auto byte = [&rng] { return static_cast<uint8_t>(rng() & 0xFF); };
  for (int i = 0; i < n; ++i) {
    TagBytes epc(12);
    // A recognisable header, then random bytes; the last two carry the index
    // so that EPCs never repeat within one population.
    epc[0] = 0xE2;
    epc[1] = 0x00;
    for (size_t k = 2; k < 10; ++k) epc[k] = byte();
    epc[10] = static_cast<uint8_t>(i >> 8);
    epc[11] = static_cast<uint8_t>(i);
    TagBytes tid = {0xE2, 0x80, 0x11, 0x05};
    for (int k = 0; k < 8; ++k) tid.push_back(byte());
    Gen2Tag t = Gen2Tag::Make(epc, tid, TagBytes(64, 0));
    // The remainder runs from 0 to 0x80, so levels run from 0x40 to 0xC0 inclusive.
    t.level = static_cast<uint8_t>(0x40 + rng() % 0x81);
    field.tags.push_back(std::move(t));
  }
}

// Tags collect in `loaded` and join the field only after the whole file has parsed, so a failure
// leaves the field as it was. `error` may be null.
bool LoadGen2File(Gen2Field& field, const std::string& path, std::string* error) {
  // fopen and fstat on the same stream: what is checked is what is read.
  // (Windows refuses to open a directory at all; POSIX opens it and fails
  // the first read.)
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  struct stat st {};
  const bool opened = in != nullptr;
  // Saved now because the stat() below may overwrite errno before the message is built.
  const int open_error = errno;
  if (opened ? fstat(fileno(in.get()), &st) == 0 && S_ISDIR(st.st_mode)
             : stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error) *error = "is a directory, not a tags file";
    return false;
  }
  if (!opened) {
    if (error) *error = std::string("cannot open: ") + std::strerror(open_error);
    return false;
  }
  std::vector<Gen2Tag> loaded;
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& what) {
    if (error) *error = "line " + std::to_string(number) + ": " + what;
    return false;
  };
  for (;;) {
    const LineRead got = ReadLine(in.get(), &line);
    if (got == LineRead::kEnd) break;
    // Counts blank and comment lines too, and goes up before the error checks so that messages
    // name the line being read.
    ++number;
    if (got == LineRead::kTooLong) {
      return fail("longer than " + std::to_string(kMaxTagsLine) + " characters");
    }
    if (got == LineRead::kError) return fail(std::string("read error: ") + std::strerror(errno));
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> hex;
    uint32_t access = 0, kill = 0;
    long level = -1;
    std::string w;
    while (words >> w) {
      // Settings are told apart by their '=' and may stand anywhere in the line; only the other
      // words count as EPC, TID and user memory, in that order.
      const size_t eq = w.find('=');
      if (eq == std::string::npos) {
        hex.push_back(w);
        continue;
      }
      const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
      char* end = nullptr;
      if (key == "access" || key == "kill") {
        const unsigned long v = std::strtoul(value.c_str(), &end, 16);
        // The empty test is needed on its own: strtoul on "" stops at the terminator, so *end
        // alone would accept it as 0.
        if (value.empty() || *end != '\0' || v > 0xFFFFFFFFul) return fail("bad password '" + value + "'");
        (key == "access" ? access : kill) = static_cast<uint32_t>(v);
      } else if (key == "level") {
        // Base 0 takes 0x80 as well as 128; a leading 0 means octal, so 010 is 8.
        level = std::strtol(value.c_str(), &end, 0);
        if (value.empty() || *end != '\0' || level < 0 || level > 255)
          return fail("bad level '" + value + "'");
      } else {
        return fail("unknown setting '" + key + "'");
      }
    }
    if (hex.empty()) continue;
    if (hex.size() > 3) return fail("more than EPC, TID and user memory");
    TagBytes epc, tid, user;
    // "-" parses as an empty field, which is why the EPC needs its own empty test. With these
    // limits Make has nothing to cut off.
    if (!ParseHexText(hex[0], &epc) || epc.empty() || epc.size() % 2 != 0 || epc.size() > 2 * kMaxEpcWords) {
      return fail("EPC must be 1 to 31 words of hex");
    }
    if (hex.size() > 1 && !ParseHexText(hex[1], &tid)) return fail("bad TID hex");
    if (hex.size() > 2 && (!ParseHexText(hex[2], &user) || user.size() % 2 != 0)) {
      return fail("user memory must be whole words of hex");
    }
    Gen2Tag t = Gen2Tag::Make(epc, tid, user);
    // Make leaves the reserved bank zeroed, so passwords go in afterwards; the StoredCRC does not
    // cover them and needs no update.
    Put32(t.reserved, 0, kill);
    Put32(t.reserved, 4, access);
    // Without a level setting the value is still -1 and the tag keeps its default of 0x80.
    if (level >= 0) t.level = static_cast<uint8_t>(level);
    if (loaded.size() >= kMaxTagsInFile) return fail("more than " + std::to_string(kMaxTagsInFile) + " tags");
    loaded.push_back(std::move(t));
  }
  for (Gen2Tag& t : loaded) field.tags.push_back(std::move(t));
  return true;
}

}  // namespace sim
