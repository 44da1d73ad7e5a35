// The RF-module tunnel of the USB HID model. The reader hands the data of a
// HID frame with command 0xF7 to its RF module as a module frame, and passes
// the module's answer back as the data of one or more HID frames with the
// same command. Tag operations select their tag first (two more exchanges).
#include "protocol/Unt6chid.h"

#include <algorithm>
#include <cstring>

#include "protocol/Commands.h"
#include "protocol/Untfunction.h"

namespace qm900::module {
namespace {

using namespace commands;

constexpr int kAttempts = 3;
constexpr int kUnits = 3;  // 600 ms per receive
// The tunnel receives each HID response into buffers of this size.
constexpr int kResponseRoom = 2024;
// PC word of EPC memory, as a word address.
constexpr uint8_t kPcWord = 1;
constexpr int32_t kReservedBank = 0;  // holds the kill and access passwords
// Where a module frame's payload starts.
constexpr int kPayloadAt = 5;

// An answer that is no answer to this operation: -2.
int32_t Malformed(Connection& c) {
  c.outcome.fault = Fault::kMalformed;
  return -2;
}

// What a module operation's answer held on success.
struct ModuleReply {
  int32_t length = 0;  // payload bytes
  uint8_t payload[kModuleAnswerRoom] = {};
};

// The secret parts of a module payload: its password (always at payload
// offset 0 where there is one) and, optionally, data bytes after it.
Secrets PayloadSecrets(bool password, int data_at = 0, int data_len = 0, bool answer = false) {
  Secrets s;
  if (password) s.Add(0, 4);
  if (data_len > 0) s.Add(data_at, data_len);
  s.answer = answer;
  return s;
}

// The common course of a module operation: build, exchange, parse. 1 with
// `reply` filled when the module answered this command; otherwise the
// operation's result (the exchange's when 0 or less, -code for an error
// answer, -2 for anything else). `secrets` are payload offsets.
int32_t Operation(Connection& c, int32_t address, uint8_t command, const uint8_t* payload, int32_t n,
                  ModuleReply& reply, const Secrets& secrets = Secrets()) {
  uint8_t frame[kModuleRequestRoom];
  const int32_t frame_len = BuildModuleFrame(command, n, payload, frame, kModuleRequestRoom);
  if (frame_len < 0) return RefuseRequest(c);
  // The tunnel request's data is the module frame: payload offsets move by
  // the frame's head, and its checksum byte goes masked with them.
  Secrets in_frame;
  for (int i = 0; i < secrets.count; ++i) {
    in_frame.Add(kPayloadAt + secrets.ranges[i].at, secrets.ranges[i].length);
  }
  if (secrets.count > 0) in_frame.Add(kPayloadAt + n, 1);
  in_frame.answer = secrets.answer;
  c.secrets = in_frame;
  int32_t answer_len = 0;
  uint8_t answer[kModuleAnswerRoom];
  const int32_t r = ModuleExchange(c, address, frame_len, frame, &answer_len, answer, kUnits);
  if (r <= 0) return r;
  uint8_t answered = 0, error = 0;
  const int32_t pl = ParseModuleFrame(answer_len, answer, &answered, &error, reply.payload);
  if (pl >= 0 && answered == kErrorAnswer) {
    c.outcome.module_error = error;
    return error != 0 ? -static_cast<int32_t>(error) : -1;
  }
  if (pl < 0 || answered != command) return Malformed(c);
  reply.length = pl;
  return 1;
}

// Both selection steps; false when either failed (the operation is then -1).
bool Select(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc) {
  return SetSelectParam(c, address, epc_len, epc) >= 0 && SetSelectMode(c, address) >= 0;
}

// The tag's EPC from an answer into the caller's buffer: `announced` bytes
// from payload offset 3 as the answer says, but never more than the caller's
// EPC length nor more than the payload holds.
void CopyEpcBack(const ModuleReply& reply, int32_t announced, int32_t epc_len, uint8_t* epc) {
  const int32_t n = std::min({announced, epc_len, reply.length - 3});
  if (n > 0 && epc != nullptr) std::memcpy(epc, reply.payload + 3, static_cast<size_t>(n));
}

// UL, the first payload byte of a tag answer; -1 when there is none.
int32_t Ul(const ModuleReply& reply) { return reply.length > 0 ? reply.payload[0] : -1; }

// A selected write of 2 x (data_len / 2) bytes. `epc` receives the tag's
// EPC; `data` may be null only when no word is written.
int32_t SelectedWrite(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                      uint8_t start_word, int32_t password, int32_t data_len, const uint8_t* data) {
  const int32_t words = data_len / 2;
  if (data_len < 0 || data_len > kMaxWriteBytes || (words > 0 && data == nullptr)) return RefuseRequest(c);
  if (!Select(c, address, epc_len, epc)) return -1;
  uint8_t p[9 + kMaxWriteBytes];
  PutPassword(p, password);
  p[4] = static_cast<uint8_t>(bank);
  p[5] = 0x00;
  p[6] = start_word;
  p[7] = 0x00;
  p[8] = static_cast<uint8_t>(words);
  // An odd last data byte is not sent.
  if (words > 0) std::memcpy(p + 9, data, 2 * static_cast<size_t>(words));
  ModuleReply reply;
  const bool reserved = (bank & 0xFF) == kReservedBank;
  const int32_t r = Operation(c, address, kCmdWrite, p, 9 + 2 * words, reply,
                              PayloadSecrets(true, 9, reserved ? 2 * words : 0));
  if (r != 1) return r;
  CopyEpcBack(reply, Ul(reply) - 2, epc_len, epc);
  return 1;
}

// A selected operation whose payload is the password and one byte.
int32_t PasswordAndByte(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc, uint8_t command,
                        int32_t password, int32_t byte) {
  if (!Select(c, address, epc_len, epc)) return -1;
  uint8_t p[5];
  PutPassword(p, password);
  p[4] = static_cast<uint8_t>(byte);
  ModuleReply reply;
  return Operation(c, address, command, p, 5, reply, PayloadSecrets(true));
}

}  // namespace

int32_t BuildModuleFrame(uint8_t command, int32_t payload_len, const uint8_t* payload, uint8_t* frame,
                         int32_t room) {
  if (payload_len < 0 || payload_len > 255 || 7 + payload_len > room) return -1;
  if (payload_len > 0 && payload == nullptr) return -1;
  frame[0] = kHeader;
  frame[1] = 0x00;
  frame[2] = command;
  frame[3] = 0x00;
  frame[4] = static_cast<uint8_t>(payload_len);
  unsigned sum = command + static_cast<unsigned>(payload_len);
  for (int32_t i = 0; i < payload_len; ++i) {
    frame[5 + i] = payload[i];
    sum += payload[i];
  }
  frame[5 + payload_len] = static_cast<uint8_t>(sum);
  frame[6 + payload_len] = kEnd;
  return 7 + payload_len;
}

int32_t ParseModuleFrame(int32_t answer_len, const uint8_t* answer, uint8_t* command, uint8_t* error,
                         uint8_t* payload) {
  if (answer_len > kModuleAnswerMax) return -1;
  if (answer_len <= 0 || answer[0] != kHeader) return -1;
  // The header and the length field must be there, and every payload byte
  // the length announces: a reader's answer is never read past its end.
  if (answer_len < 5) return -1;
  const int32_t pl = answer[3] * 256 + answer[4];
  if (5 + pl > answer_len) return -1;
  *command = answer[2];
  if (pl > 0) std::memcpy(payload, answer + 5, static_cast<size_t>(pl));
  // The last payload byte; with no payload that is the length field's own
  // low byte, 0.
  *error = answer[2] == kErrorAnswer ? answer[4 + pl] : 0;
  return pl;
}

int32_t ModuleExchange(Connection& c, int32_t address, int32_t frame_len, const uint8_t* frame,
                       int32_t* answer_len, uint8_t* answer, int32_t units) {
  *answer_len = 0;
  if (frame_len < 0 || frame_len > kModuleRequestRoom) return RefuseRequest(c);
  uint8_t request[kModuleRequestRoom];
  if (frame_len > 0) std::memcpy(request, frame, static_cast<size_t>(frame_len));
  if (SendCommand(c, kTunnel, address, frame_len, request) <= 0) return -1;
  int32_t result = -1;
  // What the outcome says at the end is what decided the result: the last
  // receive that passed the XOR test, else the last failure.
  Outcome decided;
  Outcome failed;
  failed.fault = Fault::kTimeout;
  uint8_t rx[kResponseRoom];
  uint8_t chunk[kResponseRoom];
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int32_t received = ReceiveFrame(c, address, rx, kResponseRoom, units);
    if (received <= 0) {
      failed = c.outcome;
      if (c.outcome.fault == Fault::kGone) break;  // nothing more will come
      continue;
    }
    int32_t from = 0;
    uint8_t command = 0, status = 0;
    const int32_t m = ParseFrame(c, &from, &command, &status, received, rx, chunk, kResponseRoom);
    if (m < 0) {
      failed = c.outcome;
      continue;
    }
    if (status != 0) {
      // The module's status byte goes back as a signed value, as the export has always returned it.
      result = static_cast<int8_t>(status);  // NOLINT(bugprone-signed-char-misuse): signed on purpose
      decided = c.outcome;
      continue;
    }
    if (command != kTunnel) {
      result = 0;
      decided = c.outcome;
      decided.fault = Fault::kMalformed;
      continue;
    }
    // Never past the buffer: what does not fit is dropped, and the answer,
    // now filling all kModuleAnswerRoom bytes, is refused by the parse.
    const int32_t take = std::min(m, kModuleAnswerRoom - *answer_len);
    if (take > 0) std::memcpy(answer + *answer_len, chunk, static_cast<size_t>(take));
    *answer_len += take;
    result = 1;
    decided = c.outcome;
    if (m > 0 && chunk[m - 1] == kEnd) return 1;
  }
  c.outcome = result == -1 ? failed : decided;
  return result;
}

