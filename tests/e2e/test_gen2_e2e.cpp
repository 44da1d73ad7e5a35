// Gen2 tag commands of the built library against qm900-sim's serial reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kAddress = 255;
constexpr int32_t kAccess = 0x1234ABCD;
constexpr int32_t kKill = 0x0000BEEF;
// Status bytes the emulated reader documents in its --help.
constexpr int32_t kNoTag = -0xFB;
constexpr int32_t kWrongPassword = -0xFA;
constexpr int32_t kLocked = -0xF9;

// Three tags: the first guarded by access and kill passwords.
const char kTagFile[] =
    "# EPC                     TID        user\n"
    "300833B2DDD9014000000001  E2801105   00000000000000000000000000000000 access=1234ABCD kill=BEEF\n"
    "300833B2DDD9014000000002  E2801105   00000000000000000000000000000000\n"
    "300833B2DDD9014000000003\n";

Bytes Epc(int n) {
  return {0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, static_cast<unsigned char>(n)};
}

// One inventory round: the result and the EPCs listed.
int32_t Inventory(std::vector<Bytes>* epcs) {
  int32_t count = 0, bytes = 0;
  unsigned char list[1024];
  const int32_t r = QM_G2_Inventory(kAddress, 1, 0, 0, &count, &bytes, list);
  epcs->clear();
  if (r < 0) return r;
  for (int32_t k = 0, at = 0; k < count && at < bytes; ++k) {
    epcs->emplace_back(list + at + 1, list + at + 1 + list[at]);
    at += 1 + list[at];
  }
  return r;
}

bool Listed(const Bytes& epc) {
  std::vector<Bytes> epcs;
  if (Inventory(&epcs) < 1) return false;
  for (const Bytes& e : epcs) {
    if (e == epc) return true;
  }
  return false;
}

int32_t ReadUser(Bytes epc, int32_t password, Bytes* out) {
  int32_t n = 0;
  unsigned char data[1024];
  const int32_t r = QM_G2_Read(kAddress, 12, epc.data(), 3, 0, 4, password, &n, data);
  if (r == 1) out->assign(data, data + n);
  return r;
}

int32_t WriteUser(Bytes epc, int32_t password, Bytes data) {
  return QM_G2_Write(kAddress, 12, epc.data(), 3, 0, password, static_cast<int32_t>(data.size()),
                     data.data());
}

class Gen2E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    const std::string file = home + "/tags.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kTagFile, f);
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_TRUE(sim.Start({"--com", "3", "--tags-file", file})) << sim.output;
    ASSERT_EQ(QM_ComInitial(3, 19200), 1);
  }
  void TearDown() override { QM_ComFree(); }

  std::string home;
  e2e::SimProcess sim;
};

TEST_F(Gen2E2E, InventoryFindsTheFileTags) {
  std::vector<Bytes> epcs;
  ASSERT_EQ(Inventory(&epcs), 1);  // all fit in one answer
  EXPECT_EQ(epcs, (std::vector<Bytes>{Epc(1), Epc(2), Epc(3)}));
}

TEST_F(Gen2E2E, WriteThenReadBack) {
  const Bytes data{0xCA, 0xFE, 0xBA, 0xBE};
  ASSERT_EQ(WriteUser(Epc(2), 0, data), 1);
  Bytes back;
  ASSERT_EQ(ReadUser(Epc(2), 0, &back), 1);
  EXPECT_EQ(back, data);
  Bytes other;
  ASSERT_EQ(ReadUser(Epc(3), 0, &other), -0xF8);  // that tag has no user memory
}

