// Serial receive assembly and the connection exports, on a fake port with a
// virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "transport/Pccomm.h"
#include "exports/ModuleState.h"
#include "protocol/Untfunction.h"
#include "fake_serial.h"
#include "qm900.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SerialReceive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QM_ComInitial(1, 19200), 1); }
  void TearDown() override { QM_ComFree(); }

  // Runs ReceiveFrame as a command would and reports the bytes it returned.
  Bytes Receive(uint32_t* took = nullptr) {
    uint8_t buf[qm900::kBufSize];
    const uint32_t t0 = seam.line->now;
    const int32_t n = qm900::ReceiveFrame(qm900::ModuleRecord(), 0, buf, sizeof buf, 1);
    if (took) *took = seam.line->now - t0;
    return Bytes(buf, buf + (n > 0 ? n : 0));
  }

  fake::SerialSeam seam;
  const Bytes version = fake::Answer(0, 0x21, 0, {0x01, 0x05, 9, 3, 0x4E, 0, 20, 10});
};

TEST_F(SerialReceive, SplitAnswerIsJoinedAndStopsWhenComplete) {
  seam.line->Arrive(10, Bytes(version.begin(), version.begin() + 1));
  seam.line->Arrive(60, Bytes(version.begin() + 1, version.begin() + 7));
  seam.line->Arrive(150, Bytes(version.begin() + 7, version.end()));
  seam.line->Arrive(180, {0xEE});  // after the frame: never waited for
  uint32_t took = 0;
  EXPECT_EQ(Receive(&took), version);
  EXPECT_EQ(took, 150u);
}

TEST_F(SerialReceive, SilenceEndsAfter200msWithoutSpinning) {
  uint32_t took = 0;
  EXPECT_TRUE(Receive(&took).empty());
  EXPECT_EQ(took, 200u);
  EXPECT_LE(seam.line->waits, 2);  // it waited on the port, it did not poll
}

TEST_F(SerialReceive, LateRestGivesThePartThenIsPurged) {
  seam.line->responder = [&](fake::Line& l, const Bytes&) {
    l.Arrive(20, Bytes(version.begin(), version.begin() + 5));
    l.Arrive(320, Bytes(version.begin() + 5, version.end()));
  };
  EXPECT_EQ(QM_GetReaderVersion(0), -1);
  seam.line->now += 200;  // the late bytes arrive before the next request
  seam.line->responder = fake::Reply(version);
  const int purges = seam.line->purges;
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0105);
  EXPECT_GT(seam.line->purges, purges);
}

TEST_F(SerialReceive, MoreThan1024WaitingAreDiscarded) {
  seam.line->Arrive(0, Bytes(1025, 0x10));
  uint8_t buf[2048];
  EXPECT_EQ(qm900::ComRead(qm900::State().serial.conn.port.get(), buf, sizeof buf), 0);
  EXPECT_TRUE(seam.line->queue.empty());

  seam.line->Arrive(0, Bytes(1024, 0x10));
  EXPECT_EQ(qm900::ComRead(qm900::State().serial.conn.port.get(), buf, sizeof buf), 1024);
  seam.line->Arrive(0, Bytes(1024, 0x10));
  EXPECT_EQ(qm900::ComRead(qm900::State().serial.conn.port.get(), buf, 100), 100);  // room limits
}

TEST_F(SerialReceive, NeverStoresPastTheRoom) {
  // A length byte that announces more than the buffer holds.
  Bytes flood(300, 0x77);
  flood[0] = 0xFF;
  seam.line->Arrive(5, flood);
  uint8_t buf[64 + 8];
  buf[64] = 0xA5;
  EXPECT_EQ(qm900::ReceiveFrame(qm900::ModuleRecord(), 0, buf, 64, 1), 64);
  EXPECT_EQ(buf[64], 0xA5);
}

TEST_F(SerialReceive, TwoFramesBackToBackTheSecondIsDropped) {
  Bytes two = version;
  const Bytes other = fake::Answer(0, 0x21, 0, {0x09, 0x09, 9, 3, 0x4E, 0, 20, 10});
  two.insert(two.end(), other.begin(), other.end());
  seam.line->responder = fake::Reply(two);
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0105);
  seam.line->responder = fake::Reply(version);
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0105);  // not 0x0909 left over
}

TEST_F(SerialReceive, PortGoneFailsFastAndReopenWorks) {
  seam.line->gone = true;
  const uint32_t t0 = seam.line->now;
  EXPECT_EQ(QM_GetReaderVersion(0), -1);
  EXPECT_LT(seam.line->now - t0, 200u);
  seam.line = std::make_shared<fake::Line>();  // the adapter is back
  seam.line->responder = fake::Reply(version);
  // The seam's opener captured the old line; reinstall for the new one.
  auto line = seam.line;
  qm900::platform::SetSerialOpener(
      [line](const qm900::platform::SerialTarget&, int, qm900::platform::SerialOpenError*) {
        return std::make_unique<fake::Port>(line);
      });
  qm900::platform::SetTickSource([line] { return line->now; });
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0105);
}

TEST(Connection, OpenCloseAndModes) {
  fake::SerialSeam seam;
  EXPECT_EQ(QM_GetDLLVersion(), 6);
  EXPECT_EQ(QM_GetReaderVersion(0), -1);  // nothing open: serial routine, no answer
  EXPECT_EQ(QM_Buzzer(0, 1, 1, 1), -254);
  EXPECT_EQ(QM_ComFree(), 1);  // nothing open is fine

  ASSERT_EQ(QM_ComInitial(3, 19200), 1);
  ASSERT_EQ(QM_ComInitial(3, 19200), 1);  // reopen the same port
  EXPECT_EQ(seam.opened.size(), 2u);
  EXPECT_EQ(qm900::State().mode, qm900::kModeSerial);

  seam.refuse = true;  // a failed open after an open port leaves nothing open
  EXPECT_EQ(QM_ComInitial(4, 19200), 0);
  EXPECT_EQ(qm900::State().mode, qm900::kModeClosed);
  EXPECT_FALSE(qm900::State().serial.conn.port);

  EXPECT_EQ(QM_ComInitial(0, 19200), 0);  // cannot name a port
  EXPECT_EQ(QM_ComInitial(-3, 19200), 0);
  EXPECT_EQ(seam.opened.size(), 3u);  // neither reached the system
  EXPECT_EQ(QM_USBHIDFree(), 0);
}

}  // namespace
