// The HID reader's RF module behind the tunnel command 0xF7.
//
// Module commands: 0x22 poll (one tag a poll, walking the field), 0x0C
// select parameters, 0x12 select mode, 0x39 read, 0x49 write, 0x65 kill,
// 0x82 lock, 0xE1 read protection, 0xE3 EAS set, 0xE4 EAS test, 0xD3 user
// block permalock, 0xB7 power. The module knows nothing of the reader's
// inventory threshold: it reports every tag with its level byte, and the
// host compares that with the threshold it read from the reader.
#include "rf_module.h"

#include <algorithm>
#include <memory>

#include "gen2_tags.h"

namespace sim {
namespace {

constexpr uint8_t kHeader = 0xBB;
constexpr uint8_t kEnd = 0x7E;
constexpr uint8_t kTypeAnswer = 0x01;
constexpr uint8_t kTypeNotice = 0x02;  // a tag seen by a poll
constexpr uint8_t kErrorCommand = 0xFF;
constexpr uint8_t kTunnel = 0xF7;

constexpr uint8_t kPoll = 0x22;
constexpr uint8_t kSelectParam = 0x0C;
constexpr uint8_t kSelectMode = 0x12;
constexpr uint8_t kRead = 0x39;
constexpr uint8_t kWrite = 0x49;
constexpr uint8_t kKill = 0x65;
constexpr uint8_t kLock = 0x82;
constexpr uint8_t kReadProtect = 0xE1;
constexpr uint8_t kSetEas = 0xE3;
constexpr uint8_t kTestEas = 0xE4;
constexpr uint8_t kPermalock = 0xD3;
constexpr uint8_t kPower = 0xB7;

uint32_t Get32(const Bytes& d, size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
         static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

uint32_t Get16(const Bytes& d, size_t at) { return static_cast<uint32_t>(d[at]) << 8 | d[at + 1]; }

Bytes Error(uint8_t code) { return BuildModuleFrame(kTypeAnswer, kErrorCommand, {code}); }

uint8_t CodeOf(Gen2Result r) {
  switch (r) {
    case Gen2Result::kOk:
      return 0;
    case Gen2Result::kNoTag:
      return kModuleNoTag;
    case Gen2Result::kWrongPassword:
      return kModuleWrongPassword;
    case Gen2Result::kLocked:
      return kModuleLocked;
    case Gen2Result::kPastEnd:
      return kModuleOverrun;
    case Gen2Result::kBadParameter:
      break;
  }
  return kModuleBadParameter;
}

// Whether the tag's memory holds the selection mask at the bit pointer.
bool Matches(const Gen2Tag& t, const RfModuleState& m) {
  // A Select names EPC, TID or user memory; the reserved bank is not one.
  const Bytes* mem = m.select_bank == kBankReserved ? nullptr : t.Memory(m.select_bank);
  if (mem == nullptr) return false;
  if (static_cast<uint64_t>(m.select_pointer) + m.select_bits > mem->size() * 8) return false;
  for (uint32_t i = 0; i < m.select_bits; ++i) {
    const uint32_t at = m.select_pointer + i;
    const int have = (*mem)[at / 8] >> (7 - at % 8) & 1;
    const int want = m.select_mask[i / 8] >> (7 - i % 8) & 1;
    if (have != want) return false;
  }
  return true;
}

bool Selecting(const RfModuleState& m, bool poll) {
  return m.select_set && (m.select_mode == kSelectAlways || (!poll && m.select_mode == kSelectNotPoll));
}

// The tag an operation acts on: the first in the field that answers the
// selection (any, with none in force).
Gen2Tag* Target(HidReader& h) {
  const RfModuleState& m = *h.module;
  const bool selecting = Selecting(m, false);
  for (Gen2Tag& t : h.world.gen2.tags) {
    if (t.Visible() && (!selecting || Matches(t, m))) return &t;
  }
  return nullptr;
}

// UL (the bytes of PC and EPC, plus `counted` more), PC, EPC: how a tag
// answer starts. The EPC is the one the tag backscattered before the
// operation changed anything.
Bytes TagHead(const Gen2Tag& t, size_t counted = 0) {
  const Bytes epc = t.Epc();
  Bytes p{static_cast<uint8_t>(2 + epc.size() + counted), t.epc_bank[2], t.epc_bank[3]};
  p.insert(p.end(), epc.begin(), epc.end());
  return p;
}

Bytes Done(uint8_t command, Bytes head) {
  head.push_back(0x00);
  return BuildModuleFrame(kTypeAnswer, command, head);
}

Bytes Poll(HidReader& h) {
  RfModuleState& m = *h.module;
  auto& tags = h.world.gen2.tags;
  const bool selecting = Selecting(m, true);
  for (size_t k = 0; k < tags.size(); ++k) {
    const size_t i = (m.poll_cursor + k) % tags.size();
    const Gen2Tag& t = tags[i];
    if (!t.Visible() || (selecting && !Matches(t, m))) continue;
    m.poll_cursor = i + 1;
    // Level, PC, EPC, then the tag's StoredCRC as the two closing bytes.
    Bytes p{t.level, t.epc_bank[2], t.epc_bank[3]};
    const Bytes epc = t.Epc();
    p.insert(p.end(), epc.begin(), epc.end());
    p.push_back(t.epc_bank[0]);
    p.push_back(t.epc_bank[1]);
    return BuildModuleFrame(kTypeNotice, kPoll, p);
  }
  return Error(kModuleNoTag);
}

Bytes SelectParam(HidReader& h, const Bytes& p) {
  // bank (low two bits), bit pointer (4 bytes), mask bits, truncation, mask
  if (p.size() < 7) return Error(kModuleBadParameter);
  const uint32_t bits = p[5];
  const uint8_t bank = p[0] & 3;
  if (p.size() != 7 + (bits + 7) / 8 || bank == kBankReserved || p[6] != 0) {
    return Error(kModuleBadParameter);
  }
  RfModuleState& m = *h.module;
  m.select_set = true;
  m.select_bank = bank;
  m.select_pointer = Get32(p, 1);
  m.select_bits = bits;
  m.select_mask.assign(p.begin() + 7, p.end());
  if (h.trace) h.trace("module: select " + Hex(m.select_mask));
  return BuildModuleFrame(kTypeAnswer, kSelectParam, {0x00});
}

Bytes SelectMode(HidReader& h, const Bytes& p) {
  if (p.size() != 1 || p[0] > kSelectNotPoll) return Error(kModuleBadParameter);
  h.module->select_mode = p[0];
  return BuildModuleFrame(kTypeAnswer, kSelectMode, {0x00});
}

// The selected tag opened with the password at p[0..3]; null with the error
// answer in *fail.
Gen2Tag* Open(HidReader& h, const Bytes& p, bool* secured, Bytes* fail) {
  Gen2Tag* t = Target(h);
  if (t == nullptr) {
    *fail = Error(kModuleNoTag);
    return nullptr;
  }
  const Gen2Result r = t->Access(Get32(p, 0), secured);
  if (r != Gen2Result::kOk) {
    *fail = Error(CodeOf(r));
    return nullptr;
  }
  return t;
}

Bytes Read(HidReader& h, const Bytes& p) {
  // password, bank, word pointer (2), word count (2)
  if (p.size() != 9) return Error(kModuleBadParameter);
  bool secured = false;
  Bytes fail;
  Gen2Tag* t = Open(h, p, &secured, &fail);
  if (t == nullptr) return fail;
  Bytes data;
  const Gen2Result r = t->Read(secured, p[4], Get16(p, 5), Get16(p, 7), &data);
  if (r != Gen2Result::kOk) return Error(CodeOf(r));
  if (data.size() > 2 * kModuleMaxReadWords) return Error(kModuleBadParameter);
  Bytes a = TagHead(*t);
  a.insert(a.end(), data.begin(), data.end());
  return BuildModuleFrame(kTypeAnswer, kRead, a);
}

Bytes Write(HidReader& h, const Bytes& p) {
  // password, bank, word pointer (2), word count (2), the words
  if (p.size() < 9 || Get16(p, 7) == 0 || p.size() != 9 + 2 * Get16(p, 7)) {
    return Error(kModuleBadParameter);
  }
  bool secured = false;
  Bytes fail;
  Gen2Tag* t = Open(h, p, &secured, &fail);
  if (t == nullptr) return fail;
  Bytes head = TagHead(*t);
  const Gen2Result r = t->Write(secured, p[4], Get16(p, 5), Bytes(p.begin() + 9, p.end()));
  if (r != Gen2Result::kOk) return Error(CodeOf(r));
  if (h.trace) h.trace("module: wrote " + std::to_string(Get16(p, 7)) + " words");
  return Done(kWrite, head);
}

Bytes Kill(HidReader& h, const Bytes& p) {
  if (p.size() != 4) return Error(kModuleBadParameter);
  Gen2Tag* t = Target(h);
  if (t == nullptr) return Error(kModuleNoTag);
  Bytes head = TagHead(*t);
  const Gen2Result r = t->Kill(Get32(p, 0));
  if (r != Gen2Result::kOk) return Error(CodeOf(r));
  return Done(kKill, head);
}

Bytes Lock(HidReader& h, const Bytes& p) {
  // The 20-bit Lock payload alone: no password comes with it, so only a tag
  // whose access password is 0 is in the secured state that locking needs.
  if (p.size() != 3) return Error(kModuleBadParameter);
  const Bytes none(4, 0);
  bool secured = false;
  Bytes fail;
  Gen2Tag* t = Open(h, none, &secured, &fail);
  if (t == nullptr) return fail;
  // Here UL also counts the StoredCRC that follows the EPC.
  Bytes head = TagHead(*t, 2);
  head.push_back(t->epc_bank[0]);
  head.push_back(t->epc_bank[1]);
  const uint32_t payload = static_cast<uint32_t>(p[0]) << 16 | Get16(p, 1);
  const Gen2Result r = t->LockPayload(secured, payload & 0xFFFFF);
  if (r != Gen2Result::kOk) return Error(CodeOf(r));
  return Done(kLock, head);
}

Bytes ReadProtect(HidReader& h, const Bytes& p) {
  if (p.size() != 5) return Error(kModuleBadParameter);
  bool secured = false;
  Bytes fail;
  Gen2Tag* t = Open(h, p, &secured, &fail);
  if (t == nullptr) return fail;
  Bytes head = TagHead(*t);
  const Gen2Result r = t->SetReadProtect(secured);
  if (r != Gen2Result::kOk) return Error(CodeOf(r));
  return Done(kReadProtect, head);
}

Bytes SetEas(HidReader& h, const Bytes& p) {
  if (p.size() != 5) return Error(kModuleBadParameter);
  bool secured = false;
  Bytes fail;
  Gen2Tag* t = Open(h, p, &secured, &fail);
  if (t == nullptr) return fail;
  const Gen2Result r = t->SetEas(secured, (p[4] & 1) != 0);
  if (r != Gen2Result::kOk) return Error(CodeOf(r));
  return Done(kSetEas, TagHead(*t));
}

Bytes TestEas(HidReader& h, const Bytes& p) {
  // One byte: how many tags in the field raise the alarm (0: quiet).
  if (!p.empty()) return Error(kModuleBadParameter);
  const int alarms = h.world.gen2.EasAlarms();
  return BuildModuleFrame(kTypeAnswer, kTestEas, {static_cast<uint8_t>(std::min(alarms, 255))});
}

Bytes Permalock(HidReader& h, const Bytes& p) {
  // password, action (1 lock), bank (3 user), block pointer in units of 16
  // blocks (2), mask words, the mask (bit 15 of its first word: block 16 x
  // pointer)
  if (p.size() < 9 || p[4] != 0x01 || p[5] != kBankUser || p[8] == 0 ||
      p.size() != 9 + 2 * static_cast<size_t>(p[8])) {
    return Error(kModuleBadParameter);
  }
  bool secured = false;
  Bytes fail;
  Gen2Tag* t = Open(h, p, &secured, &fail);
  if (t == nullptr) return fail;
  if (!secured) return Error(kModuleWrongPassword);
  std::vector<uint32_t> blocks;
  for (size_t bit = 0; bit < 16 * static_cast<size_t>(p[8]); ++bit) {
    if ((p[9 + bit / 8] >> (7 - bit % 8) & 1) != 0) {
      blocks.push_back(16 * Get16(p, 6) + static_cast<uint32_t>(bit));
    }
  }
  // All or nothing: a block past user memory locks none.
  for (uint32_t b : blocks) {
    if (b >= t->user_permalocked.size()) return Error(kModuleOverrun);
  }
  Bytes head = TagHead(*t);
  for (uint32_t b : blocks) t->PermalockUserBlock(secured, b);
  return Done(kPermalock, head);
}

}  // namespace

Bytes BuildModuleFrame(uint8_t type, uint8_t command, const Bytes& payload) {
  Bytes f{kHeader, type, command, static_cast<uint8_t>(payload.size() >> 8),
          static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (size_t i = 2; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(kEnd);
  return f;
}

bool ParseModuleRequest(const Bytes& frame, ModuleFrame* out) {
  if (frame.size() < 7 || frame[0] != kHeader || frame.back() != kEnd) return false;
  const size_t pl = Get16(frame, 3);
  if (frame.size() != 7 + pl) return false;
  unsigned sum = 0;
  for (size_t i = 2; i < 5 + pl; ++i) sum += frame[i];
  if (static_cast<uint8_t>(sum) != frame[5 + pl]) return false;
  out->type = frame[1];
  out->command = frame[2];
  out->payload.assign(frame.begin() + 5, frame.begin() + 5 + static_cast<std::ptrdiff_t>(pl));
  return true;
}

Bytes ModuleAnswer(HidReader& h, const ModuleFrame& r) {
  const Bytes& p = r.payload;
  switch (r.command) {
    case kPoll:
      return p.empty() ? Poll(h) : Error(kModuleBadParameter);
    case kSelectParam:
      return SelectParam(h, p);
    case kSelectMode:
      return SelectMode(h, p);
    case kRead:
      return Read(h, p);
    case kWrite:
      return Write(h, p);
    case kKill:
      return Kill(h, p);
    case kLock:
      return Lock(h, p);
    case kReadProtect:
      return ReadProtect(h, p);
    case kSetEas:
      return SetEas(h, p);
    case kTestEas:
      return TestEas(h, p);
    case kPermalock:
      return Permalock(h, p);
    case kPower:
      if (!p.empty()) return Error(kModuleBadParameter);
      return BuildModuleFrame(kTypeAnswer, kPower,
                              {static_cast<uint8_t>(h.power >> 8), static_cast<uint8_t>(h.power)});
    default:
      return Error(kModuleUnknownCommand);
  }
}

std::vector<Bytes> SplitForTunnel(const Bytes& answer) {
  std::vector<Bytes> pieces;
  size_t at = 0;
  while (at < answer.size()) {
    size_t n = std::min(kModulePieceSize, answer.size() - at);
    // A 0x7E inside the answer waits for the next piece.
    while (at + n < answer.size() && answer[at + n - 1] == kEnd && n > 1) --n;
    pieces.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(at),
                        answer.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return pieces;
}

void InstallModuleCommands(HidReader& reader) {
  reader.module = std::make_shared<RfModuleState>();
  reader.RegisterMulti(kTunnel, [](HidReader& h, const Request& r) {
    ModuleFrame frame;
    // What is no module frame never reaches the module: the reader refuses it.
    if (!ParseModuleRequest(r.data, &frame)) return std::vector<Answer>{Answer{kStatusBadParameter, {}}};
    const Bytes answer = ModuleAnswer(h, frame);
    if (h.trace) h.trace("module <- " + Hex(r.data) + "  -> " + Hex(answer));
    std::vector<Answer> out;
    for (Bytes& piece : SplitForTunnel(answer)) out.push_back(Answer{0, std::move(piece)});
    return out;
  });
}

}  // namespace sim
