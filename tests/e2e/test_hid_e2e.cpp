// The built library against qm900-sim's USB HID reader on a virtual HID
// socket, across processes; and both reader models served at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "qm900.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HidE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override {
    QM_USBHIDFree();
    QM_ComFree();
  }
  // Requests the sim has seen on its HID socket so far.
  size_t HidRequests() {
    sim.Drain();
    return Count(sim.output, "HID <- ");
  }

  std::string home;
  e2e::SimProcess sim;
};

TEST_F(HidE2E, EveryReaderParameterExport) {
  ASSERT_TRUE(sim.Start({"--hid", "--trace"})) << sim.output;
  ASSERT_EQ(QM_USBHIDInitial(), 1);

  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);
  EXPECT_EQ(QM_GetReaderID(0), 0);
  EXPECT_EQ(QM_SetReaderID(0, 0x1234), 1);
  EXPECT_EQ(QM_GetReaderID(0), 0x1234);

  unsigned char serial[1024] = {};
  ASSERT_EQ(QM_GetReaderSerial(0x1234, serial), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 6), "QM900H");
  unsigned char number = 0;
  EXPECT_EQ(QM_GetReaderNo(0x1234, &number), 4);  // the data length, not the number
  EXPECT_EQ(number, 1);

  EXPECT_EQ(QM_Buzzer(0x1234, 1, 1, 1), 1);
  EXPECT_EQ(QM_Led(0x1234, 2, 1, 0, 1, 1), 1);
  EXPECT_EQ(QM_SetPower(0x1234, 1500), 1);
  EXPECT_EQ(QM_SetPower(0x1234, 5000), -1);  // beyond this reader's range: refused

  EXPECT_EQ(QM_SetInventoryThreshold(0x1234, 80), 1);
  EXPECT_EQ(QM_GetInventoryThreshold(0x1234), 80);
  EXPECT_EQ(QM_SetInventoryThreshold(0x1234, 70000), 1);  // 16 bits travel
  EXPECT_EQ(QM_GetInventoryThreshold(0x1234), 70000 & 0xFFFF);

  sim.Drain();
  EXPECT_NE(sim.output.find("hid: buzzer 1 1 1"), std::string::npos) << sim.output;
  EXPECT_NE(sim.output.find("hid: led 2 1 0 1 1"), std::string::npos);
  EXPECT_NE(sim.output.find("hid: power set to 1500"), std::string::npos);
  EXPECT_EQ(sim.output.find("power set to 5000"), std::string::npos);

  // The threshold outlives the connection; the next open reads it anew.
  EXPECT_EQ(QM_USBHIDFree(), 0);
  EXPECT_EQ(QM_SetInventoryThreshold(0, 80), -254);
  ASSERT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(QM_GetInventoryThreshold(0), 70000 & 0xFFFF);
}

TEST_F(HidE2E, SerialOnlyExportsRefuseWithoutSending) {
  ASSERT_TRUE(sim.Start({"--hid", "--trace"})) << sim.output;
  ASSERT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);
  const size_t before = HidRequests();

  unsigned char record[6] = {1, 2, 3, 4, 5, 6};
  unsigned char uid[8] = {};
  unsigned char data[1024] = {};
  int32_t count = 0, value = 0;
  EXPECT_EQ(QM_ChangeBaud(0, 57600), -254);
  EXPECT_EQ(QM_GetWorkMode(0, record), -254);
  EXPECT_EQ(QM_SetWorkMode(0, record), -254);
  EXPECT_EQ(QM_6B_SingleInventory(0, uid), -254);
  EXPECT_EQ(QM_6B_MultiInventory(0, &count, data), -254);
  EXPECT_EQ(QM_6B_Read(0, uid, 0, 8, data), -254);
  EXPECT_EQ(QM_6B_Write(0, uid, 0, 4, data), -254);
  EXPECT_EQ(QM_6B_TestLock(0, uid, 0, &value), -254);
  EXPECT_EQ(QM_6B_Lock(0, uid, 0), -254);
  EXPECT_EQ(record[0], 1);

  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);  // a request after them...
  EXPECT_EQ(HidRequests(), before + 1);       // ...is the only one the reader saw
}

TEST_F(HidE2E, ModeFollowsTheLastOpenAcrossBothModels) {
  ASSERT_TRUE(sim.Start({"--com", "3", "--hid", "--version", "1.7"})) << sim.output;
  unsigned char serial[1024];

  ASSERT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);  // the HID reader answers
  EXPECT_EQ(QM_GetReaderSerial(0, serial), 8);

  // A serial open while the HID reader is open switches to the serial model.
  ASSERT_EQ(QM_ComInitial(3, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(255), 0x0107);
  EXPECT_EQ(QM_GetReaderSerial(0, serial), -254);

  // Closing the HID model ends the serial one too: mode 0.
  EXPECT_EQ(QM_USBHIDFree(), 0);
  EXPECT_EQ(QM_GetReaderVersion(255), -1);
  EXPECT_EQ(QM_Buzzer(0, 1, 1, 1), -254);

  // And the other way round: the HID open takes over from the serial port.
  ASSERT_EQ(QM_ComInitial(3, 19200), 1);
  ASSERT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);
  EXPECT_EQ(QM_ChangeBaud(255, 9600), -254);
  EXPECT_EQ(QM_ComFree(), 1);
  EXPECT_EQ(QM_GetReaderVersion(0), -1);
  EXPECT_EQ(QM_Led(0, 1, 1, 1, 1, 1), -254);
}

TEST_F(HidE2E, NoReaderAnywhereFailsQuickly) {
  // Nothing in ~/.qm900/hid, then a socket file whose emulator is gone.
  auto t = Clock::now();
  EXPECT_EQ(QM_USBHIDInitial(), -1);
  EXPECT_LT(MsSince(t), 500);

  const std::string dir = home + "/.qm900/hid";
  ASSERT_EQ(mkdir((home + "/.qm900").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/0471_124a_stale.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, nobody listens

  t = Clock::now();
  EXPECT_EQ(QM_USBHIDInitial(), -1);
  EXPECT_LT(MsSince(t), 500);
  EXPECT_EQ(QM_Buzzer(0, 1, 1, 1), -254);  // the mode stayed 0
}

TEST_F(HidE2E, StrayAnswersDoNotPassForLaterOnes) {
  // Every second answer comes after a report of noise: that request fails,
  // and its real answer, read by nobody, must not answer the next one.
  ASSERT_TRUE(sim.Start({"--hid", "--fault", "garbage", "--fault-every", "2"})) << sim.output;
  ASSERT_EQ(QM_USBHIDInitial(), 1);  // answer 1: clean
  EXPECT_EQ(QM_GetReaderID(0), -1);  // answer 2: noise first
  // The real answer leaves the sim microseconds after the noise; give it
  // ample time to be waiting at the device before the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);  // answer 3: clean
}

TEST_F(HidE2E, CliDrivesTheHidReader) {
  ASSERT_TRUE(sim.Start({"--hid"})) << sim.output;
  const std::string cli = std::string("HOME=") + home + " " + QM900_CLI_PATH + " --hid ";
  std::string out;
  EXPECT_EQ(e2e::RunCommand(cli + "threshold 80", &out), 0) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "threshold", &out), 0) << out;
  EXPECT_NE(out.find("80"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(e2e::RunCommand(cli + "buzzer 1 1 1", &out), 0) << out;
}

}  // namespace
