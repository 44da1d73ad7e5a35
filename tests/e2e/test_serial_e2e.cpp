// The built library against qm900-sim's serial reader, across processes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qm900.h"
#include "sim_process.h"

namespace {

class SerialE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
    ASSERT_TRUE(sim.Start({"--com", "2", "--address", "3", "--version", "2.10", "--power", "17"}))
        << sim.output;
  }
  void TearDown() override { QM_ComFree(); }

  std::string home;
  e2e::SimProcess sim;
};

TEST_F(SerialE2E, ParametersReadAndSet) {
  ASSERT_EQ(QM_ComInitial(2, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(255), 0x020A);
  EXPECT_EQ(QM_GetReaderID(255), 3);
  EXPECT_EQ(QM_GetPower(3), 17);

  EXPECT_EQ(QM_SetPower(3, 25), 1);
  EXPECT_EQ(QM_GetPower(3), 25);
  EXPECT_EQ(QM_SetPower(3, 31), -2);  // out of this reader's range: refused
  EXPECT_EQ(QM_GetPower(3), 25);

  const unsigned char record[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(QM_SetWorkMode(3, record), 1);
  unsigned char mode[6] = {};
  EXPECT_EQ(QM_GetWorkMode(3, mode), 1);
  EXPECT_EQ(mode[0], 0x01);
  EXPECT_EQ(mode[1], 0x02);
  EXPECT_EQ(mode[2], 0x00);  // only two bytes of the record travel

  EXPECT_EQ(QM_ChangeBaud(3, 57600), 1);

  EXPECT_EQ(QM_SetReaderID(3, 9), 1);
  EXPECT_EQ(QM_GetReaderID(255), 9);
  EXPECT_EQ(QM_GetReaderVersion(3), -1);  // no longer its address: silence
  EXPECT_EQ(QM_GetReaderVersion(9), 0x020A);
}

TEST_F(SerialE2E, OpenReopenAndClose) {
  EXPECT_EQ(QM_ComFree(), 1);  // nothing open
  ASSERT_EQ(QM_ComInitial(2, 19200), 1);
  ASSERT_EQ(QM_ComInitial(2, 19200), 1);  // the same port again
  EXPECT_EQ(QM_GetReaderVersion(255), 0x020A);
  EXPECT_EQ(QM_ComInitial(7, 19200), 0);  // no such port: leaves nothing open
  EXPECT_EQ(QM_GetReaderVersion(255), -1);
  EXPECT_EQ(QM_ComInitial(2, 12345), 0);  // a rate the driver cannot set
  EXPECT_EQ(QM_ComInitial(0, 19200), 0);
  EXPECT_EQ(QM_Buzzer(0, 1, 1, 1), -254);
  EXPECT_EQ(QM_USBHIDFree(), 0);
}

TEST_F(SerialE2E, ReaderUnpluggedMidUseThenBack) {
  ASSERT_EQ(QM_ComInitial(2, 19200), 1);
  ASSERT_EQ(QM_GetReaderVersion(255), 0x020A);
  sim.Stop();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QM_GetReaderVersion(255), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  }
  e2e::SimProcess again;
  ASSERT_TRUE(again.Start({"--com", "2"})) << again.output;
  ASSERT_EQ(QM_ComInitial(2, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(255), 0x0105);
}

TEST_F(SerialE2E, CliInfoAndErrors) {
  const std::string cli = QM900_CLI_PATH;
  std::string out;
  EXPECT_EQ(e2e::RunCommand(cli + " --com 2 info", &out), 0) << out;
  EXPECT_NE(out.find("version:    2.10"), std::string::npos) << out;
  EXPECT_NE(out.find("reader ID:  3"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " --com 2 set-power 12", &out), 0) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " --com 2 info", &out), 0) << out;
  EXPECT_NE(out.find("power:      12"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " --com 5 info", &out), 1);
  EXPECT_NE(out.find("cannot open COM5"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " --com 2 set-power lots", &out), 2);
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " ports", &out), 0);
  EXPECT_NE(out.find("COM2"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + " --help", &out), 0);
}

TEST(SimLifecycle, RemovesItsLinkOnExit) {
  const std::string home = e2e::UseTempHome();
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "4"})) << sim.output;
  const std::string link = home + "/.qm900/com4";
  EXPECT_EQ(access(link.c_str(), F_OK), 0);
  const int status = sim.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(access(link.c_str(), F_OK), 0);
}

}  // namespace