TEST_F(Gen2E2E, WrongPasswordIsRefusedAndMemoryUnchanged) {
  EXPECT_EQ(WriteUser(Epc(1), 0x11111111, {1, 2, 3, 4}), kWrongPassword);
  Bytes back;
  ASSERT_EQ(ReadUser(Epc(1), kAccess, &back), 1);
  EXPECT_EQ(back, (Bytes{0, 0, 0, 0}));
  // The access password itself reads back only to its owner once locked.
  unsigned char epc[12];
  const Bytes e = Epc(1);
  std::copy(e.begin(), e.end(), epc);
  ASSERT_EQ(QM_G2_SetProtected(kAddress, 12, epc, 1, 2, kAccess), 1);
  int32_t n = 0;
  unsigned char pw[1024];
  EXPECT_EQ(QM_G2_Read(kAddress, 12, epc, 0, 4, 4, 0, &n, pw), kLocked);
  ASSERT_EQ(QM_G2_Read(kAddress, 12, epc, 0, 4, 4, kAccess, &n, pw), 1);
  EXPECT_EQ(Bytes(pw, pw + n), (Bytes{0x12, 0x34, 0xAB, 0xCD}));
}

TEST_F(Gen2E2E, LockThenWriteIsRefused) {
  Bytes epc = Epc(1);
  ASSERT_EQ(WriteUser(epc, 0, {9, 9}), 1);  // unlocked: the open state may write
  ASSERT_EQ(QM_G2_SetProtected(kAddress, 12, epc.data(), 4, 2, 0), kWrongPassword);
  ASSERT_EQ(QM_G2_SetProtected(kAddress, 12, epc.data(), 4, 2, kAccess), 1);
  EXPECT_EQ(WriteUser(epc, 0, {7, 7}), kLocked);
  EXPECT_EQ(WriteUser(epc, kAccess, {7, 7}), 1);
  ASSERT_EQ(QM_G2_LockUser(kAddress, 12, epc.data(), kAccess, 0), 1);  // block 0 for good
  EXPECT_EQ(WriteUser(epc, kAccess, {5, 5}), kLocked);
  Bytes back;
  ASSERT_EQ(ReadUser(epc, kAccess, &back), 1);
  EXPECT_EQ(back, (Bytes{7, 7, 0, 0}));
}

TEST_F(Gen2E2E, KillRemovesTheTag) {
  Bytes epc = Epc(1);
  EXPECT_EQ(QM_G2_KillTag(kAddress, 12, epc.data(), kKill + 1), kWrongPassword);
  ASSERT_TRUE(Listed(epc));
  Bytes two = Epc(2);
  EXPECT_EQ(QM_G2_KillTag(kAddress, 12, two.data(), 0), kWrongPassword);  // kill password 0
  ASSERT_EQ(QM_G2_KillTag(kAddress, 12, epc.data(), kKill), 1);
  std::vector<Bytes> epcs;
  ASSERT_EQ(Inventory(&epcs), 1);
  EXPECT_EQ(epcs, (std::vector<Bytes>{Epc(2), Epc(3)}));
  Bytes back;
  EXPECT_EQ(ReadUser(epc, kAccess, &back), kNoTag);
}

TEST_F(Gen2E2E, EpcWriteChangesWhatTheInventoryReports) {
  Bytes fresh{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11};
  EXPECT_EQ(QM_G2_WriteEPC(kAddress, 8, fresh.data(), 0x5), kWrongPassword);
  ASSERT_EQ(QM_G2_WriteEPC(kAddress, 8, fresh.data(), kAccess), 1);  // the first tag answers
  std::vector<Bytes> epcs;
  ASSERT_EQ(Inventory(&epcs), 1);
  EXPECT_EQ(epcs, (std::vector<Bytes>{fresh, Epc(2), Epc(3)}));
  // The new EPC names the tag from now on; PC and StoredCRC follow it.
  int32_t n = 0;
  unsigned char bank[1024];
  ASSERT_EQ(QM_G2_Read(kAddress, 8, fresh.data(), 1, 2, 10, 0, &n, bank), 1);
  EXPECT_EQ(Bytes(bank, bank + n), (Bytes{0x20, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}));
}

