// ISO 18000-6B commands: request bytes, the status rules, what reaches the
// caller's buffers (and what must not), and the emulator's 6B tags.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "exports/ModuleState.h"
#include "protocol/Untfunction.h"
#include "fake_serial.h"
#include "qm900.h"
#include "serial_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

const unsigned char kUid[8] = {0xE0, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kUidBytes(kUid, kUid + 8);
const Bytes kInventoryBlock = {0x01, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kFill = 0xCC;

using fake::Request;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Request bytes and results of each command -------------------------------

struct Case {
  const char* name;
  std::function<int32_t()> call;
  Bytes request_data;  // data field expected on the wire
  uint8_t command;
  uint8_t status;  // of the answer
  Bytes answer_data;
  int32_t result;
};

class Iso6BCommands : public ::testing::TestWithParam<Case> {};

TEST_P(Iso6BCommands, RequestAndResult) {
  const Case& c = GetParam();
  fake::SerialSeam seam;
  seam.line->responder = fake::Reply(fake::Answer(0, c.command, c.status, c.answer_data));
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  EXPECT_EQ(c.call(), c.result);
  ASSERT_EQ(seam.line->written.size(), 1u);
  EXPECT_EQ(seam.line->written[0], Request(0x07, c.command, c.request_data));
  QM_ComFree();
}

unsigned char g_out[256];
int32_t g_value, g_count;
const Bytes kTen = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

INSTANTIATE_TEST_SUITE_P(
    Serial, Iso6BCommands,
    ::testing::Values(
        Case{"single inventory", [] { return QM_6B_SingleInventory(7, g_out); }, {}, 0x50, 0, kUidBytes, 1},
        Case{"single inventory refused",
             [] { return QM_6B_SingleInventory(7, g_out); },
             {},
             0x50,
             0xFB,
             {},
             -251},
        Case{"multi inventory sends the fixed block",
             [] { return QM_6B_MultiInventory(0x107, &g_count, g_out); },
             kInventoryBlock,
             0x51,
             0x15,
             {0},
             1},
        Case{"read: address, UID, length",
             [] { return QM_6B_Read(7, kUid, 8, 4, g_out); },
             Cat({{0x08}, kUidBytes, {0x04}}),
             0x52,
             0,
             {1, 2, 3, 4},
             1},
        Case{"read sends low bytes",
             [] { return QM_6B_Read(7, kUid, 0x1FF, 0x102, g_out); },
             Cat({{0xFF}, kUidBytes, {0x02}}),
             0x52,
             0,
             {1, 2},
             1},
        Case{"read refused",
             [] { return QM_6B_Read(7, kUid, 8, 4, g_out); },
             Cat({{0x08}, kUidBytes, {0x04}}),
             0x52,
             0xFD,
             {},
             -253},
        Case{"write: address, UID, bytes",
             [] { return QM_6B_Write(7, kUid, 8, 10, kTen.data()); },
             Cat({{0x08}, kUidBytes, kTen}),
             0x53,
             0,
             {},
             1},
        Case{"write refused",
             [] { return QM_6B_Write(7, kUid, 8, 10, kTen.data()); },
             Cat({{0x08}, kUidBytes, kTen}),
             0x53,
             0xFC,
             {},
             -252},
        Case{"test lock",
             [] { return QM_6B_TestLock(7, kUid, 9, &g_value); },
             Cat({{0x09}, kUidBytes}),
             0x54,
             0,
             {1},
             1},
        Case{"test lock refused",
             [] { return QM_6B_TestLock(7, kUid, 9, &g_value); },
             Cat({{0x09}, kUidBytes}),
             0x54,
             0x01,
             {1},
             -1},
        Case{"lock", [] { return QM_6B_Lock(7, kUid, 200); }, Cat({{200}, kUidBytes}), 0x55, 0, {}, 1},
        Case{"lock refused",
             [] { return QM_6B_Lock(7, kUid, 200); },
             Cat({{200}, kUidBytes}),
             0x55,
             0x10,
             {},
             -16}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// ---- What reaches the caller ---------------------------------------------------

// A fake reader answering every request with one status and data.
struct Reader {
  fake::SerialSeam seam;
  Reader(uint8_t command, uint8_t status, const Bytes& data) {
    seam.line->responder = fake::Reply(fake::Answer(0, command, status, data));
    EXPECT_EQ(QM_ComInitial(1, 19200), 1);
  }
  ~Reader() { QM_ComFree(); }
};

std::array<uint8_t, 300> Filled() {
  std::array<uint8_t, 300> b;
  b.fill(kFill);
  return b;
}

// The number of leading bytes changed from kFill; all later ones must be intact.
size_t Touched(const std::array<uint8_t, 300>& b) {
  size_t last = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != kFill) last = i + 1;
  }
  return last;
}

Bytes Uids(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    Bytes uid = kUidBytes;
    uid[7] = static_cast<uint8_t>(i);
    out.insert(out.end(), uid.begin(), uid.end());
  }
  return out;
}

struct MultiCase {
  const char* name;
  uint8_t status;
  Bytes data;
  int32_t result;
  int32_t count;  // kFill-pattern count when nothing may be written
  size_t copied;  // bytes of the record buffer written
};

constexpr int32_t kUntouched = 0x5A5A5A5A;

class Iso6BMultiInventory : public ::testing::TestWithParam<MultiCase> {};

TEST_P(Iso6BMultiInventory, StatusRuleAndRecords) {
  const MultiCase& c = GetParam();
  Reader reader(0x51, c.status, c.data);
  auto buf = Filled();
  int32_t count = kUntouched;
  EXPECT_EQ(QM_6B_MultiInventory(0, &count, buf.data()), c.result);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(Touched(buf), c.copied);
  if (c.copied > 0) {
    EXPECT_EQ(0, std::memcmp(buf.data(), c.data.data() + 1, c.copied));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Serial, Iso6BMultiInventory,
    ::testing::Values(
        MultiCase{"count_0_with_0x15", 0x15, {0}, 1, 0, 0},
        MultiCase{"two_UIDs_with_0x16", 0x16, Cat({{2}, Uids(2)}), 1, 2, 16},
        MultiCase{"0x17_accepted", 0x17, Cat({{1}, Uids(1)}), 1, 1, 8},
        MultiCase{"0x18_accepted", 0x18, Cat({{31}, Uids(31)}), 1, 31, 248},
        MultiCase{"status_0_gives_0_and_writes_nothing", 0, Cat({{2}, Uids(2)}), 0, kUntouched, 0},
        MultiCase{"0x19_refused", 0x19, Cat({{2}, Uids(2)}), -25, kUntouched, 0},
        MultiCase{"0x14_refused", 0x14, Cat({{2}, Uids(2)}), -20, kUntouched, 0},
        // The count claims more than the answer carries: only what is there.
        MultiCase{"count_beyond_the_records", 0x15, Cat({{200}, Uids(2)}), 1, 2, 16},
        MultiCase{"partial_record_is_not_delivered", 0x15, Cat({{3}, Uids(2), {1, 2, 3, 4}}), 1, 2, 16},
        MultiCase{"no_count_byte", 0x15, {}, -1, kUntouched, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Iso6BOutputs, SingleInventoryCopiesExactlyTheUid) {
  Reader reader(0x50, 0, Cat({kUidBytes, {0xAA, 0xBB}}));
  auto buf = Filled();
  EXPECT_EQ(QM_6B_SingleInventory(0, buf.data()), 1);
  EXPECT_EQ(Touched(buf), 8u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), kUidBytes);
}

TEST(Iso6BOutputs, ReadCopiesEveryDataByte) {
  // Four asked for, six sent: all six reach the caller, nothing more.
  const Bytes six = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  Reader reader(0x52, 0, six);
  auto buf = Filled();
  EXPECT_EQ(QM_6B_Read(0, kUid, 8, 4, buf.data()), 1);
  EXPECT_EQ(Touched(buf), 6u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), six);
}

TEST(Iso6BOutputs, LargestReadAnswer) {
  // 249 data bytes is the most a serial answer can carry.
  Bytes data(249);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  Reader reader(0x52, 0, data);
  auto buf = Filled();
  EXPECT_EQ(QM_6B_Read(0, kUid, 0, 249, buf.data()), 1);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 249), data);
  EXPECT_EQ(buf[249], kFill);
}

