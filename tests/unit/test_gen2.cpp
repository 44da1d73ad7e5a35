// Gen2 tag commands: request bytes and results of the serial routines, the
// refusals before sending, and the emulator's tag model and Gen2 reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "gen2_tags.h"
#include "qm900.h"
#include "serial_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

using fake::Request;

// Joins the pieces of an expected request, so the table below can show its fields separately.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 12-byte EPC and a 13-byte one (odd: announced as 6 words, all 13 sent).
unsigned char g_epc12[12] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};
unsigned char g_epc13[13] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D};
const Bytes kEpc12(g_epc12, g_epc12 + 12);
const Bytes kEpc13(g_epc13, g_epc13 + 13);
const unsigned char kData5[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

struct RequestCase {
  // The name becomes part of the gtest name, which allows only letters, digits and underscores and
  // must be unique in the suite.
  const char* name;
  // The arguments are already bound, so one test body can run exports with different signatures.
  std::function<int32_t()> call;
  // Used twice: as the command of the faked answer and as the command expected in the request.
  uint8_t command;
  Bytes data;  // request data expected on the wire
};

class Gen2Requests : public ::testing::TestWithParam<RequestCase> {};

// Every command with a plain success answer: the exact request, result 1 (the
// inventory returns its status, 1 here).
TEST_P(Gen2Requests, BytesOnTheWire) {
  const RequestCase& c = GetParam();
  fake::SerialSeam seam;
  // The single data byte is needed: the inventory takes it as a tag count of 0 and the
  // read-protect test as its value, and both fail without it. The answer comes from address 0
  // although the calls go to 5, so success does not depend on the two matching.
  seam.line->responder = fake::Reply(fake::Answer(0, c.command, c.command == 0x01 ? 1 : 0, Bytes{0}));
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  EXPECT_EQ(c.call(), 1);
  ASSERT_EQ(seam.line->written.size(), 1u);
  // The whole frame is compared, so a wrong length, address or CRC fails here as well as wrong
  // data.
  EXPECT_EQ(seam.line->written[0], Request(0x05, c.command, c.data));
  QM_ComFree();
}

// The lambdas in the table capture nothing, so the outputs they pass must be globals. The values
// stored here are not checked.
int32_t g_n, g_count, g_bytes, g_value;
unsigned char g_out[1024];

// The caller gives starts and counts in bytes and the wire carries words, rounded down: start 3
// becomes 1 and count 7 becomes 3. A read count is cut to one byte before it is halved, so 260
// becomes 4 and then 2, not 130. Passwords go out high byte first. Their place differs by command:
// before the EPC when writing an EPC, after the data when writing a bank, and followed by the flag
// or block number for EAS and user lock.
INSTANTIATE_TEST_SUITE_P(
    Serial, Gen2Requests,
    ::testing::Values(
        RequestCase{"inventory_flag_1_sends_no_data",
                    [] { return QM_G2_Inventory(5, 1, 7, 8, &g_count, &g_bytes, g_out); },
                    0x01,
                    {}},
        RequestCase{"inventory_flag_0_sends_both_bytes",
                    [] { return QM_G2_Inventory(5, 0, 0x05, 0x06, &g_count, &g_bytes, g_out); },
                    0x01,
                    {0x05, 0x06}},
        // The flag is one byte: 0x100 is 0, and b1, b2 travel as their low bytes.
        RequestCase{"inventory_flag_0x100_is_0_low_bytes_sent",
                    [] { return QM_G2_Inventory(5, 0x100, 0x105, 0x2FF, &g_count, &g_bytes, g_out); },
                    0x01,
                    {0x05, 0xFF}},
        RequestCase{"inventory_flag_0x101_sends_no_data",
                    [] { return QM_G2_Inventory(5, 0x101, 7, 8, &g_count, &g_bytes, g_out); },
                    0x01,
                    {}},
        RequestCase{"read_start_0_count_10",
                    [] { return QM_G2_Read(5, 12, g_epc12, 3, 0, 10, 0, &g_n, g_out); }, 0x02,
                    Cat({{6}, kEpc12, {3, 0, 5, 0, 0, 0, 0}})},
        RequestCase{"read_odd_epc_start_3_count_260_password_msb",
                    [] { return QM_G2_Read(5, 13, g_epc13, 1, 3, 260, 0x12000000, &g_n, g_out); }, 0x02,
                    Cat({{6}, kEpc13, {1, 1, 2, 0x12, 0, 0, 0}})},
        RequestCase{"write_5_bytes_is_2_words_all_bytes_sent",
                    [] { return QM_G2_Write(5, 12, g_epc12, 3, 4, 0x01020304, 5, kData5); }, 0x03,
                    Cat({{2, 6}, kEpc12, {3, 2}, Bytes(kData5, kData5 + 5), {1, 2, 3, 4}})},
        RequestCase{"write_epc_password_before_epc",
                    [] { return QM_G2_WriteEPC(5, 12, g_epc12, static_cast<int32_t>(0xA1B2C3D4)); }, 0x04,
                    Cat({{6, 0xA1, 0xB2, 0xC3, 0xD4}, kEpc12})},
        RequestCase{"kill_spare_byte_is_zero", [] { return QM_G2_KillTag(5, 12, g_epc12, 0x0000BEEF); }, 0x05,
                    Cat({{6}, kEpc12, {0, 0, 0, 0xBE, 0xEF}})},
        RequestCase{"lock_target_action_low_bytes",
                    [] { return QM_G2_SetProtected(5, 12, g_epc12, 0x102, 0x203, 7); }, 0x06,
                    Cat({{6}, kEpc12, {2, 3, 0, 0, 0, 7}})},
        RequestCase{"erase_odd_start_and_count", [] { return QM_G2_Earse(5, 12, g_epc12, 3, 3, 7, 0); }, 0x07,
                    Cat({{6}, kEpc12, {3, 1, 3, 0, 0, 0, 0}})},
        RequestCase{"protect_with_epc",
                    [] { return QM_G2_SetReadProtectedWithEPC(5, 12, g_epc12, 0x11223344); }, 0x08,
                    Cat({{6}, kEpc12, {0, 0x11, 0x22, 0x33, 0x44}})},
        RequestCase{
            "protect", [] { return QM_G2_SetReadProtected(5, 0x11223344); }, 0x09, {0x11, 0x22, 0x33, 0x44}},
        RequestCase{"unprotect", [] { return QM_G2_SetUnlockReadProtected(5, 0); }, 0x0A, {0, 0, 0, 0}},
        RequestCase{"test_protected", [] { return QM_G2_TestReadProtected(5, &g_value); }, 0x0B, {}},
        RequestCase{"eas_flag_after_password",
                    [] { return QM_G2_SetEASAlert(5, 12, g_epc12, 0x01020304, 0x101); }, 0x0C,
                    Cat({{6}, kEpc12, {0, 1, 2, 3, 4, 1}})},
        RequestCase{"test_eas", [] { return QM_G2_TestEASAlert(5, g_out); }, 0x0D, {}},
        RequestCase{"lock_user_block_low_byte",
                    [] { return QM_G2_LockUser(5, 12, g_epc12, 0x01020304, 0x115); }, 0x0E,
                    Cat({{6}, kEpc12, {0, 1, 2, 3, 4, 0x15}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- results -----------------------------------------------------------------

struct ResultCase {
  const char* name;
  uint8_t command;
  // The raw status byte of the faked answer, before the library turns it into a return value.
  uint8_t status;
  Bytes data;
  int32_t result;
};

class Gen2InventoryResults : public ::testing::TestWithParam<ResultCase> {};

// The first data byte is the tag count and the rest is copied as it stands, each EPC behind its
// own length byte. In the example list, count is 2 and bytes is 7: 03 A1 A2 A3 and 02 B1 B2.
TEST_P(Gen2InventoryResults, OutputsOnlyOnSuccess) {
  const ResultCase& c = GetParam();
  fake::SerialSeam seam;
  seam.line->responder = fake::Reply(fake::Answer(0, 0x01, c.status, c.data));
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  // Negative start values cannot be mistaken for a count or size, so they show whether a failed
  // call touched the outputs.
  int32_t count = -7, bytes = -7;
  unsigned char list[1024];
  std::memset(list, 0xEE, sizeof list);
  EXPECT_EQ(QM_G2_Inventory(0, 1, 0, 0, &count, &bytes, list), c.result);
  if (c.result > 0) {
    EXPECT_EQ(count, c.data[0]);
    EXPECT_EQ(bytes, static_cast<int32_t>(c.data.size()) - 1);
    EXPECT_EQ(Bytes(list, list + bytes), Bytes(c.data.begin() + 1, c.data.end()));
    EXPECT_EQ(list[bytes], 0xEE);  // nothing written past the list
  } else {
    EXPECT_EQ(count, -7);
    EXPECT_EQ(bytes, -7);
    EXPECT_EQ(list[0], 0xEE);
  }
  QM_ComFree();
}

// The inventory does not follow the rule of the other commands. Statuses 1 to 4 mean success and
// are returned unchanged, while 0 and 5 give -1 and are not negated. A good status still fails
// when the count byte is absent.
INSTANTIATE_TEST_SUITE_P(
    Serial, Gen2InventoryResults,
    ::testing::Values(
        ResultCase{"status_4_example_list", 0x01, 4, {0x02, 0x03, 0xA1, 0xA2, 0xA3, 0x02, 0xB1, 0xB2}, 4},
        ResultCase{"status_1_no_tags", 0x01, 1, {0x00}, 1},
        ResultCase{"status_0_is_failure", 0x01, 0, {0x01, 0x02, 0xA1, 0xA2}, -1},
        ResultCase{"status_5_is_failure_not_minus_5", 0x01, 5, {0x00}, -1},
        ResultCase{"status_2_without_count_byte", 0x01, 2, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// For a read, status 0 returns 1 and another status s returns -s, so 0x0B gives -11 and 0xFA gives
// -250. Status 1 gives -1, the same value as for no valid answer, so a caller cannot tell those
// two apart.
TEST(Gen2Results, ReadStatusesAndData) {
  const struct {
    uint8_t status;
    Bytes data;
    int32_t result;
  } cases[] = {
      {0x00, {0xDE, 0xAD, 0xBE, 0xEF}, 1},
      {0x00, {}, 1},  // an empty read is still an answer
      {0x0B, {}, -11},
      {0x01, {}, -1},
      {0xFA, {}, -250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    // A new seam for each case; the port is opened after it is made and closed before it goes out
    // of scope at the end of the loop body.
    fake::SerialSeam seam;
    seam.line->responder = fake::Reply(fake::Answer(0, 0x02, c.status, c.data));
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
    int32_t n = -7;
    unsigned char out[1024];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(QM_G2_Read(0, 12, g_epc12, 3, 0, 4, 0, &n, out), c.result);
    if (c.result == 1) {
      EXPECT_EQ(Bytes(out, out + n), c.data);
      // For the empty read n is 0, so this also checks that out[0] was not touched.
      EXPECT_EQ(out[n], 0xEE);
    } else {
      EXPECT_EQ(n, -7);
      EXPECT_EQ(out[0], 0xEE);
    }
    QM_ComFree();
  }
}

TEST(Gen2Results, TestCommandsNeedTheirValue) {
  {
    fake::SerialSeam seam;
    seam.line->responder = fake::Reply(fake::Answer(0, 0x0B, 0, {0x80}));
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
    int32_t v = -7;
    EXPECT_EQ(QM_G2_TestReadProtected(0, &v), 1);
    EXPECT_EQ(v, 128);  // zero-extended
    // The responder can be swapped while the port stays open; the next request gets the new
    // answer.
    seam.line->responder = fake::Reply(fake::Answer(0, 0x0B, 0, {}));
    v = -7;
    EXPECT_EQ(QM_G2_TestReadProtected(0, &v), -1);  // no value byte: no valid answer
    EXPECT_EQ(v, -7);
    seam.line->responder = fake::Reply(fake::Answer(0, 0x0B, 0x20, {1}));
    // A refusal status wins over the data byte that came with it, and the value is left alone.
    EXPECT_EQ(QM_G2_TestReadProtected(0, &v), -0x20);
    EXPECT_EQ(v, -7);
    QM_ComFree();
  }
  {
    fake::SerialSeam seam;
    seam.line->responder = fake::Reply(fake::Answer(0, 0x0D, 0, {0x01, 0x02, 0x03}));
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(QM_G2_TestEASAlert(0, out), 1);
    // The export reports no length, so the marker in the fourth byte is what shows that exactly
    // the three received bytes were copied.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 0xEE}));
    QM_ComFree();
  }
}

// A status from the reader is negated (0xF9 is 249, so -249), while a broken frame and silence
// both give -1. Status 1 gives -1 too.
TEST(Gen2Results, WriteFamilyPassesStatusOn) {
  fake::SerialSeam seam;
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x03, 0xF9, {}));
  EXPECT_EQ(QM_G2_Write(0, 12, g_epc12, 3, 0, 0, 2, kData5), -249);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x05, 1, {}));
  EXPECT_EQ(QM_G2_KillTag(0, 12, g_epc12, 1), -1);
  // The length byte and the size agree, so only the CRC can make the library drop this answer.
  seam.line->responder = fake::Reply(Bytes{0x05, 0x00, 0x03, 0x00, 0x12, 0x34});  // bad CRC
  EXPECT_EQ(QM_G2_Write(0, 12, g_epc12, 3, 0, 0, 2, kData5), -1);
  seam.line->responder = nullptr;  // silence
  EXPECT_EQ(QM_G2_SetEASAlert(0, 12, g_epc12, 0, 1), -1);
  QM_ComFree();
}

// ---- refusals before anything is sent ----------------------------------------

TEST(Gen2Refusals, RequestsPastTheHundredByteLimit) {
  fake::SerialSeam seam;
  // Answers whatever command is asked with success: byte 2 of a request, after length and address,
  // is the command. Since a sent request succeeds here, -1 below means it was refused before
  // sending.
  seam.line->responder = [](fake::Line& l, const Bytes& req) { l.Arrive(2, fake::Answer(0, req[2], 0, {})); };
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  unsigned char big[128] = {};
  // Write: EPC + data + 8 <= 100.
  EXPECT_EQ(QM_G2_Write(0, 12, big, 3, 0, 0, 80, big), 1);
  // 12 + 80 + 8 is exactly 100; length, address, command and two CRC bytes make the other 5.
  EXPECT_EQ(seam.line->written.back().size(), 105u);  // 100 data bytes in a frame
  // Taken after the one accepted write, so the refusals that follow can be checked together by
  // comparing with it.
  const size_t sent = seam.line->written.size();
  // One byte more than the limit: 12 + 81 + 8 = 101.
  EXPECT_EQ(QM_G2_Write(0, 12, big, 3, 0, 0, 81, big), -1);
  // A read adds 8 bytes to the EPC (word count, bank, start, count and password), so 93 gives 101.
  EXPECT_EQ(QM_G2_Read(0, 93, big, 3, 0, 2, 0, &g_n, g_out), -1);
  // Here only the word count and the password are added, so the EPC itself may be longer: 96 + 5 =
  // 101.
  EXPECT_EQ(QM_G2_WriteEPC(0, 96, big, 0), -1);
  // Word count, spare byte, password and block number add 7, so 94 gives 101.
  EXPECT_EQ(QM_G2_LockUser(0, 94, big, 0, 1), -1);
  // Lengths and pointers that cannot describe a buffer.
  EXPECT_EQ(QM_G2_KillTag(0, -2, big, 0), -1);
  EXPECT_EQ(QM_G2_Write(0, 12, big, 3, 0, 0, -1, big), -1);
  EXPECT_EQ(QM_G2_Write(0, 12, big, 3, 0, 0, 4, nullptr), -1);
  EXPECT_EQ(QM_G2_Read(0, 12, nullptr, 3, 0, 2, 0, &g_n, g_out), -1);
  EXPECT_EQ(seam.line->written.size(), sent);
  EXPECT_EQ(QM_G2_Read(0, 92, big, 3, 0, 2, 0, &g_n, g_out), 1);  // exactly 100
  QM_ComFree();
}

TEST(Gen2Refusals, EveryExportFailsWithNoConnection) {
  // Closes whatever an earlier test may have left open, so the result does not depend on test
  // order.
  QM_ComFree();
  unsigned char epc[12] = {};
  // These exports report a missing connection as -1, although the send routine below them reports
  // 0 bytes written.
  const std::function<int32_t()> calls[] = {
      [&] { return QM_G2_Inventory(0, 1, 0, 0, &g_count, &g_bytes, g_out); },
      [&] { return QM_G2_Read(0, 12, epc, 3, 0, 2, 0, &g_n, g_out); },
      [&] { return QM_G2_Write(0, 12, epc, 3, 0, 0, 2, epc); },
      [&] { return QM_G2_WriteEPC(0, 12, epc, 0); },
      [&] { return QM_G2_KillTag(0, 12, epc, 0); },
      [&] { return QM_G2_SetProtected(0, 12, epc, 2, 2, 0); },
      [&] { return QM_G2_Earse(0, 12, epc, 3, 0, 2, 0); },
      [&] { return QM_G2_SetReadProtectedWithEPC(0, 12, epc, 0); },
      [&] { return QM_G2_SetReadProtected(0, 0); },
      [&] { return QM_G2_SetUnlockReadProtected(0, 0); },
      [&] { return QM_G2_TestReadProtected(0, &g_value); },
      [&] { return QM_G2_SetEASAlert(0, 12, epc, 0, 1); },
      [&] { return QM_G2_TestEASAlert(0, g_out); },
      [&] { return QM_G2_LockUser(0, 12, epc, 0, 1); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), -1);
}

// ---- the emulator's tag model ---------------------------------------------------

sim::Gen2Tag TagWithPassword(uint32_t access) {
  sim::Gen2Tag t = sim::Gen2Tag::Make(kEpc12, {0xE2, 0x80, 0x11, 0x05}, Bytes(16, 0));
  // The tag stores passwords high byte first, so the value is split by hand instead of copying the
  // integer's memory.
  const Bytes pw{static_cast<uint8_t>(access >> 24), static_cast<uint8_t>(access >> 16),
                 static_cast<uint8_t>(access >> 8), static_cast<uint8_t>(access)};
  // The access password is words 2 and 3 of the reserved bank; the kill password is words 0 and 1.
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a tag.
  EXPECT_EQ(t.Write(true, sim::kBankReserved, 2, pw), sim::Gen2Result::kOk);
  return t;
}

TEST(Gen2TagModel, StoredCrcAndPc) {
  // The Gen2 CRC-16 check value.
  const char* check = "123456789";
  EXPECT_EQ(sim::Gen2Crc16(reinterpret_cast<const uint8_t*>(check), 9), 0xD64E);
  sim::Gen2Tag t = sim::Gen2Tag::Make(kEpc12, {}, {});
  // The top five bits of the PC give the EPC length in words: 6 << 11 is 0x3000.
  EXPECT_EQ(t.Pc(), 0x3000);
  EXPECT_EQ(t.Epc(), kEpc12);
  // CRC over PC + EPC, then the CRC itself, leaves the Gen2 residue 0x1D0F.
  Bytes all(t.epc_bank.begin() + 2, t.epc_bank.begin() + 16);
  // The EPC bank starts with the stored CRC (bytes 0 and 1), then the PC, then the EPC. The CRC
  // covers bytes 2 to 15, so its own two bytes are added at the end here.
  all.push_back(t.epc_bank[0]);
  all.push_back(t.epc_bank[1]);
  // Gen2Crc16 returns the inverted register; the residue is defined on the register itself, so the
  // inversion is undone.
  EXPECT_EQ(static_cast<uint16_t>(~sim::Gen2Crc16(all.data(), all.size())), 0x1D0F);
  // A new PC announcing 2 words shortens the EPC and the CRC follows.
  const uint16_t before = static_cast<uint16_t>(t.epc_bank[0] << 8 | t.epc_bank[1]);
  // Word 1 is the PC, and 0x1000 announces 2 words, so only the first 4 of the 12 EPC bytes still
  // count.
  ASSERT_EQ(t.Write(true, sim::kBankEpc, 1, {0x10, 0x00}), sim::Gen2Result::kOk);
  EXPECT_EQ(t.Epc(), Bytes(kEpc12.begin(), kEpc12.begin() + 4));
  EXPECT_NE(static_cast<uint16_t>(t.epc_bank[0] << 8 | t.epc_bank[1]), before);
  // Word 0 is the stored CRC. The tag computes it, so a write is refused even in the secured
  // state.
  EXPECT_EQ(t.Write(true, sim::kBankEpc, 0, {0, 0}), sim::Gen2Result::kLocked);
}

TEST(Gen2TagModel, PasswordsAndStates) {
  sim::Gen2Tag t = TagWithPassword(0x12345678);
  // Starts as true, so the check for false below shows that Access cleared it.
  bool secured = true;
  EXPECT_EQ(t.Access(0, &secured), sim::Gen2Result::kOk);
  EXPECT_FALSE(secured);  // open: unlocked banks only
  EXPECT_EQ(t.Access(0x12345679, &secured), sim::Gen2Result::kWrongPassword);
  EXPECT_EQ(t.Access(0x12345678, &secured), sim::Gen2Result::kOk);
  EXPECT_TRUE(secured);
  sim::Gen2Tag open = sim::Gen2Tag::Make(kEpc12, {}, {});
  EXPECT_EQ(open.Access(0, &secured), sim::Gen2Result::kOk);
  EXPECT_TRUE(secured);  // password 0 secures at once
  EXPECT_EQ(open.Access(1, &secured), sim::Gen2Result::kWrongPassword);
  // Operations that need the secured state refuse the open one.
  EXPECT_EQ(t.Lock(false, sim::kLockUser, 2), sim::Gen2Result::kWrongPassword);
  EXPECT_EQ(t.SetEas(false, true), sim::Gen2Result::kWrongPassword);
  EXPECT_EQ(t.SetReadProtect(false), sim::Gen2Result::kWrongPassword);
  // Kill: a kill password of 0 never kills.
  EXPECT_EQ(t.Kill(0), sim::Gen2Result::kWrongPassword);
  // Sets the kill password to 0x0000BEEF. The leading true is the secured state, which skips the
  // password exchange.
  ASSERT_EQ(t.Write(true, sim::kBankReserved, 0, {0, 0, 0xBE, 0xEF}), sim::Gen2Result::kOk);
  EXPECT_EQ(t.Kill(0xBEEE), sim::Gen2Result::kWrongPassword);
  // The wrong password just tried must leave the tag alive.
  EXPECT_FALSE(t.killed);
  EXPECT_EQ(t.Kill(0xBEEF), sim::Gen2Result::kOk);
  EXPECT_FALSE(t.Visible());
}

TEST(Gen2TagModel, LockActions) {
  // Lock action per target: bit 1 needs the password, bit 0 makes it permanent.
  sim::Gen2Tag t = TagWithPassword(0x1);
  const Bytes w{0xAB, 0xCD};
  // Action 2 sets only bit 1: writing needs the secured state, and the lock can still be changed.
  ASSERT_EQ(t.Lock(true, sim::kLockUser, 2), sim::Gen2Result::kOk);
  EXPECT_EQ(t.Write(false, sim::kBankUser, 0, w), sim::Gen2Result::kLocked);
  EXPECT_EQ(t.Write(true, sim::kBankUser, 0, w), sim::Gen2Result::kOk);
  // Action 3 sets both bits, so even a secured write is refused from now on.
  ASSERT_EQ(t.Lock(true, sim::kLockUser, 3), sim::Gen2Result::kOk);
  EXPECT_EQ(t.Write(true, sim::kBankUser, 0, w), sim::Gen2Result::kLocked);
  EXPECT_EQ(t.Lock(true, sim::kLockUser, 0), sim::Gen2Result::kLocked);  // frozen for good
  // Action 1 is permanent without the password bit: the bank stays writable in the open state and
  // can no longer be locked.
  ASSERT_EQ(t.Lock(true, sim::kLockEpc, 1), sim::Gen2Result::kOk);
  EXPECT_EQ(t.Lock(true, sim::kLockEpc, 2), sim::Gen2Result::kLocked);  // perma-unlocked
  EXPECT_EQ(t.Write(false, sim::kBankEpc, 2, w), sim::Gen2Result::kOk);
  // Password locks guard reading the reserved bank too.
  ASSERT_EQ(t.Lock(true, sim::kLockAccess, 2), sim::Gen2Result::kOk);
  Bytes out;
  EXPECT_EQ(t.Read(false, sim::kBankReserved, 2, 2, &out), sim::Gen2Result::kLocked);
  EXPECT_EQ(t.Read(false, sim::kBankReserved, 0, 2, &out), sim::Gen2Result::kOk);  // kill pw open
  // Starts and counts are in words here, so 2 words from word 2 are the four bytes of the access
  // password, 0x00000001.
  EXPECT_EQ(t.Read(true, sim::kBankReserved, 2, 2, &out), sim::Gen2Result::kOk);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1}));
  // TID comes permalocked from the factory.
  EXPECT_EQ(t.Write(true, sim::kBankTid, 0, w), sim::Gen2Result::kLocked);
  EXPECT_EQ(t.Lock(true, 5, 0), sim::Gen2Result::kBadParameter);
}

// The payload is the 20-bit form of the Gen2 Lock command: ten mask bits above ten action bits,
// two of each per target. The order from the top is kill, access, EPC, TID, user.
TEST(Gen2TagModel, LockPayloadUsesMaskAndAction) {
  sim::Gen2Tag t = TagWithPassword(0);
  // EPC memory, action 3: mask bits 15,14 and action bits 5,4.
  ASSERT_EQ(t.LockPayload(true, 0x00C030), sim::Gen2Result::kOk);
  EXPECT_EQ(t.lock[sim::kLockEpc], 3);
  EXPECT_EQ(t.lock[sim::kLockUser], 0);
  // Action bits without their mask change nothing.
  ASSERT_EQ(t.LockPayload(true, 0x000003), sim::Gen2Result::kOk);
  EXPECT_EQ(t.lock[sim::kLockUser], 0);
  // Mask bits 19 and 18 select the kill password, and of its action bits 9 and 8 only bit 9 is
  // set, which makes action 2.
  ASSERT_EQ(t.LockPayload(true, 0x0C0200), sim::Gen2Result::kOk);  // kill pw: lock, not perma
  EXPECT_EQ(t.lock[sim::kLockKill], 2);
  // The mask selects EPC memory with action 0, an attempt to unlock what action 3 made permanent.
  EXPECT_EQ(t.LockPayload(true, 0x00C000), sim::Gen2Result::kLocked);  // EPC is frozen
  EXPECT_EQ(t.LockPayload(false, 0x000C03), sim::Gen2Result::kWrongPassword);
}

TEST(Gen2TagModel, RangesAndRefusedWritesChangeNothing) {
  sim::Gen2Tag t = TagWithPassword(0);  // user: 8 words
  Bytes out;
  EXPECT_EQ(t.Read(true, sim::kBankUser, 7, 1, &out), sim::Gen2Result::kOk);
  // The bank has words 0 to 7, so two words from word 7 would run one past the end.
  EXPECT_EQ(t.Read(true, sim::kBankUser, 7, 2, &out), sim::Gen2Result::kPastEnd);
  EXPECT_EQ(t.Read(true, sim::kBankUser, 9, 1, &out), sim::Gen2Result::kPastEnd);
  // From word 2 to the end is 6 words, the 12 bytes checked next.
  EXPECT_EQ(t.Read(true, sim::kBankUser, 2, 0, &out), sim::Gen2Result::kOk);  // 0: to the end
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(t.Read(true, 4, 0, 1, &out), sim::Gen2Result::kBadParameter);
  EXPECT_EQ(t.Write(true, sim::kBankUser, 7, Bytes(4, 1)), sim::Gen2Result::kPastEnd);
  // A block is one word in this model: the last user word is 7 and block 8 is already past the
  // end.
  ASSERT_EQ(t.PermalockUserBlock(true, 3), sim::Gen2Result::kOk);
  EXPECT_EQ(t.PermalockUserBlock(true, 8), sim::Gen2Result::kPastEnd);
  // Words 2..4 cross the permalocked block 3: nothing of it is written.
  EXPECT_EQ(t.Write(true, sim::kBankUser, 2, Bytes(6, 0x55)), sim::Gen2Result::kLocked);
  // Word 2 comes before the locked word and was writable by itself. It is still zero, so the whole
  // range is checked before a byte is stored.
  EXPECT_EQ(t.user, Bytes(16, 0));
  EXPECT_EQ(t.Write(true, sim::kBankUser, 4, Bytes(2, 0x55)), sim::Gen2Result::kOk);
}

TEST(Gen2TagModel, LoadsTagFiles) {
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/qm900-gen2-tags-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Columns are EPC, TID and user memory in hex, and "-" leaves a bank empty. Settings follow as
  // name=value, with passwords read as hex without a prefix. Blank lines and text after # are
  // skipped.
  const std::string text =
      "# epc tid user\n"
      "111213141516 E2801105 00112233 access=1234ABCD kill=9 level=0x20\n"
      "\n"
      "AABB - CCDD  # no TID\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  sim::Gen2Field field;
  std::string error;
  ASSERT_TRUE(sim::LoadGen2File(field, path, &error)) << error;
  ASSERT_EQ(field.tags.size(), 2u);
  EXPECT_EQ(field.tags[0].Epc(), (Bytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));
  EXPECT_EQ(field.tags[0].tid, (Bytes{0xE2, 0x80, 0x11, 0x05}));
  EXPECT_EQ(field.tags[0].user, (Bytes{0x00, 0x11, 0x22, 0x33}));
  EXPECT_EQ(field.tags[0].AccessPassword(), 0x1234ABCDu);
  EXPECT_EQ(field.tags[0].KillPassword(), 9u);
  EXPECT_EQ(field.tags[0].level, 0x20);
  EXPECT_TRUE(field.tags[1].tid.empty());
  EXPECT_EQ(field.tags[1].user, (Bytes{0xCC, 0xDD}));

  // The second member is only a part of the expected message, so the rest of the wording is free
  // to change.
  const struct {
    const char* line;
    const char* error;
  } bad[] = {
      {"ABC\n", "line 1"},                    // odd digits
      {"AABBCC\n", "line 1"},                 // not whole words
      {"AABB\nAABB ZZ\n", "line 2"},          // bad TID
      {"AABB - - level=300\n", "bad level"},  // level out of range
      // 33 bits: refused on 32-bit ARM too, where unsigned long is 32 bits
      {"AABB access=100000000\n", "bad password"},
      {"AABB colour=red\n", "unknown setting"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.line);
    FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(b.line, f);
    // The close flushes the text to disk; the loader opens the file by its path and would
    // otherwise miss what is still buffered.
    ASSERT_EQ(std::fclose(f), 0);
    sim::Gen2Field empty;
    std::string e;
    EXPECT_FALSE(sim::LoadGen2File(empty, path, &e));
    EXPECT_NE(e.find(b.error), std::string::npos) << e;
    // This matters for the case with the bad second line: its first line is a valid tag, yet
    // nothing of the file is kept.
    EXPECT_TRUE(empty.tags.empty());
  }
  (void)std::remove(path);
}

// What is no tags file is refused with a reason, before it can grow the
// emulator: a directory, an endless line (/dev/zero), an endless list.
TEST(Gen2TagModel, RefusesWhatIsNoTagsFile) {
  // mkstemp serves only to find an unused name; the file is removed and the name is used again for
  // a directory.
  char made[] = "/tmp/qm900-gen2-dir-XXXXXX";
  const int fd = mkstemp(made);
  ASSERT_GE(fd, 0);
  close(fd);
  (void)std::remove(made);
  const std::string dir = made;
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string path = dir + "/tags.txt";
  // 5 + 4091 characters make exactly 4096, the longest line accepted. The case below adds one "C"
  // to go past it.
  const std::string longest = "AABB " + std::string(4096 - 5, ' ');  // at the bound: a tag
  std::string many;
  // The loop includes 100000, so it makes 100001 lines and the last one is the first too many.
  for (int i = 0; i <= 100000; ++i) many += "AABB\n";
  const struct {
    const char* what;
    std::string file;  // empty: the path is the directory itself
    const char* error;
  } cases[] = {
      {"a directory", "", "directory"},
      {"a line past the bound", "AABB\n" + longest + "C\n", "line 2: longer than 4096"},
      {"NUL bytes without end", std::string(1 << 20, '\0'), "line 1: longer than 4096"},
      {"more tags than --tags makes", many, "line 100001: more than 100000 tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before it is loaded.
    if (!c.file.empty()) std::ofstream(path, std::ios::binary) << c.file;
    sim::Gen2Field field;
    std::string error;
    EXPECT_FALSE(sim::LoadGen2File(field, c.file.empty() ? dir : path, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Also holds after 100000 good lines: a refused file adds no tags.
    EXPECT_TRUE(field.tags.empty());
  }
  std::ofstream(path, std::ios::binary) << longest << "\n";
  sim::Gen2Field field;
  std::string error;
  EXPECT_TRUE(sim::LoadGen2File(field, path, &error)) << error;
  EXPECT_EQ(field.tags.size(), 1u);
  std::filesystem::remove_all(dir);
}

// ---- the emulated reader's Gen2 commands, through the library -------------------

// The library talking to an in-process emulated reader on the fake line.
class Gen2Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closes the loop within the process: what the library writes is fed to the reader, and the
    // frames it returns are queued on the line as its answer.
    seam.line->responder = [this](fake::Line& l, const Bytes& b) {
      for (Bytes& f : reader.Feed(b.data(), b.size())) l.Arrive(2, std::move(f));
    };
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  }
  // The responder uses the reader through this fixture, so the port is closed here, while the
  // members still exist.
  void TearDown() override { QM_ComFree(); }

  // One inventory round: its result and the EPCs listed.
  int32_t Round(std::vector<Bytes>* epcs, int32_t flag = 1, int32_t cap = 0, int32_t level = 0) {
    int32_t count = 0, bytes = 0;
    unsigned char list[1024];
    const int32_t r = QM_G2_Inventory(0, flag, cap, level, &count, &bytes, list);
    // Cleared before the result is checked, so a failed round leaves an empty list and not the one
    // from the round before.
    epcs->clear();
    if (r < 0) return r;
    // Records lie back to back, a length byte and then the EPC, so a 12-byte EPC moves the
    // position on by 13.
    for (int32_t k = 0, at = 0; k < count; ++k) {
      epcs->emplace_back(list + at + 1, list + at + 1 + list[at]);
      at += 1 + list[at];
    }
    return r;
  }

  fake::SerialSeam seam;
  sim::World world;
  // The reader is built on world. Members are constructed in the order they are declared, so world
  // has to stay above it.
  sim::SerialReader reader{world};
};

TEST_F(Gen2Reader, FullAnswersResumeInTheNextRound) {
  sim::PopulateGen2(world.gen2, 30, 7);
  std::vector<Bytes> round;
  std::set<Bytes> all;
  // 19 records of 13 bytes fill the 248 bytes an answer holds for records.
  ASSERT_EQ(Round(&round), 3);
  // 19 × 13 is 247 bytes and a 20th record would need 260. Result 3 tells the caller that the
  // answer was full and tags are left.
  EXPECT_EQ(round.size(), 19u);
  all.insert(round.begin(), round.end());
  ASSERT_EQ(Round(&round), 3);
  all.insert(round.begin(), round.end());
  // The set drops repeats, so this asks only that two rounds together reach all 30 tags, whatever
  // else the second round lists beyond the 11 left.
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(round[0], world.gen2.tags[19].Epc());  // went on where the first stopped
}

TEST_F(Gen2Reader, CapLevelAndEmptyField) {
  std::vector<Bytes> round;
  EXPECT_EQ(Round(&round), 1);  // no tags: complete, count 0
  EXPECT_TRUE(round.empty());
  sim::PopulateGen2(world.gen2, 5, 1);
  const uint8_t levels[5] = {0x10, 0x90, 0x50, 0xA0, 0x20};
  for (int i = 0; i < 5; ++i) world.gen2.tags[static_cast<size_t>(i)].level = levels[i];
  // Flag 0 sends the cap and the level. Result 2 says that the cap of two tags ended the round.
  ASSERT_EQ(Round(&round, 0, 2, 0), 2);
  EXPECT_EQ(round, (std::vector<Bytes>{world.gen2.tags[0].Epc(), world.gen2.tags[1].Epc()}));
  // A cap of 0 means no cap, and the level is an inclusive minimum: 0x90, 0x50 and 0xA0 pass, 0x10
  // and 0x20 do not.
  ASSERT_EQ(Round(&round, 0, 0, 0x50), 1);
  EXPECT_EQ(round, (std::vector<Bytes>{world.gen2.tags[1].Epc(), world.gen2.tags[2].Epc(),
                                       world.gen2.tags[3].Epc()}));
  // Read-protected and killed tags do not answer an inventory, which leaves 3 of the 5.
  world.gen2.tags[1].read_protected = true;
  world.gen2.tags[2].killed = true;
  ASSERT_EQ(Round(&round), 1);
  EXPECT_EQ(round.size(), 3u);
}

TEST_F(Gen2Reader, At9600BaudAnswersFitTheHostsWait) {
  // At 9600 baud a full answer would outlast the host's 200 ms; the reader
  // puts in only what goes out in 150 ms (144 bytes: 10 records).
  sim::PopulateGen2(world.gen2, 30, 7);
  // Only the emulated reader changes its rate; the host keeps the port as SetUp opened it.
  reader.baud_index = 0;
  std::vector<Bytes> round;
  ASSERT_EQ(Round(&round), 3);
  // Ten records are 130 bytes, and the count and six frame bytes bring that to 137. An eleventh
  // would make 150, over the 144 allowed.
  EXPECT_EQ(round.size(), 10u);
}

TEST_F(Gen2Reader, StatusBytesOfRefusals) {
  sim::PopulateGen2(world.gen2, 2, 3);
  sim::Gen2Tag& t = world.gen2.tags[0];
  Bytes epc = t.Epc();
  unsigned char pw[4] = {0, 0, 0, 0x42};
  int32_t n = 0;
  unsigned char out[1024];
  // Byte 4 of bank 0 is word 2, where the access password starts. The tag's password is still 0 at
  // this point, so the password argument 0 is enough.
  ASSERT_EQ(QM_G2_Write(0, 12, epc.data(), 0, 4, 0, 4, pw), 1);  // access password 0x42
  // 0x41 is one off the password just set, and the reader's status 0xFA comes back negated.
  EXPECT_EQ(QM_G2_Read(0, 12, epc.data(), 3, 0, 4, 0x41, &n, out), -0xFA);
  EXPECT_EQ(QM_G2_SetProtected(0, 12, epc.data(), 4, 2, 0x42), 1);
  // Password 0 is accepted but leaves the tag in the open state, so the answer is "locked" (0xF9)
  // and not "wrong password".
  EXPECT_EQ(QM_G2_Write(0, 12, epc.data(), 3, 0, 0, 2, pw), -0xF9);
  // Byte 62 is word 31, so a count of 4 bytes asks for words 31 and 32, which runs past the end of
  // user memory.
  EXPECT_EQ(QM_G2_Read(0, 12, epc.data(), 3, 62, 4, 0, &n, out), -0xF8);
  // An all-zero EPC matches neither tag in the field, which has its own status, 0xFB.
  unsigned char other[12] = {};
  EXPECT_EQ(QM_G2_Read(0, 12, other, 3, 0, 4, 0, &n, out), -0xFB);
  EXPECT_EQ(QM_G2_Read(0, 12, epc.data(), 7, 0, 4, 0, &n, out), -0xFD);  // no bank 7
  // An odd EPC byte is ignored; the words name the tag.
  Bytes odd = epc;
  odd.push_back(0x99);
  // 13 bytes are announced as 6 words, so the reader matches the first 12 and still finds the tag.
  EXPECT_EQ(QM_G2_Read(0, 13, odd.data(), 3, 2, 2, 0x42, &n, out), 1);
  EXPECT_EQ(n, 2);
}

TEST_F(Gen2Reader, EpcWriteGoesToTheFirstTag) {
  sim::PopulateGen2(world.gen2, 2, 3);
  unsigned char fresh[4] = {0xCA, 0xFE, 0xF0, 0x0D};
  // The call names no target; the EPC passed is the new one, and the first tag in the field takes
  // it.
  ASSERT_EQ(QM_G2_WriteEPC(0, 4, fresh, 0), 1);
  EXPECT_EQ(world.gen2.tags[0].Epc(), Bytes(fresh, fresh + 4));
  // The PC follows the new length: 4 bytes are 2 words, and 2 << 11 is 0x1000.
  EXPECT_EQ(world.gen2.tags[0].Pc(), 0x1000);
  int32_t value = -1;
  ASSERT_EQ(QM_G2_SetReadProtected(0, 0), 1);
  EXPECT_EQ(QM_G2_TestReadProtected(0, &value), 1);
  EXPECT_EQ(value, 1);
  // The tag's access password is 0, so 5 is wrong and the protection stays on for the next call to
  // remove.
  EXPECT_EQ(QM_G2_SetUnlockReadProtected(0, 5), -0xFA);
  EXPECT_EQ(QM_G2_SetUnlockReadProtected(0, 0), 1);
  EXPECT_EQ(QM_G2_SetUnlockReadProtected(0, 0), -0xFB);  // nothing protected any more
}

}  // namespace
