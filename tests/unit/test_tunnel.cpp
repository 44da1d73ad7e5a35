// The RF-module tunnel of the HID model: module frames on the wire, joining
// the answer's chunks, the result rules, each operation's payload and
// outputs, the bounds on untrusted answers, the retry at the exports, and
// the emulator's RF module.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol/Unt6chid.h"
#include "exports/ModuleState.h"
#include "protocol/Untfunction.h"
#include "fake_hid.h"
#include "hid_reader.h"
#include "qm900.h"
#include "rf_module.h"

namespace {

using fakehid::Bytes;
using fakehid::Device;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A module answer frame built by hand: BB, type 01, command, PL, payload,
// checksum, 7E.
Bytes Module(uint8_t command, const Bytes& payload) {
  // The length goes out high byte first and counts the payload alone, so the whole frame is 7
  // bytes longer: a 19-byte payload makes 26 bytes.
  Bytes f{0xBB, 0x01, command, static_cast<uint8_t>(payload.size() >> 8),
          static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  // The sum starts at the command, so BB and the type byte stay out of it, and only its low byte
  // is kept. Module(0x22, {0, 1}) gives 22 + 00 + 02 + 00 + 01 = 25.
  for (size_t i = 2; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(0x7E);
  return f;
}

// One HID answer frame of the tunnel carrying `chunk`.
Bytes Chunk(const Bytes& chunk, uint8_t status = 0, uint8_t command = 0xF7) {
  // The defaults make an answer the library takes; tests pass another status or command to build
  // one that the exchange must turn into a failure.
  return fakehid::HidAnswer(0, command, status, chunk);
}

const Bytes kEpc12 = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};
// Selects the tag that carries kEpc12. The payload is 0x13 = 19 bytes: 7 of head and the 12 of the
// EPC. 0x20 is the bit where the EPC starts in its bank, 0x60 its length of 96 bits, and AE the
// low byte of the sum 0x1AE.
const Bytes kSelect12 = {0xBB, 0x00, 0x0C, 0x00, 0x13, 0x01, 0x00, 0x00, 0x00, 0x20, 0x60, 0x00, 0x11,
                         0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0xAE, 0x7E};
const Bytes kSelectMode = {0xBB, 0x00, 0x12, 0x00, 0x01, 0x02, 0x15, 0x7E};

// A poll answer: level, PC, EPC, two trailing bytes.
Bytes PollAnswer(uint8_t level, const Bytes& pc, const Bytes& epc) {
  // With a 12-byte EPC the payload is 1 + 2 + 12 + 2 = 17 bytes, which is the 17 that
  // QM_G2_Inventory returns in the tests below.
  return Module(0x22, Cat({{level}, pc, epc, {0xAB, 0xCD}}));
}

// A tag answer head: UL, PC, EPC.
Bytes Head(const Bytes& epc) { return Cat({{static_cast<uint8_t>(2 + epc.size()), 0x30, 0x00}, epc}); }

// The HID reader opened through QM_USBHIDInitial. Every tunnel request is
// recorded; the selection steps are answered with success unless
// `auto_select` is off, and every other request takes the next entry of
// `script` (HID answer messages) or stays unanswered.
class Tunnel : public ::testing::Test {
 protected:
  // The device must exist and answer the open query before QM_USBHIDInitial runs. The recording
  // responder goes in only afterwards, so the traffic of opening never shows up in `messages` and
  // tests can count from zero.
  void SetUp() override {
    reader = seam.system->Add();
    reader->responder = fakehid::AnswerOpenQuery(0);
    ASSERT_EQ(QM_USBHIDInitial(), 1);
    reader->responder = [this](Device& d, const Bytes& m) { OnRequest(d, m); };
  }
  // The threshold lives in the library's global state and would carry over into the next test,
  // where it could refuse poll answers.
  void TearDown() override {
    QM_USBHIDFree();
    qm900::State().usb.conn.threshold = 0;
  }

  void OnRequest(Device& d, const Bytes& m) {
    messages.push_back(m);
    // A tunnel request is at least 13 bytes: 5 of HID head, a module frame of 7 with no payload,
    // and the closing XOR byte. Anything shorter or with another command stays in `messages` only
    // and gets no answer.
    if (m.size() < 13 || m[4] != 0xF7) return;
    // Cuts off the 5 head bytes and the closing XOR byte, which leaves the module frame from BB to
    // 7E.
    const Bytes frame(m.begin() + 5, m.end() - 1);
    modules.push_back(frame);
    const uint8_t cmd = frame[2];
    // These answers take nothing from `script`, so a test scripts the operation's own request and
    // need not count the two selection steps before it. With `auto_select` off, each step uses up
    // an entry like any other request.
    if (auto_select && (cmd == 0x0C || cmd == 0x12)) {
      d.Answer(5, Chunk(Module(cmd, {0x00})));
      return;
    }
    // The request has been recorded by now, so a test can still inspect one that ran into the
    // library's timeout.
    if (script.empty()) return;
    // One entry serves one request but may hold several HID frames, or none; an empty entry is
    // used up and stands for silence.
    for (const Bytes& message : script.front()) d.Answer(5, message);
    script.pop_front();
  }
  // Answers the next operation with one module frame in one HID frame.
  void Then(const Bytes& module_answer) { script.push_back({Chunk(module_answer)}); }
  // The module frames sent with this command.
  std::vector<Bytes> Sent(uint8_t command) const {
    std::vector<Bytes> out;
    for (const Bytes& f : modules) {
      if (f[2] == command) out.push_back(f);
    }
    return out;
  }
  // The payload of the only module frame sent with this command.
  Bytes PayloadOf(uint8_t command) const {
    const std::vector<Bytes> sent = Sent(command);
    // No such frame and several of them both give an empty result, the same as a frame without
    // payload. A test that expects an empty payload has to look at Sent as well, and one that
    // repeats a command has to clear `modules` first.
    if (sent.size() != 1) return {};
    return Bytes(sent[0].begin() + 5, sent[0].end() - 2);
  }

  fakehid::HidSeam seam;
  std::shared_ptr<Device> reader;
  std::vector<Bytes> messages;  // whole HID requests
  std::vector<Bytes> modules;   // their module frames
  // The outer level has one entry per request, the inner one the HID frames that answer it.
  std::deque<std::vector<Bytes>> script;
  bool auto_select = true;
};

// ---- Frames ------------------------------------------------------------------

TEST(ModuleFrame, BuiltAsTheWorkedExamples) {
  // The read row shows the layout: four password bytes, bank 3, word address 0 and word count 5.
  // Its checksum is 39 + 09 + 03 + 05 = 4A.
  struct Case {
    const char* name;
    uint8_t command;
    Bytes payload;
    Bytes frame;
  } cases[] = {
      {"poll", 0x22, {}, {0xBB, 0x00, 0x22, 0x00, 0x00, 0x22, 0x7E}},
      {"power", 0xB7, {}, {0xBB, 0x00, 0xB7, 0x00, 0x00, 0xB7, 0x7E}},
      {"select mode", 0x12, {0x02}, kSelectMode},
      {"select 12-byte EPC", 0x0C, Cat({{0x01, 0x00, 0x00, 0x00, 0x20, 0x60, 0x00}, kEpc12}), kSelect12},
      {"read",
       0x39,
       {0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05},
       {0xBB, 0x00, 0x39, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x4A, 0x7E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t frame[qm900::kModuleRequestRoom];
    const int32_t n = qm900::module::BuildModuleFrame(c.command, static_cast<int32_t>(c.payload.size()),
                                                      c.payload.data(), frame, sizeof frame);
    ASSERT_EQ(n, static_cast<int32_t>(c.frame.size()));
    EXPECT_EQ(Bytes(frame, frame + n), c.frame);
  }
  // 94 payload bytes do not fit the 100-byte request buffer.
  uint8_t frame[qm900::kModuleRequestRoom];
  const Bytes big(94, 0);
  // Framing adds 7 bytes, so this would be 101; 93 payload bytes is the most that fits.
  EXPECT_EQ(qm900::module::BuildModuleFrame(0x49, 94, big.data(), frame, sizeof frame), -1);
}

// The parser needs the 5 head bytes and the announced payload, no more: PL 1 in a 6-byte answer
// passes, while PL 9 in an 11-byte answer would need 14 and fails. The error code is set only for
// command FF.
TEST(ModuleFrame, ParseTakesOnlyWhatTheAnswerHolds) {
  struct Case {
    const char* name;
    Bytes answer;
    int32_t pl;
    uint8_t command, error;
  } cases[] = {
      {"tag answer", Module(0x39, {0x0E, 1, 2}), 3, 0x39, 0},
      {"error 09", Module(0xFF, {0x09}), 1, 0xFF, 0x09},
      {"error code is the last byte", Module(0xFF, {0x44, 0x16}), 2, 0xFF, 0x16},
      {"checksum and end byte not examined", {0xBB, 0x01, 0x22, 0x00, 0x01, 0x55}, 1, 0x22, 0},
      {"length announces more than it holds", {0xBB, 0x01, 0x22, 0x00, 0x09, 1, 2, 3, 4, 5, 6}, -1, 0, 0},
      {"length field cut off", {0xBB, 0x01, 0x22, 0x00}, -1, 0, 0},
      {"not BB", {0xBA, 0x01, 0x22, 0x00, 0x00, 0x22, 0x7E}, -1, 0, 0},
      {"empty", {}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither value occurs as a command or error in the table, so a store on a refused answer
    // would show.
    uint8_t command = 0xEE, error = 0xEE;
    uint8_t payload[qm900::kModuleAnswerRoom];
    const int32_t pl = qm900::module::ParseModuleFrame(static_cast<int32_t>(c.answer.size()), c.answer.data(),
                                                       &command, &error, payload);
    EXPECT_EQ(pl, c.pl);
    if (pl < 0) {
      EXPECT_EQ(command, 0xEE);  // nothing stored
      continue;
    }
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Bytes(payload, payload + pl), Bytes(c.answer.begin() + 5, c.answer.begin() + 5 + pl));
  }
  // Longer than 1000 bytes, even when well formed.
  const Bytes big = Module(0x39, Bytes(995, 0));
  uint8_t command = 0, error = 0;
  uint8_t payload[qm900::kModuleAnswerRoom];
  // 5 head bytes, 995 of payload, checksum and 7E: the frame is whole, so its size is the only
  // ground for refusing it.
  EXPECT_EQ(big.size(), 1002u);
  EXPECT_EQ(qm900::module::ParseModuleFrame(1002, big.data(), &command, &error, payload), -1);
}

TEST_F(Tunnel, PollTravelsAsTheWorkedHidFrame) {
  Then(PollAnswer(0x80, {0x30, 0x00}, kEpc12));
  int32_t count = 0, bytes = 0;
  unsigned char records[1024];
  // The arguments 1, 2 and 3 leave no trace in the request below. In that request 0B counts the 11
  // bytes after itself, and the last byte, 39, is the XOR of all the bytes before it.
  EXPECT_EQ(QM_G2_Inventory(0, 1, 2, 3, &count, &bytes, records), 17);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            (Bytes{0x00, 0x0B, 0x00, 0x00, 0xF7, 0xBB, 0x00, 0x22, 0x00, 0x00, 0x22, 0x7E, 0x39}));
}

TEST_F(Tunnel, ReadSelectsThenReadsWithTheWorkedFrames) {
  Then(Module(0x39, Cat({Head(kEpc12), {0xD0, 0xD1, 0xD2, 0xD3}})));
  Bytes epc = kEpc12;
  int32_t n = -7;
  unsigned char data[1024];
  // The result is the answer's payload length: UL, PC and EPC take 15 bytes and the data 4. The
  // request asks for 10 bytes, sent as 5 words, but `n` reports the 4 that came back.
  EXPECT_EQ(QM_G2_Read(0, 12, epc.data(), 3, 0, 10, 0, &n, data), 19);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0], kSelect12);
  EXPECT_EQ(modules[1], kSelectMode);
  EXPECT_EQ(modules[2], (Bytes{0xBB, 0x00, 0x39, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                               0x05, 0x4A, 0x7E}));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{0xD0, 0xD1, 0xD2, 0xD3}));
}

