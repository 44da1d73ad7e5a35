// Reader parameter commands on the serial model: request bytes and results.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "qm900.h"

namespace {

using Bytes = std::vector<uint8_t>;

using fake::Request;

const Bytes kInfo = {0x02, 0x05, 0x09, 0x03, 0x4E, 0x00, 0x1E, 0x0A};

struct Case {
  const char* name;
  std::function<int32_t()> call;
  Bytes request;  // whole frame expected on the wire
  Bytes answer;   // whole frame the reader sends
  int32_t result;
};

class ReaderCommands : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderCommands, RequestAndResult) {
  const Case& c = GetParam();
  fake::SerialSeam seam;
  seam.line->responder = fake::Reply(c.answer);
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  EXPECT_EQ(c.call(), c.result);
  ASSERT_EQ(seam.line->written.size(), 1u);
  EXPECT_EQ(seam.line->written[0], c.request);
  QM_ComFree();
}

unsigned char g_mode[6];
const unsigned char kRecord[6] = {1, 2, 3, 4, 5, 6};

INSTANTIATE_TEST_SUITE_P(
    Serial, ReaderCommands,
    ::testing::Values(Case{"version", [] { return QM_GetReaderVersion(255); }, Request(0xFF, 0x21, {}),
                           fake::Answer(0, 0x21, 0, kInfo), 517},
                      Case{"version refused", [] { return QM_GetReaderVersion(255); },
                           Request(0xFF, 0x21, {}), fake::Answer(0, 0x21, 1, kInfo), 0},
                      Case{"version answer cut short", [] { return QM_GetReaderVersion(255); },
                           Request(0xFF, 0x21, {}), fake::Answer(0, 0x21, 0, {0x02}), -1},
                      Case{"ID from the answering address", [] { return QM_GetReaderID(255); },
                           Request(0xFF, 0x21, {}), fake::Answer(7, 0x21, 0, kInfo), 7},
                      Case{"ID refused", [] { return QM_GetReaderID(255); }, Request(0xFF, 0x21, {}),
                           fake::Answer(7, 0x21, 3, {}), 0},
                      Case{"power is data byte 6", [] { return QM_GetPower(1); }, Request(0x01, 0x21, {}),
                           fake::Answer(1, 0x21, 0, kInfo), 30},
                      Case{"power refused gives 0", [] { return QM_GetPower(1); }, Request(0x01, 0x21, {}),
                           fake::Answer(1, 0x21, 2, kInfo), 0},
                      Case{"power answer cut short", [] { return QM_GetPower(1); }, Request(0x01, 0x21, {}),
                           fake::Answer(1, 0x21, 0, {2, 5, 9}), -1},
                      Case{"set ID sends the low byte", [] { return QM_SetReaderID(0, 0x105); },
                           Request(0x00, 0x24, {0x05}), fake::Answer(0, 0x24, 0, {}), 1},
                      Case{"set ID ignores the status", [] { return QM_SetReaderID(0, 9); },
                           Request(0x00, 0x24, {0x09}), fake::Answer(0, 0x24, 0x11, {}), 1},
                      Case{"baud 57600 is index 5", [] { return QM_ChangeBaud(0, 57600); },
                           Request(0x00, 0x28, {0x05}), fake::Answer(0, 0x28, 0, {}), 1},
                      Case{"baud 115200 is index 6", [] { return QM_ChangeBaud(0, 115200); },
                           Request(0x00, 0x28, {0x06}), fake::Answer(0, 0x28, 0, {}), 1},
                      Case{"baud 14400 is index 3", [] { return QM_ChangeBaud(0, 14400); },
                           Request(0x00, 0x28, {0x03}), fake::Answer(0, 0x28, 0, {}), 1},
                      Case{"baud 0 is index 3", [] { return QM_ChangeBaud(0, 0); },
                           Request(0x00, 0x28, {0x03}), fake::Answer(0, 0x28, 0, {}), 1},
                      Case{"baud ignores the status", [] { return QM_ChangeBaud(0, 9600); },
                           Request(0x00, 0x28, {0x00}), fake::Answer(0, 0x28, 0xFD, {}), 1},
                      Case{"set power 300 sends 0x2C", [] { return QM_SetPower(0, 300); },
                           Request(0x00, 0x2F, {0x2C}), fake::Answer(0, 0x2F, 0, {}), 1},
                      Case{"set power refused gives -2", [] { return QM_SetPower(0, 31); },
                           Request(0x00, 0x2F, {0x1F}), fake::Answer(0, 0x2F, 0xFD, {}), -2},
                      Case{"set work mode sends two bytes and zeros",
                           [] { return QM_SetWorkMode(0, kRecord); }, Request(0x00, 0x35, {1, 2, 0, 0, 0, 0}),
                           fake::Answer(0, 0x35, 0, {}), 1},
                      Case{"set work mode refused", [] { return QM_SetWorkMode(0, kRecord); },
                           Request(0x00, 0x35, {1, 2, 0, 0, 0, 0}), fake::Answer(0, 0x35, 4, {}), -1},
                      Case{"get work mode", [] { return QM_GetWorkMode(0, g_mode); }, Request(0x00, 0x36, {}),
                           fake::Answer(0, 0x36, 0, {9, 8, 7, 6, 5, 4}), 1},
                      Case{"answer with another command code is still the answer",
                           [] { return QM_GetReaderVersion(0); }, Request(0x00, 0x21, {}),
                           fake::Answer(0, 0x99, 0, kInfo), 517}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ReaderOutputs, WorkModeCopiedOnlyOnSuccess) {
  fake::SerialSeam seam;
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  unsigned char mode[6];
  std::memset(mode, 0xCC, sizeof mode);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x36, 5, {9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(QM_GetWorkMode(0, mode), -1);
  EXPECT_EQ(mode[0], 0xCC);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x36, 0, {9, 8, 7}));  // cut short
  EXPECT_EQ(QM_GetWorkMode(0, mode), -1);
  EXPECT_EQ(mode[0], 0xCC);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x36, 0, {9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(QM_GetWorkMode(0, mode), 1);
  EXPECT_EQ(Bytes(mode, mode + 6), (Bytes{9, 8, 7, 6, 5, 4}));
  QM_ComFree();
}

TEST(ReaderOutputs, HidOnlyExportsSendNothingOnSerial) {
  fake::SerialSeam seam;
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  unsigned char buf[1024];
  EXPECT_EQ(QM_GetReaderSerial(0, buf), -254);
  EXPECT_EQ(QM_GetReaderNo(0, buf), -254);
  EXPECT_EQ(QM_Buzzer(0, 1, 1, 1), -254);
  EXPECT_EQ(QM_Led(0, 2, 1, 0, 1, 1), -254);
  EXPECT_EQ(QM_SetInventoryThreshold(0, 80), -254);
  EXPECT_EQ(QM_GetInventoryThreshold(0), -254);
  EXPECT_TRUE(seam.line->written.empty());
  QM_ComFree();
}

}  // namespace
