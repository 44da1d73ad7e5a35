// Gen2 commands 0x01 to 0x0E of the serial reader, over the tag model.
//
// Status bytes (beside 0 and the reader-wide 0xFD / 0xFE):
//   0xFB no tag with that EPC in the field (or no tag at all)
//   0xFA wrong access or kill password (or a kill password of 0)
//   0xF9 bank, password or user block locked against this access
//   0xF8 address range past the end of the bank
// Inventory: 1 all tags reported; 2 stopped at the record cap the request
// asked for; 3 stopped because the answer was full (249 data bytes, or what
// the baud rate carries in 150 ms). After 2 or 3 the next round goes on from
// the first tag not reported.
#include <algorithm>
#include <memory>

#include "gen2_tags.h"
#include "serial_reader.h"

namespace sim {
namespace {

constexpr uint8_t kStatusNoTag = 0xFB;
constexpr uint8_t kStatusWrongPassword = 0xFA;
constexpr uint8_t kStatusLocked = 0xF9;
constexpr uint8_t kStatusPastEnd = 0xF8;

constexpr uint8_t kInventoryComplete = 1;
constexpr uint8_t kInventoryCapped = 2;
constexpr uint8_t kInventoryFull = 3;

// A response's length byte stays below 255 (the CRC count is 8 bits), so an
// answer carries at most 249 data bytes; the inventory spends one on its
// count.
constexpr size_t kMaxAnswerData = 249;
// A host waits 200 ms for a whole answer. At 9600 baud a full 255-byte frame
// takes 266 ms on the wire, so the reader fills an inventory answer only
// with what its rate carries in this many milliseconds, leaving the
// rest of the wait for the request and the turnaround.
constexpr int kAnswerBudgetMs = 150;
constexpr size_t kFrameOverhead = 6;  // length, address, command, status, CRC

size_t InventoryRoom(const SerialReader& s) {
  const int baud = s.BaudRate();
  if (baud <= 0) return kMaxAnswerData;
  const size_t frame = static_cast<size_t>(baud) * kAnswerBudgetMs / 10000;
  return std::min(kMaxAnswerData, frame > kFrameOverhead ? frame - kFrameOverhead : 1);
}

uint8_t StatusOf(Gen2Result r) {
  switch (r) {
    case Gen2Result::kOk:
      return 0;
    case Gen2Result::kNoTag:
      return kStatusNoTag;
    case Gen2Result::kWrongPassword:
      return kStatusWrongPassword;
    case Gen2Result::kLocked:
      return kStatusLocked;
    case Gen2Result::kPastEnd:
      return kStatusPastEnd;
    case Gen2Result::kBadParameter:
      break;
  }
  return kStatusBadParameter;
}

Answer Status(Gen2Result r) { return Answer{StatusOf(r), {}}; }
Answer Refuse() { return Answer{kStatusBadParameter, {}}; }

uint32_t Password(const Bytes& d, size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
         static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

// Requests that name a tag start with its length in words and its bytes,
// followed by `tail` fixed bytes. The reader takes the EPC as the words it
// was told; one odd byte after them is tolerated and ignored. Returns false
// when the request does not have that shape; *rest is where the tail starts.
bool SplitEpc(const Bytes& d, size_t tail, Bytes* epc, size_t* rest) {
  if (d.size() < 1 + tail) return false;
  const size_t n = d.size() - 1 - tail;
  const size_t words = d[0];
  if (n != 2 * words && n != 2 * words + 1) return false;
  epc->assign(d.begin() + 1, d.begin() + 1 + static_cast<std::ptrdiff_t>(2 * words));
  *rest = 1 + n;
  return true;
}

// Finds the tag a request names and opens it with the password at
// d[pw_at]. Null with *fail set when either fails.
Gen2Tag* Open(Gen2Field& field, const Bytes& epc, const Bytes& d, size_t pw_at, bool* secured,
              Gen2Result* fail) {
  Gen2Tag* t = field.Find(epc);
  if (t == nullptr) {
    *fail = Gen2Result::kNoTag;
    return nullptr;
  }
  *fail = t->Access(Password(d, pw_at), secured);
  return *fail == Gen2Result::kOk ? t : nullptr;
}

// The tag a request names by its EPC (SplitEpc with `tail` fixed bytes),
// opened with the password `pw` bytes into the tail. On failure `tag` is
// null and `refusal` is the answer; `at` is where the tail starts.
struct Named {
  Gen2Tag* tag = nullptr;
  bool secured = false;
  size_t at = 0;
  Answer refusal;
};

Named OpenNamed(SerialReader& s, const Request& r, size_t tail, size_t pw) {
  Named n;
  Bytes epc;
  if (!SplitEpc(r.data, tail, &epc, &n.at)) {
    n.refusal = Refuse();
    return n;
  }
  Gen2Result fail = Gen2Result::kOk;
  n.tag = Open(s.world.gen2, epc, r.data, n.at + pw, &n.secured, &fail);
  if (n.tag == nullptr) n.refusal = Status(fail);
  return n;
}

Answer Inventory(SerialReader& s, const Request& r, size_t& cursor) {
  // Flag set: no data, every tag. Flag 0: a cap on the records of this
  // answer (0: none) and the least signal level a tag needs to be reported.
  size_t cap = 0;
  uint8_t min_level = 0;
  if (r.data.size() == 2) {
    cap = r.data[0];
    min_level = r.data[1];
  } else if (!r.data.empty()) {
    return Refuse();
  }
  const auto& tags = s.world.gen2.tags;
  std::vector<size_t> seen;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].Visible() && tags[i].level >= min_level) seen.push_back(i);
  }
  const size_t room = InventoryRoom(s);
  // An answer that holds every tag lists them in field order; otherwise the
  // round starts at the first tag the last one left out.
  size_t need = 1;
  for (size_t i : seen) need += 1 + tags[i].Epc().size();
  size_t first = 0;
  if ((cap != 0 && seen.size() > cap) || need > room) {
    while (first < seen.size() && seen[first] < cursor) ++first;
    if (first == seen.size()) first = 0;
  }