TEST(Iso6BOutputs, TestLockPassesTheByteThrough) {
  Reader reader(0x54, 0, {0xB7, 0x01});
  int32_t value = kUntouched;
  EXPECT_EQ(QM_6B_TestLock(0, kUid, 3, &value), 1);
  EXPECT_EQ(value, 0xB7);
}

TEST(Iso6BOutputs, AnswersTooShortFailAndWriteNothing) {
  {
    Reader reader(0x50, 0, {0xE0, 0x04, 1, 2, 3, 4, 5});
    auto buf = Filled();
    EXPECT_EQ(QM_6B_SingleInventory(0, buf.data()), -1);
    EXPECT_EQ(Touched(buf), 0u);
  }
  {
    Reader reader(0x54, 0, {});
    int32_t value = kUntouched;
    EXPECT_EQ(QM_6B_TestLock(0, kUid, 3, &value), -1);
    EXPECT_EQ(value, kUntouched);
  }
}

TEST(Iso6BOutputs, RefusalsAndSilenceWriteNothing) {
  {
    Reader reader(0x52, 0x03, {1, 2, 3, 4});
    auto buf = Filled();
    EXPECT_EQ(QM_6B_Read(0, kUid, 0, 4, buf.data()), -3);
    EXPECT_EQ(Touched(buf), 0u);
  }
  {
    fake::SerialSeam seam;  // a reader that never answers
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
    auto buf = Filled();
    int32_t count = kUntouched;
    EXPECT_EQ(QM_6B_MultiInventory(0, &count, buf.data()), -1);
    EXPECT_EQ(count, kUntouched);
    EXPECT_EQ(Touched(buf), 0u);
    // One exchange with one 200 ms time-out, inventory included.
    EXPECT_EQ(seam.line->written.size(), 1u);
    EXPECT_LE(seam.line->now - 1000u, 250u);
    QM_ComFree();
  }
}

