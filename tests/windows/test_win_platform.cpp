// The Win32 platform layer on its own (run under Wine by run-wine-tests.sh):
// COM names, the serial port's bounded wait and the byte it holds, and HID
// enumeration on a system with no reader.
//
// The serial cases talk to the qm900-sim on QM900_WIN_COM (see
// test_win_serial_e2e.cpp for how the driver starts it).
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/Pccomm.h"
#include "transport/PccommHid.h"
#include "protocol/Untfunction.h"
#include "platform/hid.h"
#include "platform/serial.h"

namespace {

using qm900::platform::SerialPort;
using Clock = std::chrono::steady_clock;

TEST(WinSerialName, ShortNamesUpToNineThenDeviceNamespace) {
  const struct {
    int port;
    const char* name;
  } cases[] = {
      {1, "COM1"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {12, "\\\\.\\COM12"}, {255, "\\\\.\\COM255"},
  };
  for (const auto& c : cases) EXPECT_EQ(qm900::platform::SerialDeviceName(c.port), c.name) << c.port;
  EXPECT_EQ(qm900::platform::SerialDeviceName(-1), "");
}

// The version request (command 0x21) to the broadcast address, framed by hand.
std::vector<uint8_t> VersionRequest() {
  std::vector<uint8_t> f = {0x04, 0xFF, 0x21};
  const uint16_t crc = qm900::CalcCrc16(f.data(), 3);
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

class WinSerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("QM900_WIN_COM");
    ASSERT_NE(v, nullptr) << "QM900_WIN_COM is not set: run this through run-wine-tests.sh";
    port_ = qm900::platform::OpenSystemSerial(qm900::platform::SerialTarget::Com(std::atoi(v)), 19200);
    ASSERT_NE(port_, nullptr);
  }

  // Waits for the reader's whole answer (length byte + 1 bytes) and reads it.
  std::vector<uint8_t> ReadAnswer() {
    std::vector<uint8_t> got(1024);
    int n = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
      if (port_->WaitReadable(500) != 1) continue;
      const int r = port_->Read(got.data() + n, static_cast<int>(got.size()) - n);
      if (r < 0) break;
      n += r;
      if (n > 0 && n > got[0]) break;
    }
    got.resize(static_cast<size_t>(n));
    return got;
  }

  std::unique_ptr<SerialPort> port_;
};

TEST_F(WinSerialPort, WaitEndsOnFirstByteAndTheHeldByteIsReadFirst) {
  const auto request = VersionRequest();
  ASSERT_EQ(port_->Write(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  const std::vector<uint8_t> answer = ReadAnswer();
  // The whole frame, the byte the wait took off the line in front: length
  // byte + 1 bytes, command 0x21, and a CRC that only holds when no byte
  // was lost, doubled or moved.
  ASSERT_GE(answer.size(), 6u);
  ASSERT_EQ(answer.size(), answer[0] + 1u);
  EXPECT_EQ(answer[2], 0x21);
  const size_t n = answer.size();
  const uint16_t crc = qm900::CalcCrc16(answer.data(), static_cast<uint8_t>(n - 2));
  EXPECT_EQ(answer[n - 2], crc & 0xFF);
  EXPECT_EQ(answer[n - 1], crc >> 8);
  EXPECT_EQ(port_->BytesWaiting(), 0);
}

TEST_F(WinSerialPort, PurgeDropsTheHeldByteToo) {
  const auto request = VersionRequest();
  ASSERT_EQ(port_->Write(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  ASSERT_EQ(port_->WaitReadable(1000), 1);
  Sleep(100);  // the rest of the answer arrives
  ASSERT_GT(port_->BytesWaiting(), 0);
  port_->PurgeInput();
  EXPECT_EQ(port_->BytesWaiting(), 0);
  uint8_t b[16];
  EXPECT_EQ(port_->Read(b, sizeof b), 0);

  // The next answer starts clean: nothing of the purged one is left in front.
  ASSERT_EQ(port_->Write(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  const std::vector<uint8_t> answer = ReadAnswer();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.size(), answer[0] + 1u);
  EXPECT_EQ(answer[2], 0x21);
}

TEST_F(WinSerialPort, SilentLineWaitsItsBoundThenReportsNothing) {
  for (const int ms : {0, 150, 400}) {
    const auto t0 = Clock::now();
    EXPECT_EQ(port_->WaitReadable(ms), 0) << ms;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(spent, ms - 20) << ms;
    EXPECT_LT(spent, ms + 300) << ms;
  }
  EXPECT_EQ(port_->BytesWaiting(), 0);
}

TEST(WinSerialOpen, MissingPortOpensNothing) {
  const char* v = std::getenv("QM900_WIN_COM_MISSING");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(qm900::platform::OpenSystemSerial(qm900::platform::SerialTarget::Com(std::atoi(v)), 19200),
            nullptr);
}

TEST(WinHid, NoReaderOnThisSystem) {
  auto system = qm900::platform::SystemHid();
  for (const auto& info : system->Enumerate()) {
    // Whatever Wine lists, none of it is the reader.
    if (!info.detail_readable) continue;
    auto attributes = system->OpenAttributes(info.path);
    qm900::platform::HidAttributes a;
    if (attributes && attributes->GetAttributes(&a)) {
      EXPECT_FALSE(a.vendor_id == 0x0471 && a.product_id == 0x124A) << info.path;
    }
  }
  EXPECT_EQ(qm900::HidOpen(0x0471, 0x124A), nullptr);
}

}  // namespace