  Bytes data{0};
  size_t count = 0;
  uint8_t status = kInventoryComplete;
  for (; count < seen.size(); ++count) {
    const size_t index = seen[(first + count) % seen.size()];
    const Bytes epc = tags[index].Epc();
    if (cap != 0 && count == cap) {
      status = kInventoryCapped;
    } else if (data.size() + 1 + epc.size() > room) {
      status = kInventoryFull;
    } else {
      data.push_back(static_cast<uint8_t>(epc.size()));
      data.insert(data.end(), epc.begin(), epc.end());
      continue;
    }
    cursor = index;
    break;
  }
  if (status == kInventoryComplete) cursor = 0;
  data[0] = static_cast<uint8_t>(count);
  return Answer{status, data};
}

Answer Read(SerialReader& s, const Request& r) {
  const Named n = OpenNamed(s, r, 7, 3);
  if (n.tag == nullptr) return n.refusal;
  Bytes out;
  const Gen2Result res = n.tag->Read(n.secured, r.data[n.at], r.data[n.at + 1], r.data[n.at + 2], &out);
  if (res != Gen2Result::kOk) return Status(res);
  if (out.size() > kMaxAnswerData) return Refuse();
  return Answer{0, out};
}

Answer Write(SerialReader& s, const Request& r) {
  // data words, EPC words, EPC, bank, start word, data, password
  const Bytes& d = r.data;
  if (d.size() < 8) return Refuse();
  const size_t words = d[0];
  const size_t epc_len = 2 * static_cast<size_t>(d[1]);
  if (d.size() < 8 + epc_len) return Refuse();
  const size_t data_len = d.size() - 8 - epc_len;
  if (words == 0 || (data_len != 2 * words && data_len != 2 * words + 1)) return Refuse();
  const Bytes epc(d.begin() + 2, d.begin() + 2 + static_cast<std::ptrdiff_t>(epc_len));
  const size_t at = 2 + epc_len;
  bool secured = false;
  Gen2Result fail = Gen2Result::kOk;
  Gen2Tag* t = Open(s.world.gen2, epc, d, d.size() - 4, &secured, &fail);
  if (t == nullptr) return Status(fail);
  const Bytes payload(d.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      d.begin() + static_cast<std::ptrdiff_t>(at + 2 + 2 * words));
  return Status(t->Write(secured, d[at], d[at + 1], payload));
}

Answer WriteEpc(SerialReader& s, const Request& r) {
  // new EPC words, password, new EPC; the tag is whichever answers first.
  const Bytes& d = r.data;
  if (d.size() < 5) return Refuse();
  const size_t words = d[0];
  const size_t n = d.size() - 5;
  if (words == 0 || (n != 2 * words && n != 2 * words + 1)) return Refuse();
  Gen2Tag* t = s.world.gen2.First();
  if (t == nullptr) return Status(Gen2Result::kNoTag);
  bool secured = false;
  const Gen2Result access = t->Access(Password(d, 1), &secured);
  if (access != Gen2Result::kOk) return Status(access);
  // The PC keeps its low 11 bits; its top five take the new length.
  const uint16_t pc = static_cast<uint16_t>((t->Pc() & 0x07FF) | words << 11);
  Bytes data{static_cast<uint8_t>(pc >> 8), static_cast<uint8_t>(pc)};
  data.insert(data.end(), d.begin() + 5, d.begin() + 5 + static_cast<std::ptrdiff_t>(2 * words));
  return Status(t->Write(secured, kBankEpc, 1, data));
}