TEST_F(Gen2E2E, ReadProtectionHidesTheTagUntilUnlocked) {
  Bytes epc = Epc(1);
  EXPECT_EQ(QM_G2_SetReadProtectedWithEPC(kAddress, 12, epc.data(), 0), kWrongPassword);
  ASSERT_EQ(QM_G2_SetReadProtectedWithEPC(kAddress, 12, epc.data(), kAccess), 1);
  EXPECT_FALSE(Listed(epc));
  Bytes back;
  EXPECT_EQ(ReadUser(epc, kAccess, &back), kNoTag);
  int32_t value = -1;
  ASSERT_EQ(QM_G2_TestReadProtected(kAddress, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QM_G2_SetUnlockReadProtected(kAddress, 0x77), kWrongPassword);
  EXPECT_FALSE(Listed(epc));
  ASSERT_EQ(QM_G2_SetUnlockReadProtected(kAddress, kAccess), 1);
  EXPECT_TRUE(Listed(epc));
  ASSERT_EQ(QM_G2_TestReadProtected(kAddress, &value), 1);
  EXPECT_EQ(value, 0);
}

TEST_F(Gen2E2E, EasAlarm) {
  unsigned char alarm[1024] = {0xEE};
  ASSERT_EQ(QM_G2_TestEASAlert(kAddress, alarm), 1);
  EXPECT_EQ(alarm[0], 0);
  Bytes epc = Epc(2);
  ASSERT_EQ(QM_G2_SetEASAlert(kAddress, 12, epc.data(), 0, 1), 1);
  ASSERT_EQ(QM_G2_TestEASAlert(kAddress, alarm), 1);
  EXPECT_EQ(alarm[0], 1);
}

TEST_F(Gen2E2E, CommandLine) {
  QM_ComFree();  // the CLI opens the port itself
  const std::string q = std::string(QM900_CLI_PATH) + " --com 3 ";
  std::string out;
  ASSERT_EQ(e2e::RunCommand(q + "inventory", &out), 0) << out;
  EXPECT_EQ(out, "300833B2DDD9014000000001\n300833B2DDD9014000000002\n300833B2DDD9014000000003\n");
  out.clear();
  ASSERT_EQ(e2e::RunCommand(q + "write 300833B2DDD9014000000002 user 2 BEEF", &out), 0) << out;
  out.clear();
  ASSERT_EQ(e2e::RunCommand(q + "read 300833B2DDD9014000000002 user 0 6", &out), 0) << out;
  EXPECT_EQ(out, "0000BEEF0000\n");
  out.clear();
  EXPECT_EQ(e2e::RunCommand(q + "write 300833B2DDD9014000000001 user 0 0101 --password 1", &out), 1);
  EXPECT_NE(out.find("0xFA"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(q + "read 300833B2DDD9014000000001 user 1 2", &out), 2);  // odd start
  out.clear();
  ASSERT_EQ(e2e::RunCommand(q + "inventory --json --rounds 2", &out), 0) << out;
  // The serial reader has no level byte: null, not left out.
  EXPECT_NE(out.find("{\"round\":2,\"epc\":\"300833B2DDD9014000000003\",\"level\":null,\"time\":\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Z\",\"reader\":\"com:3?baud=19200\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"rounds\":2,\"failed\":0"), std::string::npos) << out;
  EXPECT_NE(out.find("\"unique\":3,\"sightings\":6}"), std::string::npos) << out;
}

// With --pace the reader sends no answer sooner than its bytes take on the
// wire; at 9600 baud each of these answers is 137 bytes (143 ms).
TEST(Gen2Pace, AnswersTakeTheirWireTime) {
  ASSERT_FALSE(e2e::UseTempHome().empty());
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "4", "--tags", "100", "--pace"})) << sim.output;
  ASSERT_EQ(QM_ComInitial(4, 9600), 1);
  ASSERT_EQ(QM_ChangeBaud(kAddress, 9600), 1);
  double wire_ms = 0;
  std::set<Bytes> seen;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    std::vector<Bytes> epcs;
    const int32_t r = Inventory(&epcs);
    ASSERT_EQ(r, 3);   // the answer was full: more tags than fit
    size_t frame = 7;  // length, address, command, status, count, CRC
    for (const Bytes& e : epcs) frame += 1 + e.size();
    wire_ms += static_cast<double>(frame) * 10.0 * 1000.0 / 9600.0;
    seen.insert(epcs.begin(), epcs.end());
  }
  const double took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, wire_ms);
  EXPECT_GT(wire_ms, 5 * 140.0);
  EXPECT_EQ(seen.size(), 50u);  // 10 a round, each round where the last stopped
  QM_ComFree();
  sim.Stop();
}

}  // namespace