int32_t SetSelectParam(Connection& c, int32_t address, int32_t epc_len, const uint8_t* epc) {
  if (epc_len < 0 || epc_len > kMaxSelectEpc || (epc_len > 0 && epc == nullptr)) return RefuseRequest(c);
  // EPC memory, bit pointer 32 (the first EPC bit, past StoredCRC and PC),
  // mask length in bits, no truncation, the mask.
  uint8_t p[7 + kMaxSelectEpc] = {0x01, 0x00, 0x00, 0x00, 0x20, static_cast<uint8_t>(epc_len * 8), 0x00};
  if (epc_len > 0) std::memcpy(p + 7, epc, static_cast<size_t>(epc_len));
  ModuleReply reply;
  return Operation(c, address, kCmdSelectParam, p, 7 + epc_len, reply);
}

int32_t SetSelectMode(Connection& c, int32_t address) {
  const uint8_t p[1] = {0x02};
  ModuleReply reply;
  return Operation(c, address, kCmdSelectMode, p, 1, reply);
}

void LockPayload(int32_t target, int32_t action, uint8_t out[3]) {
  uint32_t v = 0;
  const int32_t t = target & 0xFF;
  if (t <= 4) {
    // Mask pair at bits 19-18 for the kill password down to 11-10 for user
    // memory; the action pair 10 bits lower.
    const int shift = 8 - 2 * t;
    v = 3u << (shift + 10) | (static_cast<uint32_t>(action) & 3u) << shift;
  }
  out[0] = static_cast<uint8_t>(v >> 16);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
}

