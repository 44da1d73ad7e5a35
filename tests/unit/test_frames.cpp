// Frames and checksum: the worked examples and the limits of both layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exports/ModuleState.h"
#include "protocol/Untfunction.h"
#include "fake_serial.h"
#include "qm900.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 0x6F91 is the published check value of the reflected CCITT CRC that starts at 0xFFFF and has no
// final inversion. The zero-length call returns that start value and passes null, so the pointer
// must not be read when the count is 0.
TEST(Crc16, CheckValueAndEmpty) {
  const char* nine = "123456789";
  EXPECT_EQ(qm900::CalcCrc16(reinterpret_cast<const uint8_t*>(nine), 9), 0x6F91);
  EXPECT_EQ(qm900::CalcCrc16(nullptr, 0), 0xFFFF);
}

// The answer has two data bytes, so its length byte is 7 and the frame is 8 bytes long. Running
// the CRC on through its own two bytes, stored low byte first, leaves 0, so a receiver can check a
// frame without taking the CRC out first.
TEST(Crc16, WholeFrameChecksToZero) {
  const Bytes f = fake::Answer(0x07, 0x21, 0x00, {0x01, 0x05});
  EXPECT_EQ(qm900::CalcCrc16(f.data(), static_cast<uint8_t>(f.size())), 0);
}

// The seam is a member, so it is in place before SetUp opens the port and outlives the close in
// TearDown.
class SerialFrames : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can take an open port for
  // granted.
  void SetUp() override { ASSERT_EQ(QM_ComInitial(1, 19200), 1); }
  void TearDown() override { QM_ComFree(); }
  fake::SerialSeam seam;
};

TEST_F(SerialFrames, RequestLayouts) {
  struct Case {
    uint8_t command;
    int32_t address;
    Bytes data;
    Bytes wire;
  } cases[] = {
      {0x21, 0xFF, {}, {0x04, 0xFF, 0x21, 0x19, 0x95}},   // the worked example
      {0x21, 0x1FF, {}, {0x04, 0xFF, 0x21, 0x19, 0x95}},  // only the low 8 address bits
  };
  for (const Case& c : cases) {
    // The line keeps what earlier requests wrote, so without this the size check of 1 would fail
    // on the second case.
    seam.line->written.clear();
    EXPECT_EQ(qm900::SendCommand(qm900::ModuleRecord(), c.command, c.address,
                                 static_cast<int32_t>(c.data.size()), c.data.data()),
              static_cast<int32_t>(c.wire.size()));
    ASSERT_EQ(seam.line->written.size(), 1u);
    EXPECT_EQ(seam.line->written[0], c.wire);
  }
  // With data: length byte n + 4, CRC over everything before it, low byte first.
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  seam.line->written.clear();
  // Three data bytes give length 3 + 4 = 7. The length byte does not count itself, so 8 bytes go
  // out, and that total is the return value.
  EXPECT_EQ(qm900::SendCommand(qm900::ModuleRecord(), 0x24, 3, 3, data), 8);
  const Bytes& w = seam.line->written.at(0);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), (Bytes{0x07, 0x03, 0x24, 0xAA, 0xBB, 0xCC}));
  // The CRC bytes are checked through the zero remainder, which holds only if they are right and
  // in the right order.
  EXPECT_EQ(qm900::CalcCrc16(w.data(), 8), 0);
}

// The length byte holds n + 4. With 252 data bytes that is 256, which no longer fits, while 251
// gives 255 (0xFF) and a frame of 256 bytes.
TEST_F(SerialFrames, RequestTooLongForTheLengthByteIsRefused) {
  std::vector<uint8_t> data(252, 0x55);
  EXPECT_EQ(qm900::SendCommand(qm900::ModuleRecord(), 0x01, 0, 252, data.data()), -1);
  EXPECT_EQ(qm900::SendCommand(qm900::ModuleRecord(), 0x01, 0, 251, data.data()), 256);
  // One frame on the line, the one for 251 bytes, shows that the refused request wrote nothing.
  EXPECT_EQ(seam.line->written.size(), 1u);
  EXPECT_EQ(seam.line->written[0][0], 0xFF);
}

// This uses no fixture, so no port is open. The result is 0 bytes sent, distinct from the -1 for a
// request that cannot be framed.
TEST(SendCommand, NothingOpenWritesNothing) {
  fake::SerialSeam seam;
  EXPECT_EQ(qm900::SendCommand(qm900::ModuleRecord(), 0x21, 0xFF, 0, nullptr), 0);
  EXPECT_TRUE(seam.line->written.empty());
}

