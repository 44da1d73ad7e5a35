// QM900.dll end to end on Windows (run under Wine by run-wine-tests.sh): the
// Win32 serial layer talks to a Linux qm900-sim through a COM port that the
// Wine prefix maps onto the emulator's pseudo-terminal.
//
// The driver starts the emulator as
//   qm900-sim --com N --address 5 --version 2.10 --power 17
//             --tags-file gen2_tags.txt --tags-6b 3
// and passes the port numbers in the environment:
//   QM900_WIN_COM          the emulator's COM port
//   QM900_WIN_COM_HIGH     a port number of 10 or more mapped to the same
//                          emulator (opened as \\.\COMn)
//   QM900_WIN_COM_MISSING  a port number with no device behind it
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qm900.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int32_t kAddress = 5;  // the emulator's reader address
constexpr int32_t kSilent = 9;   // an address nobody answers to
constexpr int32_t kBroadcast = 255;

int PortFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

long long ElapsedMs(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// CPU time (user + kernel) this process has used, in milliseconds.
long long ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto ms = [](const FILETIME& f) {
    return ((static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000;
  };
  return ms(kernel) + ms(user);
}

class WinSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PortFromEnv("QM900_WIN_COM");
    ASSERT_GT(port_, 0) << "QM900_WIN_COM is not set: run this through run-wine-tests.sh";
    ASSERT_EQ(QM_ComInitial(port_, 19200), 1) << "COM" << port_;
  }
  void TearDown() override { QM_ComFree(); }

  int port_ = 0;
};