int32_t InventoryTag(Connection& c, int32_t address, TagRead* tag) {
  ModuleReply reply;
  const int32_t r = Operation(c, address, kCmdPoll, nullptr, 0, reply);
  if (r != 1) return r;
  // Level, PC (2), EPC, two trailing bytes. An EPC whose length cannot be
  // told in one record byte is no answer this call can report.
  const int32_t pl = reply.length;
  if (pl < 5 || pl - 5 > 255) return Malformed(c);
  if (reply.payload[0] < c.threshold) {
    c.outcome.fault = Fault::kBelowThreshold;
    return -5;
  }
  tag->level = reply.payload[0];
  tag->epc_len = pl - 5;
  std::memcpy(tag->epc, reply.payload + 3, static_cast<size_t>(tag->epc_len));
  return pl;
}

int32_t Inventory(Connection& c, int32_t address, int32_t /*flag*/, int32_t /*b1*/, int32_t /*b2*/,
                  int32_t* count, int32_t* byte_count, uint8_t* records) {
  if (records != nullptr) records[0] = 0;
  TagRead tag;
  const int32_t r = InventoryTag(c, address, &tag);
  if (r <= 0) return r;
  const int32_t n = tag.epc_len;
  if (count != nullptr) *count = 1;
  if (byte_count != nullptr) *byte_count = n;
  if (records != nullptr) {
    records[0] = static_cast<uint8_t>(n);
    std::memcpy(records + 1, tag.epc, static_cast<size_t>(n));
  }
  return r;
}

