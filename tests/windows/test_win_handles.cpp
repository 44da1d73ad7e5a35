// Reader handles in QM900.dll on Windows (run under Wine by
// run-wine-tests.sh): the Win32 serial layer behind com:N and serial:COMn,
// qm_list's COM ports, and the HID path where Wine has no reader. (The HID
// handle code itself runs under Wine in unit_tests.exe, over the fakes.) The
// emulator and the ports are those of test_win_serial_e2e.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qm900_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;

int PortFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

class WinHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PortFromEnv("QM900_WIN_COM");
    ASSERT_GT(port_, 0) << "QM900_WIN_COM is not set: run this through run-wine-tests.sh";
  }
  int port_ = 0;
};

TEST_F(WinHandles, ComPortHandle) {
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(("com:" + std::to_string(port_)).c_str(), &r), QM_OK);
  EXPECT_EQ(qm_model(r), QM_MODEL_SERIAL);
  int major = 0, minor = 0, id = 0;
  ASSERT_EQ(qm_get_version(r, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);
  ASSERT_EQ(qm_get_reader_id(r, QM_ADDRESS_DEFAULT, &id), QM_OK);
  EXPECT_EQ(id, 5);
  qm_tag tags[8];
  size_t count = 0;
  int status = 0;
  ASSERT_EQ(qm_inventory(r, 5, nullptr, tags, 8, &count, &status), QM_OK);
  ASSERT_EQ(count, 2u);
  std::set<Bytes> epcs;
  for (size_t i = 0; i < count; ++i) epcs.emplace(tags[i].epc, tags[i].epc + tags[i].epc_len);
  const Bytes first = {0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(epcs.count(first), 1u);
  unsigned char tid[16];
  size_t n = 0;
  ASSERT_EQ(qm_read(r, 5, first.data(), first.size(), 2, 0, 2, 0, tid, sizeof tid, &n), QM_OK);
  EXPECT_EQ(Bytes(tid, tid + n), (Bytes{0xE2, 0x80, 0x11, 0x05}));
  // A silent address: the time-out, told as such.
  EXPECT_EQ(qm_get_reader_id(r, 9, &id), QM_E_TIMEOUT);
  qm_close(r);
}

TEST_F(WinHandles, DevicePathHandleAndOpenFailures) {
  const int high = PortFromEnv("QM900_WIN_COM_HIGH");
  const int missing = PortFromEnv("QM900_WIN_COM_MISSING");
  ASSERT_GT(high, 9);
  qm_reader* r = nullptr;
  // COM12 by name: the library puts it in the device namespace itself.
  ASSERT_EQ(qm_open(("serial:COM" + std::to_string(high)).c_str(), &r), QM_OK);
  int id = 0;
  EXPECT_EQ(qm_get_reader_id(r, QM_ADDRESS_DEFAULT, &id), QM_OK);
  qm_close(r);
  EXPECT_EQ(qm_open(("com:" + std::to_string(missing)).c_str(), &r), QM_E_NO_DEVICE);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(qm_open("hid:", &r), QM_E_NO_DEVICE);  // Wine has no reader
  EXPECT_EQ(qm_open("com:0", &r), QM_E_URI);
  // The check reads the URI only: a port with nothing behind it passes.
  EXPECT_EQ(qm_check_uri(("com:" + std::to_string(missing)).c_str()), QM_OK);
  EXPECT_EQ(qm_check_uri(("serial:COM" + std::to_string(high)).c_str()), QM_OK);
  EXPECT_EQ(qm_check_uri("com:0"), QM_E_URI);
}

// Wine keeps the COM ports it found at boot in the system's tables; the
// emulator's port, linked into the prefix later, opens but is not listed
// there. So: every port listed is a com: URI that qm_open understands.
TEST_F(WinHandles, ListedPortsAreUrisThatOpenTakes) {
  size_t count = 0;
  ASSERT_EQ(qm_list(nullptr, 0, &count), QM_OK);
  std::vector<qm_device> devices(count + 4);
  ASSERT_EQ(qm_list(devices.data(), devices.size(), &count), QM_OK);
  devices.resize(count);
  for (const qm_device& d : devices) {
    EXPECT_EQ(d.model, QM_MODEL_SERIAL) << d.uri;  // no HID reader under Wine
    EXPECT_EQ(std::string(d.uri).rfind("com:", 0), 0u) << d.uri;
    qm_reader* r = nullptr;
    const int code = qm_open(d.uri, &r);
    EXPECT_NE(code, QM_E_URI) << d.uri;
    EXPECT_EQ(qm_check_uri(d.uri), QM_OK) << d.uri;
    qm_close(r);
  }
}

}  // namespace
