// QM900.dll's network transports on Windows (Winsock, run under Wine by
// run-wine-tests.sh) against a Linux qm900-sim listening on loopback: raw TCP
// and RFC 2217, and a port nothing listens on.
//
// The driver passes in the environment:
//   QM900_WIN_TCP      tcp://127.0.0.1:PORT of qm900-sim --tcp
//   QM900_WIN_RFC2217  rfc2217://127.0.0.1:PORT of qm900-sim --rfc2217
//   QM900_WIN_NOBODY   a loopback port nothing listens on
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qm900_reader.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

TEST(WinNetwork, BothTransportsReachTheEmulator) {
  const std::string tcp = Env("QM900_WIN_TCP"), rfc2217 = Env("QM900_WIN_RFC2217");
  if (tcp.empty() || rfc2217.empty()) GTEST_SKIP() << "QM900_WIN_TCP and QM900_WIN_RFC2217 are not set";
  for (const std::string& uri : {tcp, rfc2217 + "?baud=57600"}) {
    SCOPED_TRACE(uri);
    qm_reader* r = nullptr;
    ASSERT_EQ(qm_open(uri.c_str(), &r), QM_OK);
    int major = 0, minor = 0;
    EXPECT_EQ(qm_get_version(r, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK);
    EXPECT_EQ(major * 100 + minor, 210);
    qm_tag tags[8];
    size_t count = 0;
    EXPECT_EQ(qm_inventory(r, QM_ADDRESS_DEFAULT, nullptr, tags, 8, &count, nullptr), QM_OK);
    EXPECT_EQ(count, 2u);
    qm_close(r);
  }
}

TEST(WinNetwork, NothingListeningIsNoDevice) {
  const std::string port = Env("QM900_WIN_NOBODY");
  if (port.empty()) GTEST_SKIP() << "QM900_WIN_NOBODY is not set";
  qm_reader* r = nullptr;
  EXPECT_EQ(qm_open(("tcp://127.0.0.1:" + port).c_str(), &r), QM_E_NO_DEVICE);
  EXPECT_EQ(r, nullptr);
}

}  // namespace