int32_t ReadWords(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                  uint8_t start_word, uint8_t word_count, int32_t password, int32_t* data_len,
                  uint8_t* data) {
  if (!Select(c, address, epc_len, epc)) return -1;
  uint8_t p[9];
  PutPassword(p, password);
  p[4] = static_cast<uint8_t>(bank);
  p[5] = 0x00;
  p[6] = start_word;
  p[7] = 0x00;
  p[8] = word_count;
  ModuleReply reply;
  const bool reserved = (bank & 0xFF) == kReservedBank;
  const int32_t r = Operation(c, address, kCmdRead, p, 9, reply, PayloadSecrets(true, 0, 0, reserved));
  if (r != 1) return r;
  // UL; PC and EPC (UL bytes); the words read.
  const int32_t pl = reply.length;
  const int32_t ul = Ul(reply);
  if (ul < 0 || pl < ul + 1) return Malformed(c);
  CopyEpcBack(reply, ul - 2, epc_len, epc);
  const int32_t n = pl - ul - 1;
  if (data_len != nullptr) *data_len = n;
  if (n > 0 && data != nullptr) std::memcpy(data, reply.payload + ul + 1, static_cast<size_t>(n));
  return pl;
}

int32_t WriteWords(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                   uint8_t start_word, int32_t password, int32_t data_len, const uint8_t* data) {
  return SelectedWrite(c, address, epc_len, epc, bank, start_word, password, data_len, data);
}

int32_t WriteEPC(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password) {
  // The new EPC goes in after a PC word, and the PC counts 31 words at most.
  if (epc_len < 0 || epc_len > kMaxPcEpcBytes || (epc_len > 0 && epc == nullptr)) return RefuseRequest(c);
  ModuleReply poll;
  const int32_t r = Operation(c, address, kCmdPoll, nullptr, 0, poll);
  if (r != 1) return r;
  if (poll.length < 5) return Malformed(c);
  // The tag that answered the poll is the one written: its EPC selects it.
  const int32_t target_len = poll.length - 5;
  if (target_len > kMaxSelectEpc) {
    c.outcome.fault = Fault::kArgument;  // a tag this reader cannot select
    return -1;
  }
  uint8_t target[kMaxSelectEpc];
  std::memcpy(target, poll.payload + 3, static_cast<size_t>(target_len));
  // The PC with its top five bits, the EPC length in words, replaced.
  uint8_t d[2 + kMaxPcEpcBytes];
  d[0] = static_cast<uint8_t>((poll.payload[1] & 0x07) | (epc_len / 2) << 3);
  d[1] = poll.payload[2];
  if (epc_len > 0) std::memcpy(d + 2, epc, static_cast<size_t>(epc_len));
  return SelectedWrite(c, address, target_len, target, 1, kPcWord, password, epc_len + 2, d);
}

