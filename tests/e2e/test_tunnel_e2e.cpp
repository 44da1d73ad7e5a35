// The built library against qm900-sim's HID reader and its RF module, over
// the virtual HID socket: Gen2 tag operations through the tunnel, the power
// query, and the reader's threshold hiding weak tags.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Three tags: an open one, one with both passwords set, and a weak one.
const Bytes kOpen = {0xE2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kGuarded = {0xE2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
const Bytes kWeak = {0xE2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
constexpr int32_t kAccess = 0x12345678;
constexpr int32_t kKill = static_cast<int32_t>(0x87654321u);

// The open tag has 64 bytes of user memory, the others two words.
const std::string kTagsFile = "E20000000000000000000001 E2801105 " + std::string(128, '0') +
                              " level=0x90\n"
                              "E20000000000000000000002 - 00000000 access=12345678 kill=87654321 level=0x70\n"
                              "E20000000000000000000003 - 00000000 level=0x30\n";

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    const std::string file = home + "/tags.txt";
    std::ofstream(file) << kTagsFile;
    ASSERT_TRUE(sim.Start({"--hid", "--tags-file", file})) << sim.output;
    ASSERT_EQ(QM_USBHIDInitial(), 1);
  }
  void TearDown() override { QM_USBHIDFree(); }

  // One poll: the EPC seen (empty when the poll failed) and its result.
  Bytes Poll(int32_t* result = nullptr) {
    int32_t count = 0, bytes = 0;
    unsigned char records[1024] = {};
    const int32_t r = QM_G2_Inventory(0, 1, 0, 0, &count, &bytes, records);
    if (result != nullptr) *result = r;
    if (r <= 0) return {};
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bytes, records[0]);
    EXPECT_EQ(r, bytes + 5);
    return Bytes(records + 1, records + 1 + records[0]);
  }
  // What `polls` polls see: EPC -> sightings, and the number refused (-5).
  std::map<Bytes, int> Sightings(int polls, int* below = nullptr) {
    std::map<Bytes, int> seen;
    int refused = 0;
    for (int i = 0; i < polls; ++i) {
      int32_t r = 0;
      const Bytes epc = Poll(&r);
      if (r == -5) ++refused;
      if (!epc.empty()) ++seen[epc];
    }
    if (below != nullptr) *below = refused;
    return seen;
  }
  int32_t ReadUser(Bytes epc, int32_t start, int32_t count, int32_t password, Bytes* out) {
    int32_t n = 0;
    unsigned char data[1024];
    const int32_t r =
        QM_G2_Read(0, static_cast<int32_t>(epc.size()), epc.data(), 3, start, count, password, &n, data);
    if (r > 0) out->assign(data, data + n);
    return r;
  }

  std::string home;
  e2e::SimProcess sim;
};

TEST_F(TunnelE2E, PollsWalkTheFieldOneTagAtATime) {
  const std::map<Bytes, int> seen = Sightings(6);
  ASSERT_EQ(seen.size(), 3u);
  for (const Bytes& epc : {kOpen, kGuarded, kWeak}) EXPECT_EQ(seen.at(epc), 2);
}

TEST_F(TunnelE2E, WriteThenReadBack) {
  Bytes epc = kOpen;
  const unsigned char data[6] = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x42};
  EXPECT_EQ(QM_G2_Write(0, 12, epc.data(), 3, 4, 0, 6, data), 1);
  Bytes back;
  // An answer of 7 + 1 + 2 + 12 + 64 bytes reaches the library as two HID frames.
  ASSERT_EQ(ReadUser(kOpen, 0, 64, 0, &back), 79);
  ASSERT_EQ(back.size(), 64u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 10),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x42}));

  EXPECT_EQ(QM_G2_Earse(0, 12, epc.data(), 3, 4, 4, 0), 1);
  ASSERT_GT(ReadUser(kOpen, 4, 6, 0, &back), 0);
  EXPECT_EQ(back, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x42}));
}

TEST_F(TunnelE2E, WrongPasswordIsRefused) {
  Bytes back;
  EXPECT_EQ(ReadUser(kGuarded, 0, 4, 0x11111111, &back), -0x0A);
  EXPECT_EQ(ReadUser(kGuarded, 0, 4, kAccess, &back), 19);
  Bytes epc = kGuarded;
  const unsigned char data[2] = {0x01, 0x02};
  EXPECT_EQ(QM_G2_Write(0, 12, epc.data(), 3, 0, 0x11111111, 2, data), -0x0A);
  EXPECT_EQ(QM_G2_KillTag(0, 12, epc.data(), 0x11111111), -0x0A);
  EXPECT_EQ(Sightings(3).count(kGuarded), 1u);  // still alive
}