// The cases are variations of one good frame. A result of 0 or more is the number of data bytes;
// the negative codes separate a frame that fails the size or CRC check (-1) from one with a right
// CRC but no room for a status (-2).
TEST(ParseFrame, SerialCases) {
  const Bytes good = fake::Answer(0x07, 0x21, 0x00, {0x01, 0x05});
  Bytes swapped = good;
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  // Length 5 is the smallest valid answer: address, command, status and two CRC bytes.
  const Bytes empty = fake::Answer(0x01, 0x24, 0x00, {});
  // A length byte below 5 with a right CRC: no status byte.
  Bytes short4 = {0x04, 0x01, 0x24};
  {
    // The CRC is made valid on purpose, so that the length check, not the CRC check, has to reject
    // the frame.
    const uint16_t crc = qm900::CalcCrc16(short4.data(), 3);
    short4.push_back(static_cast<uint8_t>(crc));
    short4.push_back(static_cast<uint8_t>(crc >> 8));
  }
  // A frame of 256 bytes (length byte 255): the 8-bit CRC count cannot cover it.
  Bytes full(256, 0x11);
  full[0] = 0xFF;

  struct Case {
    const char* name;
    Bytes frame;
    int received;  // -1: the frame's size
    int32_t result;
  } cases[] = {
      {"good", good, -1, 2},
      {"length 5: no data", empty, -1, 0},
      {"swapped CRC", swapped, -1, -1},
      {"one byte short", good, static_cast<int>(good.size()) - 1, -1},
      {"trailing bytes ignored",
       [&] {
         Bytes b = good;
         b.push_back(0x99);
         return b;
       }(),
       -1, 2},
      {"length below 5", short4, -1, -2},
      {"length 255", full, -1, -1},
      {"nothing", {}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These start values differ from what the good frame holds (address 7, command 0x21, first
    // data byte 0x01), so a stray write shows.
    int32_t address = -7;
    uint8_t command = 0xEE, status = 0xEE;
    uint8_t data[1024];
    std::memset(data, 0xCD, sizeof data);
    // The explicit count lets a case claim fewer bytes than its length byte announces: the good
    // frame needs 8 and "one byte short" passes 7.
    const int n = c.received < 0 ? static_cast<int>(c.frame.size()) : c.received;
    const int32_t r = qm900::ParseFrameIn(qm900::kModeSerial, &address, &command, &status, n, c.frame.data(),
                                          data, sizeof data);
    EXPECT_EQ(r, c.result);
    if (r < 0) {  // a rejected frame leaves every output as it was
      EXPECT_EQ(address, -7);
      EXPECT_EQ(command, 0xEE);
      EXPECT_EQ(data[0], 0xCD);
    }
  }
  int32_t address = 0;
  // The status starts at 0xEE, so the 0 expected below must have been written by the parser.
  uint8_t command = 0, status = 0xEE, data[1024];
  ASSERT_EQ(qm900::ParseFrameIn(qm900::kModeSerial, &address, &command, &status,
                                static_cast<int32_t>(good.size()), good.data(), data, 1024),
            2);
  EXPECT_EQ(address, 7);
  EXPECT_EQ(command, 0x21);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data[0], 0x01);
  EXPECT_EQ(data[1], 0x05);
}

// With this byte added, the XOR over the whole frame is 0.
Bytes HidFrame(Bytes body) {  // appends the XOR byte
  uint8_t x = 0;
  for (uint8_t b : body) x ^= b;
  body.push_back(x);
  return body;
}

// HID frames carry six bytes before the data and one XOR byte after it, so the data count is the
// received size minus 7. The address is two bytes, high byte first: 0x12, 0x34 gives 0x1234. Bad
// check bytes give -2 here, where the serial layout gives -1.
TEST(ParseFrame, HidCases) {
  const Bytes seven = HidFrame({0x00, 0x05, 0x12, 0x34, 0x03, 0x00});
  const Bytes six = HidFrame({0x00, 0x04, 0x00, 0x00, 0x03});
  Bytes bad_xor = HidFrame({0x00, 0x07, 0x00, 0x01, 0x04, 0x00, 0x02, 0x05});
  bad_xor.back() ^= 1;
  // The length field says 0x99 but the XOR holds: the count received decides.
  const Bytes lying = HidFrame({0x00, 0x99, 0x00, 0x01, 0x04, 0x00, 0x02, 0x05});
  struct Case {
    const char* name;
    Bytes frame;
    int32_t result;
  } cases[] = {
      {"7 bytes: no data", seven, 0},     {"6 bytes", six, -1}, {"bad XOR", bad_xor, -2},
      {"length field ignored", lying, 2}, {"empty", {}, -7},
  };
  // The -7 expected for the empty frame is a return code; the -7 in address is only the marker for
  // "not written".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t address = -7;
    uint8_t command = 0, status = 0, data[1024];
    EXPECT_EQ(qm900::ParseFrameIn(qm900::kModeHid, &address, &command, &status,
                                  static_cast<int32_t>(c.frame.size()), c.frame.data(), data, 1024),
              c.result);
    if (c.result < 0) {
      EXPECT_EQ(address, -7);
    }
  }
  int32_t address = 0;
  uint8_t command = 0, status = 0, data[1024];
  ASSERT_EQ(qm900::ParseFrameIn(qm900::kModeHid, &address, &command, &status, 7, seven.data(), data, 1024),
            0);
  EXPECT_EQ(address, 0x1234);
  EXPECT_EQ(command, 0x03);
}

// The frame has 40 data bytes. A capacity of 32 must refuse it and a capacity of exactly 40 must
// accept it.
TEST(ParseFrame, DataLongerThanTheDestinationIsRejected) {
  Bytes body = {0x00, 0x00, 0x00, 0x00, 0x05, 0x00};
  body.resize(6 + 40, 0xAB);
  const Bytes f = HidFrame(body);
  int32_t address = 0;
  uint8_t command = 0, status = 0;
  uint8_t data[41];
  // A guard byte just past the 32 bytes the first call may use.
  data[32] = 0x5A;
  EXPECT_EQ(qm900::ParseFrameIn(qm900::kModeHid, &address, &command, &status, static_cast<int32_t>(f.size()),
                                f.data(), data, 32),
            -2);
  EXPECT_EQ(data[32], 0x5A);
  EXPECT_EQ(qm900::ParseFrameIn(qm900::kModeHid, &address, &command, &status, static_cast<int32_t>(f.size()),
                                f.data(), data, 40),
            40);
}

}  // namespace