int32_t KillTag(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t kill_password) {
  if (!Select(c, address, epc_len, epc)) return -1;
  uint8_t p[4];
  PutPassword(p, kill_password);
  ModuleReply reply;
  const int32_t r = Operation(c, address, kCmdKill, p, 4, reply, PayloadSecrets(true));
  if (r != 1) return r;
  // A bare result byte carries no EPC.
  if (reply.length > 1) CopyEpcBack(reply, Ul(reply) - 2, epc_len, epc);
  return 1;
}

int32_t SetProtected(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t target,
                     int32_t action, int32_t /*password*/) {
  if (!Select(c, address, epc_len, epc)) return -1;
  // The module's lock takes no access password: it locks only what the open
  // state of the tag allows.
  uint8_t p[3];
  LockPayload(target, action, p);
  ModuleReply reply;
  const int32_t r = Operation(c, address, kCmdLock, p, 3, reply);
  if (r != 1) return r;
  // Here UL also counts two bytes after the EPC.
  CopyEpcBack(reply, Ul(reply) - 4, epc_len, epc);
  return 1;
}

int32_t EraseWords(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t bank,
                   uint8_t start_word, uint8_t word_count, int32_t password) {
  const int32_t d = 2 * word_count;
  if (d > kMaxWriteBytes) return RefuseRequest(c);
  const uint8_t zeros[kMaxWriteBytes] = {};
  return SelectedWrite(c, address, epc_len, epc, bank, start_word, password, d, zeros);
}

int32_t SetReadProtectedWithEPC(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc,
                                int32_t password) {
  return PasswordAndByte(c, address, epc_len, epc, kCmdReadProtect, password, 0x00);
}

int32_t SetEASAlert(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                    int32_t flag) {
  return PasswordAndByte(c, address, epc_len, epc, kCmdSetEas, password, flag);
}

int32_t TestEASAlert(Connection& c, int32_t address, uint8_t* data, int32_t* length) {
  ModuleReply reply;
  const int32_t r = Operation(c, address, kCmdTestEas, nullptr, 0, reply);
  if (r != 1) return r;
  if (reply.length > 0 && data != nullptr) {
    std::memcpy(data, reply.payload, static_cast<size_t>(reply.length));
  }
  if (length != nullptr) *length = reply.length;
  return 1;
}

int32_t LockUser(Connection& c, int32_t address, int32_t epc_len, uint8_t* epc, int32_t password,
                 int32_t block) {
  if (!Select(c, address, epc_len, epc)) return -1;
  // BlockPermalock: lock, user memory, block pointer in units of 16 blocks,
  // one mask word whose bit 15 stands for the first block of those 16.
  const uint32_t b = static_cast<uint32_t>(block) & 0xFF;
  const uint32_t mask = 0x8000u >> (b % 16);
  uint8_t p[11];
  PutPassword(p, password);
  p[4] = 0x01;
  p[5] = 0x03;
  p[6] = 0x00;
  p[7] = static_cast<uint8_t>(b / 16);
  p[8] = 0x01;
  p[9] = static_cast<uint8_t>(mask >> 8);
  p[10] = static_cast<uint8_t>(mask);
  ModuleReply reply;
  return Operation(c, address, kCmdPermalock, p, 11, reply, PayloadSecrets(true));
}

int32_t GetPower(Connection& c, int32_t address) {
  ModuleReply reply;
  const int32_t r = Operation(c, address, kCmdPower, nullptr, 0, reply);
  if (r != 1) return r;
  if (reply.length < 2) return Malformed(c);
  return reply.payload[0] * 256 + reply.payload[1];
}

}  // namespace qm900::module
