// ISO 18000-6B tags end to end: libQM900 and the qm900 tool against a
// qm900-sim serial reader in another process.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qm900.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Iso6BEndToEnd : public ::testing::Test {
 protected:
  void StartWith(int tags) {
    ASSERT_FALSE(e2e::UseTempHome().empty());
    ASSERT_TRUE(sim_.Start({"--com", "1", "--tags-6b", std::to_string(tags), "--seed", "9"})) << sim_.output;
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  }
  void TearDown() override {
    QM_ComFree();
    sim_.Stop();
  }

  // The UIDs of one multiple inventory.
  std::vector<Bytes> Inventory() {
    int32_t count = -1;
    unsigned char uids[1024];
    const int32_t r = QM_6B_MultiInventory(255, &count, uids);
    EXPECT_EQ(r, 1);
    std::vector<Bytes> out;
    for (int32_t i = 0; r == 1 && i < count; ++i) out.emplace_back(uids + 8 * i, uids + 8 * i + 8);
    return out;
  }

  e2e::SimProcess sim_;
};

TEST_F(Iso6BEndToEnd, InventoryFindsThePopulation) {
  StartWith(5);
  const auto uids = Inventory();
  ASSERT_EQ(uids.size(), 5u);
  EXPECT_EQ(std::set<Bytes>(uids.begin(), uids.end()).size(), 5u);
  // A UID from the inventory names its tag: memory bytes 0-7 hold it.
  for (const Bytes& uid : uids) {
    unsigned char mem[256];
    ASSERT_EQ(QM_6B_Read(255, uid.data(), 0, 8, mem), 1);
    EXPECT_EQ(Bytes(mem, mem + 8), uid);
  }
  unsigned char single[8];
  ASSERT_EQ(QM_6B_SingleInventory(255, single), 1);
  EXPECT_EQ(std::set<Bytes>(uids.begin(), uids.end()).count(Bytes(single, single + 8)), 1u);
}

TEST_F(Iso6BEndToEnd, WriteThenReadBack) {
  StartWith(2);
  const auto uids = Inventory();
  ASSERT_EQ(uids.size(), 2u);
  const Bytes data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  ASSERT_EQ(QM_6B_Write(255, uids[0].data(), 8, static_cast<int32_t>(data.size()), data.data()), 1);
  unsigned char mem[256];
  ASSERT_EQ(QM_6B_Read(255, uids[0].data(), 8, 10, mem), 1);
  EXPECT_EQ(Bytes(mem, mem + 10), data);
  // The other tag is untouched.
  ASSERT_EQ(QM_6B_Read(255, uids[1].data(), 8, 10, mem), 1);
  EXPECT_EQ(Bytes(mem, mem + 10), Bytes(10, 0));
}

TEST_F(Iso6BEndToEnd, LockRefusesLaterWrites) {
  StartWith(1);
  const auto uids = Inventory();
  ASSERT_EQ(uids.size(), 1u);
  const unsigned char* uid = uids[0].data();
  int32_t state = -1;
  ASSERT_EQ(QM_6B_TestLock(255, uid, 40, &state), 1);
  EXPECT_EQ(state, 0);
  ASSERT_EQ(QM_6B_TestLock(255, uid, 3, &state), 1);
  EXPECT_EQ(state, 1) << "the UID bytes come locked";

  const unsigned char first[1] = {0xA5};
  ASSERT_EQ(QM_6B_Write(255, uid, 40, 1, first), 1);
  ASSERT_EQ(QM_6B_Lock(255, uid, 40), 1);
  ASSERT_EQ(QM_6B_TestLock(255, uid, 40, &state), 1);
  EXPECT_EQ(state, 1);

  const unsigned char second[1] = {0x5A};
  EXPECT_EQ(QM_6B_Write(255, uid, 40, 1, second), -0xFC);  // the sim's "byte locked"
  unsigned char mem[1];
  ASSERT_EQ(QM_6B_Read(255, uid, 40, 1, mem), 1);
  EXPECT_EQ(mem[0], 0xA5);
}

TEST_F(Iso6BEndToEnd, CommandLineTool) {
  StartWith(3);
  QM_ComFree();  // the tool opens the port itself
  const std::string cli = std::string(QM900_CLI_PATH) + " --com 1 6b ";
  std::string out;
  ASSERT_EQ(e2e::RunCommand(cli + "inventory --json", &out), 0) << out;
  EXPECT_EQ(out.rfind("{\"count\":3,\"uids\":[\"E004", 0), 0u) << out;

  out.clear();
  ASSERT_EQ(e2e::RunCommand(cli + "inventory", &out), 0) << out;
  const std::string uid = out.substr(0, 16);
  ASSERT_EQ(out.size(), 3 * 17u) << out;

  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "write " + uid + " 100 cafe", &out), 0) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "read " + uid + " 99 4", &out), 0) << out;
  EXPECT_EQ(out, "00CAFE00\n");
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "lock " + uid + " 100", &out), 0) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "test-lock " + uid + " 100", &out), 0) << out;
  EXPECT_EQ(out, "byte 100: locked (1)\n");
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "write " + uid + " 100 00", &out), 1) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "read " + uid + " 300 1", &out), 2) << out;
}

}  // namespace