TEST_F(TunnelE2E, LockThenWriteIsRefused) {
  Bytes epc = kOpen;
  const unsigned char data[2] = {0x01, 0x02};
  // Permalock user memory: no write gets through any more.
  EXPECT_EQ(QM_G2_SetProtected(0, 12, epc.data(), 4, 3, 0), 1);
  EXPECT_EQ(QM_G2_Write(0, 12, epc.data(), 3, 0, 0, 2, data), -0x0B);
  // The module's lock carries no password: a tag with an access password
  // is not opened by it.
  Bytes guarded = kGuarded;
  EXPECT_EQ(QM_G2_SetProtected(0, 12, guarded.data(), 4, 2, kAccess), -0x0A);
  // A permalocked user block.
  EXPECT_EQ(QM_G2_LockUser(0, 12, guarded.data(), kAccess, 1), 1);
  EXPECT_EQ(QM_G2_Write(0, 12, guarded.data(), 3, 2, kAccess, 2, data), -0x0B);
  EXPECT_EQ(QM_G2_Write(0, 12, guarded.data(), 3, 0, kAccess, 2, data), 1);
}

TEST_F(TunnelE2E, KilledTagIsGone) {
  Bytes epc = kGuarded;
  EXPECT_EQ(QM_G2_KillTag(0, 12, epc.data(), kKill), 1);
  const std::map<Bytes, int> seen = Sightings(4);
  EXPECT_EQ(seen.count(kGuarded), 0u);
  EXPECT_EQ(seen.size(), 2u);
  Bytes back;
  EXPECT_EQ(ReadUser(kGuarded, 0, 2, kAccess, &back), -0x09);
}

TEST_F(TunnelE2E, EpcWriteChangesThePolledEpc) {
  // The next poll answers the first tag; that is the one rewritten.
  Bytes fresh = {0xAB, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(QM_G2_WriteEPC(0, 8, fresh.data(), 0), 1);
  const std::map<Bytes, int> seen = Sightings(3);
  EXPECT_EQ(seen.count(fresh), 1u);
  EXPECT_EQ(seen.count(kOpen), 0u);
  EXPECT_EQ(seen.size(), 3u);
  // Its PC now counts four words: the whole EPC bank reads back so.
  int32_t n = 0;
  unsigned char data[1024];
  ASSERT_EQ(QM_G2_Read(0, 8, fresh.data(), 1, 2, 10, 0, &n, data), 21);
  EXPECT_EQ(Bytes(data, data + n), (Bytes{0x20, 0x00, 0xAB, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST_F(TunnelE2E, PowerQueryThroughTheModule) {
  EXPECT_EQ(QM_GetPower(0), 1800);
  EXPECT_EQ(QM_SetPower(0, 2000), 1);
  EXPECT_EQ(QM_GetPower(0), 2000);
}

TEST_F(TunnelE2E, ReaderThresholdHidesWeakTags) {
  ASSERT_EQ(QM_SetInventoryThreshold(0, 0x70), 1);
  int below = 0;
  std::map<Bytes, int> seen = Sightings(6, &below);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.count(kWeak), 0u);
  EXPECT_EQ(below, 2);
  // Another connection learns the threshold from the reader when it opens.
  QM_USBHIDFree();
  ASSERT_EQ(QM_USBHIDInitial(), 1);
  seen = Sightings(6, &below);
  EXPECT_EQ(seen.count(kWeak), 0u);
  EXPECT_EQ(seen[kGuarded], 2);  // 0x70 passes, 0x30 does not
  EXPECT_EQ(below, 2);
  ASSERT_EQ(QM_SetInventoryThreshold(0, 0x91), 1);
  seen = Sightings(3, &below);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(below, 3);
}

// The CLI reads through a handle, whose tags carry the level byte.
TEST_F(TunnelE2E, CliShowsTheTagsWithTheirLevel) {
  const std::string cli = std::string("HOME=") + home + " " + QM900_CLI_PATH + " --hid ";
  QM_USBHIDFree();  // one connection at a time, as a user would run it
  std::string out;
  ASSERT_EQ(e2e::RunCommand(cli + "inventory --rounds 3", &out), 0) << out;
  EXPECT_NE(out.find("E20000000000000000000001  level 0x90\n"), std::string::npos) << out;
  EXPECT_NE(out.find("E20000000000000000000003  level 0x30\n"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "write E20000000000000000000001 user 0 BEEF", &out), 0) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "read E20000000000000000000001 user 0 4", &out), 0) << out;
  EXPECT_NE(out.find("BEEF0000"), std::string::npos) << out;
}

}  // namespace