TEST(Iso6BWrite, LargestWriteGoesOutAndLargerIsRefusedUnsent) {
  Bytes data(243, 0x42);
  Reader reader(0x53, 0, {});
  EXPECT_EQ(QM_6B_Write(0, kUid, 0, 243, data.data()), -1);
  EXPECT_EQ(QM_6B_Write(0, kUid, 0, 100000, data.data()), -1);
  EXPECT_EQ(QM_6B_Write(0, kUid, 0, -1, data.data()), -1);
  EXPECT_TRUE(reader.seam.line->written.empty());

  EXPECT_EQ(QM_6B_Write(0, kUid, 13, 242, data.data()), 1);
  ASSERT_EQ(reader.seam.line->written.size(), 1u);
  EXPECT_EQ(reader.seam.line->written[0], Request(0, 0x53, Cat({{13}, kUidBytes, Bytes(242, 0x42)})));
}

// ---- Connection modes -------------------------------------------------------------

std::vector<std::function<int32_t()>> AllSix() {
  return {
      [] { return QM_6B_SingleInventory(0, g_out); },
      [] { return QM_6B_MultiInventory(0, &g_count, g_out); },
      [] { return QM_6B_Read(0, kUid, 0, 4, g_out); },
      [] { return QM_6B_Write(0, kUid, 8, 10, kTen.data()); },
      [] { return QM_6B_TestLock(0, kUid, 0, &g_value); },
      [] { return QM_6B_Lock(0, kUid, 8); },
  };
}

TEST(Iso6BModes, HidModelRefusesWithoutSending) {
  Reader reader(0x50, 0, kUidBytes);
  {
    std::lock_guard<std::mutex> lock(qm900::ModuleMutex());
    qm900::State().mode = qm900::kModeHid;
  }
  for (const auto& call : AllSix()) EXPECT_EQ(call(), -254);
  EXPECT_TRUE(reader.seam.line->written.empty());
  std::lock_guard<std::mutex> lock(qm900::ModuleMutex());
  qm900::State().mode = qm900::kModeSerial;
}

TEST(Iso6BModes, NoConnectionGivesMinusOne) {
  QM_ComFree();
  for (const auto& call : AllSix()) EXPECT_EQ(call(), -1);
}

// ---- The emulator's 6B tags, driven through the library ---------------------------

// Connects the library to an in-process emulated serial reader.
struct Emulated {
  sim::World world;
  sim::SerialReader reader{world};
  fake::SerialSeam seam;
  explicit Emulated(int tags) {
    sim::Populate6B(world.iso6b, tags, 7);
    seam.line->responder = [this](fake::Line& line, const Bytes& request) {
      for (Bytes& answer : reader.Feed(request.data(), request.size())) line.Arrive(5, answer);
    };
    EXPECT_EQ(QM_ComInitial(1, 19200), 1);
  }
  ~Emulated() { QM_ComFree(); }
  const uint8_t* Uid(size_t i) const { return world.iso6b.tags[i].uid.data(); }
};