TEST_F(WinSerial, ReaderParameters) {
  EXPECT_EQ(QM_GetReaderVersion(kBroadcast), 0x020A);
  EXPECT_EQ(QM_GetReaderID(kBroadcast), kAddress);

  EXPECT_EQ(QM_GetPower(kAddress), 17);
  EXPECT_EQ(QM_SetPower(kAddress, 25), 1);
  EXPECT_EQ(QM_GetPower(kAddress), 25);
  EXPECT_EQ(QM_SetPower(kAddress, 31), -2);  // out of the reader's range: refused
  EXPECT_EQ(QM_SetPower(kAddress, 17), 1);

  const unsigned char record[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(QM_SetWorkMode(kAddress, record), 1);
  unsigned char mode[6] = {};
  EXPECT_EQ(QM_GetWorkMode(kAddress, mode), 1);
  EXPECT_EQ(mode[0], 0x01);
  EXPECT_EQ(mode[1], 0x02);

  // The same rate again: the emulator's pty has no speed to change.
  EXPECT_EQ(QM_ChangeBaud(kAddress, 19200), 1);

  EXPECT_EQ(QM_SetReaderID(kAddress, 7), 1);
  EXPECT_EQ(QM_GetReaderID(kBroadcast), 7);
  EXPECT_EQ(QM_SetReaderID(7, kAddress), 1);
  EXPECT_EQ(QM_GetReaderID(kBroadcast), kAddress);

  // HID-model commands are refused without a word on the wire.
  EXPECT_EQ(QM_Buzzer(kAddress, 1, 1, 1), -254);
  EXPECT_EQ(QM_GetInventoryThreshold(kAddress), -254);
}

TEST_F(WinSerial, Gen2InventoryReadAndWrite) {
  int32_t count = 0, byte_count = 0;
  unsigned char records[1024];
  ASSERT_EQ(QM_G2_Inventory(kAddress, 1, 0, 0, &count, &byte_count, records), 1);
  ASSERT_EQ(count, 2);
  std::set<Bytes> epcs;
  for (int32_t i = 0, at = 0; i < count; ++i) {
    ASSERT_LT(at, byte_count);
    const int n = records[at];
    ASSERT_LE(at + 1 + n, byte_count);
    epcs.emplace(records + at + 1, records + at + 1 + n);
    at += 1 + n;
  }
  const Bytes first = {0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Bytes second = {0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(epcs, (std::set<Bytes>{first, second}));

  Bytes epc = first;
  int32_t len = 0;
  unsigned char data[1024] = {};
  ASSERT_GT(QM_G2_Read(kAddress, 12, epc.data(), 2, 0, 4, 0, &len, data), 0);  // TID
  EXPECT_EQ(Bytes(data, data + len), (Bytes{0xE2, 0x80, 0x11, 0x05}));

  const unsigned char word[4] = {0xCA, 0xFE, 0xF0, 0x0D};
  ASSERT_EQ(QM_G2_Write(kAddress, 12, epc.data(), 3, 2, 0, 4, word), 1);  // user memory
  ASSERT_GT(QM_G2_Read(kAddress, 12, epc.data(), 3, 0, 8, 0, &len, data), 0);
  EXPECT_EQ(Bytes(data, data + len), (Bytes{0x11, 0x22, 0xCA, 0xFE, 0xF0, 0x0D, 0x77, 0x88}));

  // The other tag's memory is untouched.
  epc = second;
  ASSERT_GT(QM_G2_Read(kAddress, 12, epc.data(), 3, 0, 4, 0, &len, data), 0);
  EXPECT_EQ(Bytes(data, data + len), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST_F(WinSerial, Iso6BInventory) {
  int32_t count = -1;
  unsigned char uids[1024];
  ASSERT_EQ(QM_6B_MultiInventory(kAddress, &count, uids), 1);
  ASSERT_EQ(count, 3);
  std::set<Bytes> distinct;
  for (int32_t i = 0; i < count; ++i) {
    const Bytes uid(uids + 8 * i, uids + 8 * i + 8);
    distinct.insert(uid);
    unsigned char mem[256];
    ASSERT_EQ(QM_6B_Read(kAddress, uid.data(), 0, 8, mem), 1);
    EXPECT_EQ(Bytes(mem, mem + 8), uid);  // bytes 0-7 hold the UID
  }
  EXPECT_EQ(distinct.size(), 3u);
}

// A reader that stays silent costs its 200 ms time-out and no more, and the
// wait is spent blocked in the system, not polling.
TEST_F(WinSerial, SilentReaderTimesOutWithoutSpinning) {
  const long long cpu0 = ProcessCpuMs();
  const auto t0 = Clock::now();
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(QM_GetReaderVersion(kSilent), -1);
  const long long wall = ElapsedMs(t0);
  const long long cpu = ProcessCpuMs() - cpu0;
  EXPECT_GE(wall, kRounds * 190);
  EXPECT_LT(wall, kRounds * 600);
  ASSERT_GE(cpu0, 0);
  EXPECT_LT(cpu, wall / 4) << "CPU " << cpu << " ms over " << wall << " ms of waiting";

  // The port is still good for the next request.
  EXPECT_EQ(QM_GetReaderVersion(kAddress), 0x020A);
}

// Wine's ntdll exports this; Windows' does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(WinSerial, PortIsHeldExclusively) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce share mode 0 on COM ports";
  const std::string name = "COM" + std::to_string(port_);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name << " opened a second time";
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

  EXPECT_EQ(QM_ComFree(), 1);
  h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << " still held after QM_ComFree";
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST_F(WinSerial, CloseReopenAndPortNames) {
  EXPECT_EQ(QM_ComFree(), 1);
  EXPECT_EQ(QM_GetReaderVersion(kAddress), -1);  // closed: nothing to talk to
  ASSERT_EQ(QM_ComInitial(port_, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(kAddress), 0x020A);

  // From 10 on the port is named \\.\COMn; the high number leads to the
  // same emulator.
  const int high = PortFromEnv("QM900_WIN_COM_HIGH");
  ASSERT_GE(high, 10);
  ASSERT_EQ(QM_ComInitial(high, 19200), 1) << "COM" << high;
  EXPECT_EQ(QM_GetReaderVersion(kAddress), 0x020A);

  // A port that is not there: 0, and the previous port is closed.
  const int missing = PortFromEnv("QM900_WIN_COM_MISSING");
  ASSERT_GT(missing, 0);
  EXPECT_EQ(QM_ComInitial(missing, 19200), 0);
  EXPECT_EQ(QM_GetReaderVersion(kAddress), -1);

  ASSERT_EQ(QM_ComInitial(port_, 19200), 1);
  EXPECT_EQ(QM_GetReaderVersion(kAddress), 0x020A);
}

// No HID device exists here: the enumeration finds no reader, promptly.
TEST(WinHid, NoReaderFoundPromptly) {
  const auto t0 = Clock::now();
  EXPECT_EQ(QM_USBHIDInitial(), -1);
  EXPECT_LT(ElapsedMs(t0), 1000);
  EXPECT_EQ(QM_GetReaderVersion(0), -1);  // nothing open
}

}  // namespace