TEST_F(Tunnel, PowerQuery) {
  Then(Module(0xB7, {0x07, 0xD0}));
  // The value comes high byte first: 0x07D0 is 2000.
  EXPECT_EQ(QM_GetPower(0), 2000);
  EXPECT_EQ(PayloadOf(0xB7), Bytes{});
  // PayloadOf also gives an empty result when nothing was sent, so the whole frame is compared
  // too.
  EXPECT_EQ(Sent(0xB7)[0], (Bytes{0xBB, 0x00, 0xB7, 0x00, 0x00, 0xB7, 0x7E}));
  Then(Module(0xB7, {0x07}));  // one byte short of a power value
  EXPECT_EQ(QM_GetPower(0), -2);
}

// ---- The exchange: chunks and result rules ------------------------------------------

TEST_F(Tunnel, ChunksAreJoinedUntilOneEndsIn7E) {
  // The frame is 42 bytes long. Cut after 10, its first part ends in 0x12, so the exchange has to
  // go on to the next chunk.
  const Bytes answer = Module(0x39, Cat({Head(kEpc12), Bytes(20, 0x5A)}));
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    size_t joined;
  } cases[] = {
      {"two chunks, the second ending the answer",
       {Bytes(answer.begin(), answer.begin() + 10), Bytes(answer.begin() + 10, answer.end())},
       answer.size()},
      {"three chunks, none ending in 7E", {{0xBB, 0x01}, {0x39, 0x00}, {0x05, 0x01}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> frames;
    for (const Bytes& chunk : c.chunks) frames.push_back(Chunk(chunk));
    frames.push_back(Chunk({0x99, 0x7E}));  // a fourth chunk is never taken
    // The 99 7E frame of the first case is still untaken when the second case starts. An exchange
    // that picked it up would end at once on its 7E and join the wrong bytes.
    script = {frames};
    const uint8_t poll[7] = {0xBB, 0x00, 0x22, 0x00, 0x00, 0x22, 0x7E};
    int32_t n = -9;
    uint8_t joined[qm900::kModuleAnswerRoom];
    const uint32_t t0 = seam.clock->now;
    // Three chunks is the limit even when none ends in 7E; the exchange still returns 1 and leaves
    // it to the parser to judge what was joined.
    EXPECT_EQ(qm900::module::ModuleExchange(qm900::ModuleRecord(), 0, 7, poll, &n, joined, 3), 1);
    ASSERT_EQ(n, static_cast<int32_t>(c.joined));
    Bytes expected;
    for (const Bytes& chunk : c.chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(Bytes(joined, joined + n), expected);
    // Every chunk was already there: no receive waited for more.
    EXPECT_LT(seam.clock->now - t0, 2000u);
  }
}

// The exchange looks at the HID frames only, so a module error answer still counts as 1 there. The
// operation then parses the joined bytes: error 09 becomes -9, error 00 becomes -1 so that it
// cannot pass for a result of 0, and an answer that does not fit the request becomes -2. An outer
// status is read as a signed byte: 0x83 is 131 - 256 = -125, while 0x05 stays positive.
TEST_F(Tunnel, ResultRulesOfTheExchangeAndTheOperation) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    int32_t exchange;  // ModuleExchange
    int32_t power;     // QM_GetPower on the same answer
  } cases[] = {
      {"outer status 0x83", {Chunk({}, 0x83)}, -125, -125},
      {"outer status 0x05", {Chunk({}, 0x05)}, 5, -2},
      {"another command", {Chunk(Module(0xB7, {0, 1}), 0, 0x21)}, 0, 0},
      {"bad XOR only", {Bytes{0x00, 0x05, 0x00, 0x00, 0xF7, 0x00, 0x01}}, -1, -1},
      {"the last frame that passed decides", {Chunk({0xBB}, 0x83), Chunk({}, 0, 0x21)}, 0, 0},
      {"error answer 09", {Chunk(Module(0xFF, {0x09}))}, 1, -9},
      {"error answer 00", {Chunk(Module(0xFF, {0x00}))}, 1, -1},
      {"answer to another module command", {Chunk(Module(0x22, {0, 1}))}, 1, -2},
      {"payload length past the answer", {Chunk({0xBB, 0x01, 0xB7, 0x00, 0x08, 0x07, 0x7E})}, 1, -2},
      {"nothing at all", {}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = {c.frames};
    const uint8_t frame[7] = {0xBB, 0x00, 0xB7, 0x00, 0x00, 0xB7, 0x7E};
    int32_t n = 0;
    uint8_t joined[qm900::kModuleAnswerRoom];
    EXPECT_EQ(qm900::module::ModuleExchange(qm900::ModuleRecord(), 0, 7, frame, &n, joined, 3), c.exchange);
    // The first call used up the entry, so the same answer is scripted again for the export.
    script = {c.frames};
    EXPECT_EQ(QM_GetPower(0), c.power);
  }
}

TEST_F(Tunnel, AnswerLongerThanItsBufferIsCutAndRefused) {
  // Three chunks of 700 bytes, the last ending in 7E: 2100 bytes to join
  // into 1024.
  Bytes first(700, 0x11);
  first[0] = 0xBB;
  first[2] = 0xB7;
  first[3] = 0x00;
  // With a PL of 2 the parser would find a complete payload, 11 11, in the first chunk alone; only
  // the cut marks the answer as unusable.
  first[4] = 0x02;
  Bytes last(700, 0x22);
  last.back() = 0x7E;
  const std::vector<Bytes> frames = {Chunk(first), Chunk(Bytes(700, 0x33)), Chunk(last)};
  script = {frames};
  const uint8_t frame[7] = {0xBB, 0x00, 0xB7, 0x00, 0x00, 0xB7, 0x7E};
  int32_t n = 0;
  uint8_t joined[qm900::kModuleAnswerRoom + 16];
  std::fill(std::begin(joined), std::end(joined), 0xC5);
  EXPECT_EQ(qm900::module::ModuleExchange(qm900::ModuleRecord(), 0, 7, frame, &n, joined, 3), 1);
  // The first chunk goes in whole, and 324 bytes of the second fill the remaining room.
  EXPECT_EQ(n, qm900::kModuleAnswerRoom);
  EXPECT_EQ(Bytes(joined + 1024, joined + 1040), Bytes(16, 0xC5));  // not one byte past
  // The same answer to an operation: its first frame would read as a power
  // value, but the cut answer is no module frame.
  script = {frames};
  // The exchange itself returned 1 above, so this refusal comes from the step after it: a full
  // buffer is over the parser's limit of 1000 bytes.
  EXPECT_EQ(QM_GetPower(0), -2);
}

// ---- Operations ---------------------------------------------------------------------

TEST_F(Tunnel, InventoryAnswerAndThresholds) {
  // A tag is refused only when its level is below the threshold, so an equal level passes. The
  // level is one byte: no value of it is below -1, and none reaches 256.
  struct Case {
    const char* name;
    int32_t threshold;
    uint8_t level;
    int32_t result;
  } cases[] = {
      {"level below", 0x50, 0x40, -5},
      {"level equal", 0x50, 0x50, 17},
      {"threshold -1 refuses none", -1, 0x00, 17},
      {"threshold above 255 refuses all", 256, 0xFF, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm900::State().usb.conn.threshold = c.threshold;
    Then(PollAnswer(c.level, {0x30, 0x00}, kEpc12));
    int32_t count = -7, bytes = -7;
    unsigned char records[1024];
    std::fill(std::begin(records), std::end(records), 0xEE);
    EXPECT_EQ(QM_G2_Inventory(0, 0, 0, 0, &count, &bytes, records), c.result);
    if (c.result < 0) {
      // A refusal empties the record list through its first length byte but leaves both counters
      // as the caller set them.
      EXPECT_EQ(records[0], 0);
      EXPECT_EQ(count, -7);
      EXPECT_EQ(bytes, -7);
      continue;
    }
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bytes, 12);
    // A record is one length byte followed by the EPC; PC and level are not handed out.
    EXPECT_EQ(Bytes(records, records + 13), Cat({{0x0C}, kEpc12}));
    EXPECT_EQ(records[13], 0xEE);  // nothing past the record, the level neither
  }
}

TEST_F(Tunnel, InventoryAnswerTooShortForARecordFails) {
  // A poll answer needs at least 5 bytes for level, PC and the two closing bytes, even with an
  // empty EPC.
  Then(Module(0x22, {0x80, 0x30, 0x00, 0xAB}));  // PL 4: no room for the two closing bytes
  int32_t count = -7, bytes = -7;
  unsigned char records[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(QM_G2_Inventory(0, 0, 0, 0, &count, &bytes, records), -2);
  EXPECT_EQ(records[0], 0);
  EXPECT_EQ(records[1], 0xEE);
  EXPECT_EQ(count, -7);
}

TEST_F(Tunnel, ReadAnswerBounds) {
  // The answer announces a 12-byte EPC; the caller named the tag by a 4-byte
  // EPC in a 4-byte buffer (guard bytes after it).
  unsigned char epc[8] = {0x21, 0x22, 0x23, 0x24, 0xEE, 0xEE, 0xEE, 0xEE};
  Then(Module(0x39, Cat({Head(kEpc12), {0xD0, 0xD1}})));
  int32_t n = -7;
  unsigned char data[1024];
  // The write-back stops at the 4 bytes the caller announced, while the data is found by the
  // answer's own UL of 14. Going by the caller's length would return EPC bytes as data.
  EXPECT_EQ(QM_G2_Read(0, 4, epc, 3, 0, 2, 0, &n, data), 17);
  EXPECT_EQ(Bytes(epc, epc + 8), (Bytes{0x11, 0x12, 0x13, 0x14, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(n, 2);

  // UL pointing past the payload: a failure, the outputs untouched. The
  // export runs it twice; both answers are the same.
  for (int run = 0; run < 2; ++run) Then(Module(0x39, {0xF0, 0x30, 0x00, 0x11}));
  n = -7;
  Bytes epc12 = kEpc12;
  EXPECT_EQ(QM_G2_Read(0, 12, epc12.data(), 3, 0, 2, 0, &n, data), -2);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(epc12, kEpc12);
}

TEST_F(Tunnel, RefusedWithoutAnyExchange) {
  const Bytes epc24(24, 0x42);
  Bytes epc = epc24;
  unsigned char data[1024] = {};
  int32_t n = 0, value = 0;
  // The write and the erase are refused for size: 9 bytes of head and 86 of data make 95, over the
  // 93 a request can carry. The write-EPC would fit with its 75, but 64 bytes are 32 words, and
  // the five length bits of a PC end at 31.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  } cases[] = {
      {"read with a 24-byte EPC", [&] { return QM_G2_Read(0, 24, epc.data(), 3, 0, 2, 0, &n, data); }},
      {"kill with a 24-byte EPC", [&] { return QM_G2_KillTag(0, 24, epc.data(), 1); }},
      {"write of 86 bytes", [&] { return QM_G2_Write(0, 12, epc.data(), 3, 0, 0, 86, data); }},
      {"erase of 86 bytes", [&] { return QM_G2_Earse(0, 12, epc.data(), 3, 0, 86, 0); }},
      {"write-EPC of 64 bytes", [&] { return QM_G2_WriteEPC(0, 64, data, 0); }},
      {"read protection without EPC", [&] { return QM_G2_SetReadProtected(0, 0); }},
      {"unlock read protection", [&] { return QM_G2_SetUnlockReadProtected(0, 0); }},
      {"test read protection", [&] { return QM_G2_TestReadProtected(0, &value); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    EXPECT_EQ(c.call(), -1);
    EXPECT_TRUE(messages.empty());
  }
  // 23 bytes is the longest EPC a selection carries.
  Then(Module(0x65, {0x00}));
  EXPECT_EQ(QM_G2_KillTag(0, 23, epc.data(), 1), 1);
  ASSERT_EQ(Sent(0x0C).size(), 1u);
  // 7 head bytes and the 23 of the EPC. That there is exactly one selection also shows that the
  // refused calls above sent none.
  EXPECT_EQ(Sent(0x0C)[0][4], 30);  // payload length
}

TEST_F(Tunnel, FailedSelectionEndsTheOperation) {
  auto_select = false;
  // The second entry is there for a library that carries on regardless: it would get its answer,
  // and the count of modules would give it away.
  script = {{Chunk(Module(0xFF, {0x09}))}, {Chunk(Module(0x12, {0x00}))}};
  Bytes epc = kEpc12;
  // A refused selection is -1 whatever its code; the 09 is not passed on as -9.
  EXPECT_EQ(QM_G2_KillTag(0, 12, epc.data(), 1), -1);
  EXPECT_EQ(modules.size(), 1u);  // neither select mode nor the kill went out
}

// Four module frames go out in order: poll, select by the polled EPC, select mode, write. The poll
// has to come first because the caller passes only the new EPC, and the tag is addressed by its
// old one.
TEST_F(Tunnel, WriteEpcRewritesThePcOfThePolledTag) {
  const Bytes polled = {0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
  Then(PollAnswer(0x10, {0x30, 0x00}, polled));  // below no threshold check
  Then(Module(0x49, Cat({Head(polled), {0x00}})));
  // The polled level 0x10 is below this threshold, yet the write goes on; QM_G2_Inventory would
  // return -5 here.
  qm900::State().usb.conn.threshold = 0x50;
  Bytes fresh = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  EXPECT_EQ(QM_G2_WriteEPC(0, 8, fresh.data(), 0x01020304), 1);
  EXPECT_EQ(modules[1], Cat({{0xBB, 0x00, 0x0C, 0x00, 0x13, 0x01, 0x00, 0x00, 0x00, 0x20, 0x60, 0x00},
                             polled,
                             {static_cast<uint8_t>(0x0C + 0x13 + 0x01 + 0x20 + 0x60 + 0xE2 + 0x07), 0x7E}}));
  // The write covers PC and EPC together, from word 1 of bank 1. 8 bytes are 4 words, so the new
  // PC is 4 << 11 = 0x2000 in place of the polled 0x3000, and the count is 5 words with the PC.
  EXPECT_EQ(PayloadOf(0x49),
            Cat({{0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x01, 0x00, 0x05, 0x20, 0x00}, fresh}));
  EXPECT_EQ(fresh, (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));  // the caller's EPC untouched
}

TEST_F(Tunnel, WriteAndEraseSendWholeWords) {
  Bytes epc = kEpc12;
  const unsigned char data[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  Then(Module(0x49, Cat({Head(kEpc12), {0x00}})));
  // Address and length are given in bytes and sent in words: address 4 becomes word 2, and 5 bytes
  // become 2 words, so the odd byte A5 is left out.
  EXPECT_EQ(QM_G2_Write(0, 12, epc.data(), 3, 4, 0x11223344, 5, data), 1);
  EXPECT_EQ(PayloadOf(0x49),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x03, 0x00, 0x02, 0x00, 0x02, 0xA1, 0xA2, 0xA3, 0xA4}));

  // PayloadOf wants a single 0x49 frame, and the write above has already sent one.
  modules.clear();
  Then(Module(0x49, Cat({Head(kEpc12), {0x00}})));
  // Length and password stand the other way round than in QM_G2_Write: 7 is the length, 0 the
  // password. Byte 6 is word 3, and 7 bytes round down to 3 words of zeros.
  EXPECT_EQ(QM_G2_Earse(0, 12, epc.data(), 3, 6, 7, 0), 1);
  EXPECT_EQ(PayloadOf(0x49), Cat({{0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03}, Bytes(6, 0)}));
}

TEST_F(Tunnel, LockPayloads) {
  // The three bytes hold one number: a mask of 3 << (18 - 2 * target) and the action shifted by 8
  // - 2 * target. For target 2 and action 2 that is 0xC000 + 0x20, sent as 00 C0 20. A target
  // outside 0 to 4 gives neither mask nor action.
  struct Case {
    int32_t target, action;
    Bytes payload;
  } cases[] = {
      {0, 3, {0x0C, 0x03, 0x00}}, {1, 3, {0x03, 0x00, 0xC0}},    {2, 3, {0x00, 0xC0, 0x30}},
      {3, 3, {0x00, 0x30, 0x0C}}, {4, 3, {0x00, 0x0C, 0x03}},    {9, 3, {0x00, 0x00, 0x00}},
      {2, 2, {0x00, 0xC0, 0x20}}, {4, 0x11, {0x00, 0x0C, 0x01}},  // low two action bits only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << " action " << c.action);
    uint8_t out[3];
    qm900::module::LockPayload(c.target, c.action, out);
    EXPECT_EQ(Bytes(out, out + 3), c.payload);
  }
  // On the wire: the payload alone, no password; the EPC back is UL - 4 bytes.
  Then(Module(0x82, Cat({{16, 0x30, 0x00}, kEpc12, {0xC1, 0xC2, 0x00}})));
  // Starts as zeros so that the comparison below proves the EPC was written back from the answer.
  Bytes epc(12, 0);
  EXPECT_EQ(QM_G2_SetProtected(0, 12, epc.data(), 2, 3, 0x55555555), 1);
  EXPECT_EQ(PayloadOf(0x82), (Bytes{0x00, 0xC0, 0x30}));
  EXPECT_EQ(epc, kEpc12);
}

TEST_F(Tunnel, PermalockPayloadForBlocks5And21) {
  // Blocks are addressed in groups of 16, with a 16-bit mask whose top bit is the first block.
  // Block 21 is group 1, bit 5: 0x8000 >> 5 = 0x0400. Block 5 has the same mask in group 0. Only
  // the low byte of the number counts, so 0x110 is block 16: group 1, mask 0x8000.
  struct Case {
    int32_t block;
    Bytes payload;
  } cases[] = {
      {5, {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x03, 0x00, 0x00, 0x01, 0x04, 0x00}},
      {21, {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x03, 0x00, 0x01, 0x01, 0x04, 0x00}},
      {0x110, {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x03, 0x00, 0x01, 0x01, 0x80, 0x00}},  // low byte: 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    modules.clear();
    Then(Module(0xD3, Cat({Head(kEpc12), {0x00}})));
    Bytes epc = kEpc12;
    EXPECT_EQ(QM_G2_LockUser(0, 12, epc.data(), static_cast<int32_t>(0xAABBCCDD), c.block), 1);
    EXPECT_EQ(PayloadOf(0xD3), c.payload);
  }
}

TEST_F(Tunnel, KillProtectAndEasPayloadsAndOutputs) {
  Bytes epc = kEpc12;
  Then(Module(0x65, {0x00}));  // a bare result byte: no EPC to write back
  EXPECT_EQ(QM_G2_KillTag(0, 12, epc.data(), 0x0A0B0C0D), 1);
  EXPECT_EQ(PayloadOf(0x65), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(epc, kEpc12);

  Then(Module(0xE1, {0x00}));
  EXPECT_EQ(QM_G2_SetReadProtectedWithEPC(0, 12, epc.data(), 0x01020304), 1);
  EXPECT_EQ(PayloadOf(0xE1), (Bytes{0x01, 0x02, 0x03, 0x04, 0x00}));

  Then(Module(0xE3, {0x00}));
  EXPECT_EQ(QM_G2_SetEASAlert(0, 12, epc.data(), 0x01020304, 1), 1);
  EXPECT_EQ(PayloadOf(0xE3), (Bytes{0x01, 0x02, 0x03, 0x04, 0x01}));

  Then(Module(0xE4, {0x03, 0x99}));
  unsigned char data[1024] = {};
  EXPECT_EQ(QM_G2_TestEASAlert(0, data), 1);
  // The three are those of the kill, the read protection and the EAS setting above.
  EXPECT_EQ(Sent(0x0C).size(), 3u);  // the EAS test selects nothing
  EXPECT_EQ(Bytes(data, data + 3), (Bytes{0x03, 0x99, 0x00}));
}

// ---- The retry at the exports ---------------------------------------------------------------

TEST_F(Tunnel, OnlyReadWriteAndWriteEpcRunTwice) {
  Bytes epc = kEpc12;
  unsigned char data[1024] = {};
  int32_t n = 0, count = 0, bytes = 0;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    uint8_t first;  // the first module command of one run
    size_t runs;
  } cases[] = {
      {"read", [&] { return QM_G2_Read(0, 12, epc.data(), 3, 0, 2, 0, &n, data); }, 0x0C, 2},
      {"write", [&] { return QM_G2_Write(0, 12, epc.data(), 3, 0, 0, 2, data); }, 0x0C, 2},
      {"write EPC", [&] { return QM_G2_WriteEPC(0, 12, epc.data(), 0); }, 0x22, 2},
      {"inventory", [&] { return QM_G2_Inventory(0, 0, 0, 0, &count, &bytes, data); }, 0x22, 1},
      {"kill", [&] { return QM_G2_KillTag(0, 12, epc.data(), 1); }, 0x0C, 1},
      {"lock", [&] { return QM_G2_SetProtected(0, 12, epc.data(), 2, 2, 0); }, 0x0C, 1},
      {"erase", [&] { return QM_G2_Earse(0, 12, epc.data(), 3, 0, 2, 0); }, 0x0C, 1},
      {"read protection", [&] { return QM_G2_SetReadProtectedWithEPC(0, 12, epc.data(), 0); }, 0x0C, 1},
      {"EAS set", [&] { return QM_G2_SetEASAlert(0, 12, epc.data(), 0, 1); }, 0x0C, 1},
      {"EAS test", [&] { return QM_G2_TestEASAlert(0, data); }, 0xE4, 1},
      {"user block lock", [&] { return QM_G2_LockUser(0, 12, epc.data(), 0, 1); }, 0x0C, 1},
  };
  // Every module request is answered with error 0x09.
  auto_select = false;
  // Replaces the scripted responder, so there is no limit to the number of requests answered and
  // none needs an entry.
  reader->responder = [this](Device& d, const Bytes& m) {
    modules.emplace_back(m.begin() + 5, m.end() - 1);
    d.Answer(5, Chunk(Module(0xFF, {0x09})));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modules.clear();
    EXPECT_LT(c.call(), 0);
    EXPECT_EQ(Sent(c.first).size(), c.runs);
    // Counting the frames of all commands shows that nothing followed the refused one, neither
    // select mode nor the operation itself.
    EXPECT_EQ(modules.size(), c.runs);  // each run ends at its first refusal
  }
}

TEST_F(Tunnel, SecondRunOfAReadCountsAndAFirstSuccessIsNotRepeated) {
  // First run: the read answer is no module frame (-2); second run succeeds.
  script = {{Chunk({0x00, 0x7E})}, {Chunk(Module(0x39, Cat({Head(kEpc12), {0xD0, 0xD1}})))}};
  Bytes epc = kEpc12;
  int32_t n = 0;
  unsigned char data[1024];
  EXPECT_EQ(QM_G2_Read(0, 12, epc.data(), 3, 0, 2, 0, &n, data), 17);
  EXPECT_EQ(Sent(0x39).size(), 2u);

  modules.clear();
  Then(Module(0x49, Cat({Head(kEpc12), {0x00}})));
  EXPECT_EQ(QM_G2_Write(0, 12, epc.data(), 3, 0, 0, 2, data), 1);
  EXPECT_EQ(Sent(0x49).size(), 1u);
}

// ---- The emulator's RF module ------------------------------------------------------------------

TEST(RfModuleSim, PiecesNeverEndOn7EBeforeTheEnd) {
  Bytes answer(150, 0x01);
  answer[63] = 0x7E;  // would close the first 64-byte piece
  // Stepping back by one byte would land on another 7E, so the first piece can hold at most 62
  // bytes. 62 + 64 + 24 still makes three pieces.
  answer[62] = 0x7E;
  answer.back() = 0x7E;
  const std::vector<Bytes> pieces = sim::SplitForTunnel(answer);
  ASSERT_EQ(pieces.size(), 3u);
  Bytes joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), sim::kModulePieceSize);
    // The library stops joining at the first chunk that ends in 7E, so an inner piece with that
    // ending would cut the answer short. The last piece is exempt because it has to end so.
    if (i + 1 < pieces.size()) {
      EXPECT_NE(pieces[i].back(), 0x7E);
    }
    joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
  }
  EXPECT_EQ(joined, answer);
}

// The emulated module is stricter than the library's own parser: it refuses a wrong checksum or
// end byte, which ParseModuleFrame lets pass.
TEST(RfModuleSim, RequestFramesAreCheckedWhole) {
  sim::ModuleFrame f;
  EXPECT_TRUE(sim::ParseModuleRequest(kSelect12, &f));
  EXPECT_EQ(f.command, 0x0C);
  EXPECT_EQ(f.payload.size(), 19u);
  Bytes bad = kSelect12;
  bad[24] ^= 1;  // checksum
  EXPECT_FALSE(sim::ParseModuleRequest(bad, &f));
  bad = kSelect12;
  bad[4] = 0x14;  // length past the frame
  EXPECT_FALSE(sim::ParseModuleRequest(bad, &f));
  bad = kSelect12;
  bad.back() = 0x7F;
  EXPECT_FALSE(sim::ParseModuleRequest(bad, &f));
}

// The library against the emulated reader in-process: a read whose answer the
// reader forwards as two HID frames, and the module's error codes.
TEST(RfModuleSim, LibraryAgainstTheEmulatedModule) {
  fakehid::HidSeam seam;
  sim::World world;
  const Bytes user = [] {
    Bytes u(80);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i);
    return u;
  }();
  world.gen2.tags.push_back(sim::Gen2Tag::Make(kEpc12, {0xE2, 0x80}, user));
  sim::Gen2Tag second = sim::Gen2Tag::Make(Bytes(12, 0x77), {}, Bytes(8, 0));
  // The access password is the second half of the reserved bank, here 0x12345678. It is set before
  // push_back, which stores a copy.
  second.reserved = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};  // access password set
  world.gen2.tags.push_back(second);
  sim::HidReader hid(world);
  size_t answer_frames = 0;
  auto device = seam.system->Add();
  // The device has to be wired to the emulated reader before QM_USBHIDInitial, whose open query is
  // answered by it as well. `answer_frames` keeps the count for the latest message only, which
  // after a read is the read command and not its selection.
  device->responder = [&](Device& d, const Bytes& m) {
    const std::vector<Bytes> answers = hid.HandleMessage(m);
    answer_frames = answers.size();
    for (const Bytes& a : answers) d.Answer(3, a);
  };
  ASSERT_EQ(QM_USBHIDInitial(), 1);

  Bytes epc = kEpc12;
  int32_t n = 0;
  unsigned char data[1024];
  // 15 bytes of UL, PC and EPC and 64 of data make a payload of 79. Framed that is 86 bytes, more
  // than one piece of 64, hence the two HID frames.
  EXPECT_EQ(QM_G2_Read(0, 12, epc.data(), 3, 0, 64, 0, &n, data), 79);
  EXPECT_EQ(answer_frames, 2u);
  ASSERT_EQ(n, 64);
  EXPECT_EQ(Bytes(data, data + 64), Bytes(user.begin(), user.begin() + 64));

  Bytes locked_out(12, 0x77);
  // The results are the module's error codes with the sign turned. User memory has 80 bytes, so a
  // read of 4 from byte 78 runs one word past its end. The lock fails even with the right
  // password, because its payload carries none and the tag stays closed. 66 bytes is one word more
  // than the 64-byte read that worked above.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  } cases[] = {
      {"wrong password", [&] { return QM_G2_Read(0, 12, locked_out.data(), 3, 0, 2, 0x11111111, &n, data); },
       -0x0A},
      {"no such tag",
       [&] {
         Bytes other(12, 0x99);
         return QM_G2_Read(0, 12, other.data(), 3, 0, 2, 0, &n, data);
       },
       -0x09},
      {"past the end", [&] { return QM_G2_Read(0, 12, epc.data(), 3, 78, 4, 0, &n, data); }, -0x0C},
      {"TID is locked",
       [&] {
         const unsigned char w[2] = {1, 2};
         return QM_G2_Write(0, 12, epc.data(), 2, 0, 0, 2, w);
       },
       -0x0B},
      {"lock needs an open tag",
       [&] { return QM_G2_SetProtected(0, 12, locked_out.data(), 4, 2, 0x12345678); }, -0x0A},
      {"read of 33 words", [&] { return QM_G2_Read(0, 12, epc.data(), 3, 0, 66, 0, &n, data); }, -0x0D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  EXPECT_EQ(QM_GetPower(0), hid.power);
  // The open connection is global library state, while the responder refers to locals of this
  // test, so it is closed before they go out of scope.
  QM_USBHIDFree();
}

}  // namespace
