// USB HID transport: finding the reader, cutting requests into reports,
// joining answers, the per-report wait, and answers that break the format.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/PccommHid.h"
#include "exports/ModuleState.h"
#include "protocol/Untfunction.h"
#include "fake_hid.h"
#include "hid_reader.h"
#include "qm900.h"

namespace {

using fakehid::Bytes;
using fakehid::HidAnswer;
using fakehid::Report;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

const Bytes kOpenQuery = {0x00, 0x07, 0x00, 0x00, 0xF8, 0x02, 0xFD};

// Drops the 42 exports' HID link, as closing the device does; 1 as ever.
int CloseModuleHid() {
  qm900::State().usb.conn.hid.reset();
  return 1;
}

// A reader opened through QM_USBHIDInitial, its open query answered.
class HidOpened : public ::testing::Test {
 protected:
  void SetUp() override {
    reader = seam.system->Add();
    reader->responder = fakehid::AnswerOpenQuery(0);
    ASSERT_EQ(QM_USBHIDInitial(), 1);
    reader->responder = nullptr;
    reader->written.clear();
    reader->read_waits.clear();
  }
  void TearDown() override { QM_USBHIDFree(); }

  fakehid::HidSeam seam;
  std::shared_ptr<fakehid::Device> reader;
};

TEST_F(HidOpened, RequestIsCutInto63ByteChunks) {
  struct Case {
    size_t length;
    std::vector<uint8_t> chunks;
  } cases[] = {
      {62, {62}},
      {63, {63, 0}},  // a full last chunk needs an empty report after it
      {126, {63, 63, 0}},
      {130, {63, 63, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    reader->written.clear();
    const Bytes message = Pattern(c.length);
    EXPECT_EQ(qm900::HidWrite(qm900::State().usb.conn.hid.get(), message.data(),
                              static_cast<int32_t>(message.size())),
              1);
    ASSERT_EQ(reader->written.size(), c.chunks.size());
    std::ptrdiff_t at = 0;
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      const Bytes& r = reader->written[k];
      ASSERT_EQ(r.size(), 65u);
      EXPECT_EQ(r[0], 0);  // report ID
      EXPECT_EQ(r[1], c.chunks[k]);
      const auto n = static_cast<std::ptrdiff_t>(c.chunks[k]);
      const Bytes expected_body = Bytes(message.begin() + at, message.begin() + at + n);
      EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 2 + n), expected_body);
      EXPECT_EQ(Bytes(r.begin() + 2 + n, r.end()), Bytes(63 - c.chunks[k], 0));
      at += n;
    }
  }
}

TEST_F(HidOpened, AnswerChunksAreJoinedUpToTheFirstShortOne) {
  struct Case {
    std::vector<uint8_t> chunks;
    int32_t expected;
  } cases[] = {
      {{63, 10}, 73},
      {{0}, 0},       // a single empty report is an empty message
      {{63, 0}, 63},  // a full chunk is followed by an empty report
      {{5, 63}, 5},   // the message ends at the short chunk; the rest waits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    reader->arrivals.clear();
    Bytes expected;
    uint8_t next = 1;
    for (uint8_t chunk : c.chunks) {
      Bytes body(chunk);
      for (auto& b : body) b = next++;
      reader->Arrive(10, Report(chunk, body));
      if (expected.size() == static_cast<size_t>(c.expected)) continue;
      expected.insert(expected.end(), body.begin(), body.end());
    }
    expected.resize(static_cast<size_t>(c.expected));
    uint8_t buf[qm900::kBufSize];
    int32_t got = -7;
    EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 1), c.expected);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(Bytes(buf, buf + got), expected);
  }
}

TEST_F(HidOpened, SilentReaderCostsOneReportWaitPerPass) {
  struct Case {
    int32_t units;
    std::vector<int> waits;
  } cases[] = {
      {1, {2000}},         // 200 ms time-out, but a report wait is 2000 ms
      {10, {2000}},        // 2000 ms: one pass reaches it
      {11, {2000, 2000}},  // 2200 ms: a second pass starts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    reader->read_waits.clear();
    const uint32_t start = seam.clock->now;
    uint8_t buf[qm900::kBufSize];
    int32_t got = -7;
    EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, c.units), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(reader->read_waits, c.waits);
    EXPECT_EQ(seam.clock->now - start, 2000u * c.waits.size());
  }
}