TEST(Iso6BEmulator, PopulationIsSeededAndDistinct) {
  sim::Field6B a, b, c;
  sim::Populate6B(a, 200, 42);
  sim::Populate6B(b, 200, 42);
  sim::Populate6B(c, 200, 43);
  std::set<std::array<uint8_t, 8>> uids;
  for (size_t i = 0; i < a.tags.size(); ++i) {
    uids.insert(a.tags[i].uid);
    EXPECT_EQ(a.tags[i].uid, b.tags[i].uid);
  }
  EXPECT_EQ(uids.size(), 200u);
  EXPECT_NE(a.tags[0].uid, c.tags[0].uid);
}

TEST(Iso6BEmulator, InventoryOfMoreTagsThanOneAnswerCarries) {
  // 40 tags: 31 in the first answer (more to come), the rest in the next.
  Emulated e(40);
  std::set<std::string> seen;
  unsigned char uids[1024];
  for (int round = 0; round < 2; ++round) {
    int32_t count = 0;
    ASSERT_EQ(QM_6B_MultiInventory(0, &count, uids), 1);
    EXPECT_EQ(count, 31);
    for (int i = 0; i < count; ++i) seen.insert(std::string(uids + i * 8, uids + i * 8 + 8));
  }
  EXPECT_EQ(seen.size(), 40u);
}

TEST(Iso6BEmulator, EmptyFieldAnswersCountZero) {
  Emulated e(0);
  int32_t count = kUntouched;
  unsigned char uids[8];
  EXPECT_EQ(QM_6B_MultiInventory(0, &count, uids), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(QM_6B_SingleInventory(0, uids), -0xFB);
}

TEST(Iso6BEmulator, UidBytesAreLockedAndLockedBytesRefuseWholeWrites) {
  Emulated e(1);
  unsigned char mem[256];
  ASSERT_EQ(QM_6B_Read(0, e.Uid(0), 0, 8, mem), 1);
  EXPECT_EQ(0, std::memcmp(mem, e.Uid(0), 8));
  int32_t locked = -1;
  EXPECT_EQ(QM_6B_TestLock(0, e.Uid(0), 7, &locked), 1);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(QM_6B_TestLock(0, e.Uid(0), 8, &locked), 1);
  EXPECT_EQ(locked, 0);

  const unsigned char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(QM_6B_Write(0, e.Uid(0), 6, 4, bytes), -0xFC);  // over the UID
  ASSERT_EQ(QM_6B_Lock(0, e.Uid(0), 20), 1);
  EXPECT_EQ(QM_6B_Write(0, e.Uid(0), 18, 4, bytes), -0xFC);  // straddles byte 20
  ASSERT_EQ(QM_6B_Read(0, e.Uid(0), 18, 4, mem), 1);
  EXPECT_EQ(Bytes(mem, mem + 4), Bytes(4, 0));            // nothing of it was written
  EXPECT_EQ(QM_6B_Write(0, e.Uid(0), 252, 4, bytes), 1);  // the last four bytes
  ASSERT_EQ(QM_6B_Read(0, e.Uid(0), 252, 4, mem), 1);
  EXPECT_EQ(Bytes(mem, mem + 4), Bytes(bytes, bytes + 4));
}

TEST(Iso6BEmulator, RefusesWhatNoTagOrAnswerHolds) {
  Emulated e(1);
  unsigned char mem[256];
  const unsigned char unknown[8] = {};
  const unsigned char bytes[2] = {1, 2};
  EXPECT_EQ(QM_6B_Read(0, unknown, 8, 4, mem), -0xFB);
  EXPECT_EQ(QM_6B_Lock(0, unknown, 8), -0xFB);
  EXPECT_EQ(QM_6B_Read(0, e.Uid(0), 250, 7, mem), -0xFD);  // past the last byte
  EXPECT_EQ(QM_6B_Read(0, e.Uid(0), 0, 250, mem), -0xFD);  // more than an answer carries
  EXPECT_EQ(QM_6B_Read(0, e.Uid(0), 0, 0, mem), -0xFD);
  EXPECT_EQ(QM_6B_Write(0, e.Uid(0), 255, 2, bytes), -0xFD);
  EXPECT_EQ(QM_6B_Write(0, e.Uid(0), 8, 0, bytes), -0xFD);
}

}  // namespace