Answer Kill(SerialReader& s, const Request& r) {
  Bytes epc;
  size_t at = 0;
  if (!SplitEpc(r.data, 5, &epc, &at)) return Refuse();
  Gen2Tag* t = s.world.gen2.Find(epc);
  if (t == nullptr) return Status(Gen2Result::kNoTag);
  return Status(t->Kill(Password(r.data, at + 1)));
}

Answer SetProtected(SerialReader& s, const Request& r) {
  Bytes epc;
  size_t at = 0;
  if (!SplitEpc(r.data, 6, &epc, &at)) return Refuse();
  if (r.data[at] > kLockUser || r.data[at + 1] > 3) return Refuse();
  bool secured = false;
  Gen2Result fail = Gen2Result::kOk;
  Gen2Tag* t = Open(s.world.gen2, epc, r.data, at + 2, &secured, &fail);
  if (t == nullptr) return Status(fail);
  return Status(t->Lock(secured, r.data[at], r.data[at + 1]));
}

Answer Erase(SerialReader& s, const Request& r) {
  Bytes epc;
  size_t at = 0;
  if (!SplitEpc(r.data, 7, &epc, &at)) return Refuse();
  if (r.data[at + 2] == 0) return Refuse();
  bool secured = false;
  Gen2Result fail = Gen2Result::kOk;
  Gen2Tag* t = Open(s.world.gen2, epc, r.data, at + 3, &secured, &fail);
  if (t == nullptr) return Status(fail);
  return Status(t->Write(secured, r.data[at], r.data[at + 1], Bytes(2u * r.data[at + 2], 0)));
}

Answer ProtectWithEpc(SerialReader& s, const Request& r) {
  const Named n = OpenNamed(s, r, 5, 1);
  if (n.tag == nullptr) return n.refusal;
  return Status(n.tag->SetReadProtect(n.secured));
}

Answer Protect(SerialReader& s, const Request& r) {
  if (r.data.size() != 4) return Refuse();
  Gen2Tag* t = s.world.gen2.First();
  if (t == nullptr) return Status(Gen2Result::kNoTag);
  bool secured = false;
  const Gen2Result access = t->Access(Password(r.data, 0), &secured);
  if (access != Gen2Result::kOk) return Status(access);
  return Status(t->SetReadProtect(secured));
}

Answer Unprotect(SerialReader& s, const Request& r) {
  // A protected tag still answers this one command, and only to its own
  // access password.
  if (r.data.size() != 4) return Refuse();
  bool any = false;
  Gen2Tag* t = s.world.gen2.FindProtected(Password(r.data, 0), &any);
  if (t == nullptr) return Status(any ? Gen2Result::kWrongPassword : Gen2Result::kNoTag);
  t->read_protected = false;
  return Answer{0, {}};
}

Answer TestProtected(SerialReader& s, const Request& r) {
  if (!r.data.empty()) return Refuse();
  for (const Gen2Tag& t : s.world.gen2.tags) {
    if (!t.killed) return Answer{0, {static_cast<uint8_t>(t.read_protected ? 1 : 0)}};
  }
  return Status(Gen2Result::kNoTag);
}

Answer SetEas(SerialReader& s, const Request& r) {
  const Named n = OpenNamed(s, r, 6, 1);
  if (n.tag == nullptr) return n.refusal;
  return Status(n.tag->SetEas(n.secured, (r.data[n.at + 5] & 1) != 0));
}

Answer TestEas(SerialReader& s, const Request& r) {
  // One byte: how many tags in the field raise the alarm (0: quiet).
  if (!r.data.empty()) return Refuse();
  const int alarms = s.world.gen2.EasAlarms();
  return Answer{0, {static_cast<uint8_t>(alarms > 255 ? 255 : alarms)}};
}

Answer LockUser(SerialReader& s, const Request& r) {
  const Named n = OpenNamed(s, r, 6, 1);
  if (n.tag == nullptr) return n.refusal;
  return Status(n.tag->PermalockUserBlock(n.secured, r.data[n.at + 5]));
}

}  // namespace

void InstallGen2SerialCommands(SerialReader& reader) {
  auto cursor = std::make_shared<size_t>(0);
  reader.Register(0x01, [cursor](SerialReader& s, const Request& r) { return Inventory(s, r, *cursor); });
  reader.Register(0x02, Read);
  reader.Register(0x03, Write);
  reader.Register(0x04, WriteEpc);
  reader.Register(0x05, Kill);
  reader.Register(0x06, SetProtected);
  reader.Register(0x07, Erase);
  reader.Register(0x08, ProtectWithEpc);
  reader.Register(0x09, Protect);
  reader.Register(0x0A, Unprotect);
  reader.Register(0x0B, TestProtected);
  reader.Register(0x0C, SetEas);
  reader.Register(0x0D, TestEas);
  reader.Register(0x0E, LockUser);
}

}  // namespace sim