TEST_F(HidOpened, MessageUnderWayIsReadToItsEndPastTheTimeOut) {
  reader->Arrive(100, Report(63, Pattern(63)));
  reader->Arrive(1900, Report(63, Pattern(63)));  // 1.8 s after the first: within a report wait
  reader->Arrive(3800, Report(4, {1, 2, 3, 4}));
  uint8_t buf[qm900::kBufSize];
  int32_t got = 0;
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 1), 130);
  EXPECT_EQ(Bytes(buf + 126, buf + 130), (Bytes{1, 2, 3, 4}));
}

TEST_F(HidOpened, ReportsThatBreakTheFormatStayInsideTheBuffers) {
  // A chunk length above 63 is taken as 63: the report cannot carry more,
  // and the message goes on.
  reader->Arrive(10, Report(200, Pattern(63)));
  reader->Arrive(20, Report(2, {0xAA, 0xBB}));
  uint8_t buf[qm900::kBufSize];
  int32_t got = 0;
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 1), 65);
  EXPECT_EQ(buf[62], 63);
  EXPECT_EQ(buf[63], 0xAA);

  // An answer longer than the receive buffer: nothing lands past it, and
  // the message is dropped rather than handed on cut.
  reader->Answer(10, Pattern(136));
  uint8_t small[80];
  std::memset(small, 0xEE, sizeof small);
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), small, 70, &got, 1), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Bytes(small + 70, small + 80), Bytes(10, 0xEE));

  // A report shorter than its chunk length claims: only what came is taken.
  reader->Arrive(10, Bytes{0x00, 0x09, 0x11, 0x22});
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 1), 2);
}

TEST_F(HidOpened, EndlessFullChunksAndAVanishedDeviceEndTheReceive) {
  // Full chunks for ever: the receive gives up once the message is past
  // the largest answer a frame may have.
  for (int i = 0; i < 200; ++i) reader->Arrive(1, Report(63, Pattern(63)));
  uint8_t buf[qm900::kBufSize];
  int32_t got = -7;
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 1), 0);
  EXPECT_LE(reader->read_waits.size(), 66u);

  // Unplugged halfway through a message: what came is returned at once,
  // without waiting out report waits on a dead device.
  reader->arrivals.clear();
  reader->Arrive(1, Report(63, Pattern(63)));
  reader->Arrive(2, {});  // the device goes away
  const uint32_t start = seam.clock->now;
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 5), 63);
  EXPECT_EQ(seam.clock->now - start, 2u);
}

TEST_F(HidOpened, LateReportsAreDiscardedBeforeTheNextRequest) {
  // The answer to an earlier request came after its receive had given up.
  reader->Answer(0, HidAnswer(0, 0x04, 0, {0x09, 0x09}));
  reader->responder = [](fakehid::Device& d, const Bytes&) {
    d.Answer(5, HidAnswer(0, 0x03, 0, {0x12, 0x34}));
  };
  EXPECT_EQ(QM_GetReaderID(0), 0x1234);
}

TEST(HidTransport, NothingOpenMeansMinusOneAndNoOutput) {
  fakehid::HidSeam seam;
  CloseModuleHid();
  const Bytes m = Pattern(10);
  EXPECT_EQ(qm900::HidWrite(qm900::State().usb.conn.hid.get(), m.data(), 10), -1);
  uint8_t buf[8] = {};
  int32_t got = -7;
  EXPECT_EQ(qm900::HidRead(qm900::State().usb.conn.hid.get(), buf, sizeof buf, &got, 1), -1);
  EXPECT_EQ(got, -7);
}

TEST(HidOpen, OpenQuerySetsTheInventoryThreshold) {
  struct Case {
    const char* what;
    std::function<void(fakehid::Device&, const Bytes&)> responder;
    int32_t threshold;
  } cases[] = {
      {"status 0, data 02 00 50",
       [](fakehid::Device& d, const Bytes&) {
         d.Answer(5, HidAnswer(0, 0xF8, 0, {0x02, 0x00, 0x50}));
       },
       80},
      {"refused", [](fakehid::Device& d, const Bytes&) { d.Answer(5, HidAnswer(0, 0xF8, 0x05, {})); }, 0},
      {"silent", nullptr, -1},
      {"bad XOR",
       [](fakehid::Device& d, const Bytes&) {
         Bytes a = HidAnswer(0, 0xF8, 0, {0x02, 0x00, 0x50});
         a.back() ^= 1;
         d.Answer(5, a);
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehid::HidSeam seam;
    auto reader = seam.system->Add();
    reader->responder = c.responder;
    qm900::State().usb.conn.threshold = 12345;
    EXPECT_EQ(QM_USBHIDInitial(), 1);  // found, whatever the query's fate
    EXPECT_EQ(qm900::State().mode, qm900::kModeHid);
    EXPECT_EQ(qm900::State().usb.conn.threshold, c.threshold);
    ASSERT_FALSE(reader->written.empty());
    EXPECT_EQ(reader->written[0], Report(7, kOpenQuery));
    EXPECT_EQ(reader->written.size(), 1u);
    QM_USBHIDFree();
  }
}

TEST(HidOpen, FirstMatchingDeviceWinsAndOthersAreClosed) {
  fakehid::HidSeam seam;
  auto keyboard = seam.system->Add(0x046D, 0xC31C);
  auto mute = seam.system->Add();
  mute->attributes_readable = false;  // cannot be told apart: not a match
  auto reader = seam.system->Add();
  auto second_reader = seam.system->Add();
  reader->responder = fakehid::AnswerOpenQuery(7);
  EXPECT_EQ(QM_USBHIDInitial(), 1);
  for (const auto& other : {keyboard, mute}) {
    EXPECT_EQ(other->attributes_opened, 1);
    EXPECT_EQ(other->attributes_open, 0);
    EXPECT_EQ(other->io_opened, 0);
  }
  EXPECT_EQ(reader->attributes_open, 1);  // held until the device is closed
  EXPECT_EQ(reader->io_open, 1);
  EXPECT_EQ(second_reader->attributes_opened, 0);
  EXPECT_EQ(qm900::State().usb.conn.threshold, 7);

  // Opening again releases the first connection before looking anew.
  EXPECT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(reader->attributes_opened, 2);
  EXPECT_EQ(reader->attributes_open, 1);
  EXPECT_EQ(reader->io_open, 1);

  // Closing twice closes each handle once and reports 1 both times.
  EXPECT_EQ(CloseModuleHid(), 1);
  EXPECT_EQ(reader->attributes_open, 0);
  EXPECT_EQ(reader->io_open, 0);
  EXPECT_EQ(CloseModuleHid(), 1);
  EXPECT_EQ(reader->attributes_open, 0);
  EXPECT_EQ(reader->io_open, 0);
  EXPECT_EQ(QM_USBHIDFree(), 0);
  EXPECT_EQ(qm900::State().mode, qm900::kModeClosed);
}

TEST(HidOpen, UnreadableDetailOrNoDeviceFindsNothing) {
  fakehid::HidSeam seam;
  qm900::State().mode = qm900::kModeClosed;
  EXPECT_EQ(QM_USBHIDInitial(), -1);  // nothing present
  EXPECT_EQ(seam.clock->now, 1000u);  // and no time spent waiting

  auto unnamed = seam.system->Add();
  unnamed->detail_readable = false;
  auto reader = seam.system->Add();
  EXPECT_EQ(QM_USBHIDInitial(), -1);  // the enumeration ends at the unnamed one
  EXPECT_EQ(reader->attributes_opened, 0);
  EXPECT_EQ(unnamed->attributes_opened, 0);
  EXPECT_EQ(qm900::State().mode, qm900::kModeClosed);
}

TEST(HidOpen, DeviceWhoseIoCannotOpenIsFoundButMute) {
  fakehid::HidSeam seam;
  auto reader = seam.system->Add();
  reader->io_openable = false;
  EXPECT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(qm900::State().usb.conn.threshold, -1);  // the open query could not be sent
  EXPECT_EQ(QM_GetReaderVersion(0), -1);
  EXPECT_EQ(QM_USBHIDFree(), 0);
  EXPECT_EQ(reader->attributes_open, 0);
}

// The library against the emulator's HID reader in-process: two sides
// written apart agree on frames that span several reports.
TEST(HidExchange, LongAnswerFromTheEmulatedReader) {
  fakehid::HidSeam seam;
  sim::World world;
  sim::HidReader emulated(world);
  emulated.serial_number = Pattern(70);  // a 77-byte answer: two reports
  emulated.threshold = 0x50;
  auto reader = seam.system->Add();
  reader->responder = [&emulated](fakehid::Device& d, const Bytes& message) {
    for (const Bytes& answer : emulated.HandleMessage(message)) d.Answer(3, answer);
  };
  ASSERT_EQ(QM_USBHIDInitial(), 1);
  EXPECT_EQ(qm900::State().usb.conn.threshold, 0x50);
  uint8_t serial[qm900::kBufSize] = {};
  EXPECT_EQ(QM_GetReaderSerial(0, serial), 70);
  EXPECT_EQ(Bytes(serial, serial + 70), Pattern(70));
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0201);
  EXPECT_EQ(QM_SetInventoryThreshold(0, 70000), 1);
  EXPECT_EQ(emulated.threshold, 70000 & 0xFFFF);
  EXPECT_EQ(qm900::State().usb.conn.threshold, 70000);
  QM_USBHIDFree();
}

}  // namespace
