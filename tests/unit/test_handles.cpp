// Reader handles over the fakes: URIs, the error code of each kind of
// failure, several handles at once, independence from the 42 exports, tag
// records, and the trace with its masked passwords.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handles/Uri.h"
#include "fake_hid.h"
#include "fake_serial.h"
#include "gen2_tags.h"
#include "hid_reader.h"
#include "qm900.h"
#include "qm900_reader.h"
#include "serial_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- URIs ----------------------------------------------------------------------

TEST(HandleUri, ParsesWhatItShouldAndNothingElse) {
  // Rows pair a URI with the code both parsers must give and the canonical text. Canonical text
  // has the scheme in lower case, the port number without leading zeros, and the rate spelled out
  // for a serial port, with 19200 filled in when the URI names none.
  struct Case {
    const char* uri;
    int code;
    // Compared only when the code is QM_OK, so refused rows leave it null.
    const char* canonical;
  } cases[] = {
      {"com:3", QM_OK, "com:3?baud=19200"},
      {"COM:3?baud=115200", QM_OK, "com:3?baud=115200"},
      {"com:010", QM_OK, "com:10?baud=19200"},  // decimal, whatever the zeros
      {"com:255", QM_OK, "com:255?baud=19200"},
      {"serial:/dev/ttyUSB0?baud=9600", QM_OK, "serial:/dev/ttyUSB0?baud=9600"},
      {"hid:", QM_OK, "hid:"},
      {"hid:/dev/hidraw3", QM_OK, "hid:/dev/hidraw3"},
      {"com:0", QM_E_URI, nullptr},
      {"com:256", QM_E_URI, nullptr},
      {"com:-1", QM_E_URI, nullptr},
      {"com:+3", QM_E_URI, nullptr},
      {"com:3x", QM_E_URI, nullptr},
      {"com:", QM_E_URI, nullptr},
      {"com:99999999999", QM_E_URI, nullptr},
      {"com:3?baud=12345", QM_E_URI, nullptr},  // not a rate the reader knows
      {"com:3?baud=", QM_E_URI, nullptr},
      {"com:3?", QM_E_URI, nullptr},
      {"com:3?parity=even", QM_E_URI, nullptr},
      {"com:3?baud=9600&baud=19200", QM_E_URI, nullptr},
      {"serial:", QM_E_URI, nullptr},
#ifndef _WIN32
      {"serial:ttyUSB0", QM_E_URI, nullptr},  // a device node, by absolute path
#endif
      {"serial:/dev/tty\nUSB0", QM_E_URI, nullptr},
      {"hid:?baud=9600", QM_E_URI, nullptr},
      {"tcp:127.0.0.1", QM_E_URI, nullptr},
      {"", QM_E_URI, nullptr},
      {"com3", QM_E_URI, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    qm900::ReaderUri parsed;
    EXPECT_EQ(qm900::ParseReaderUri(c.uri, &parsed), c.code);
    EXPECT_EQ(qm_check_uri(c.uri), c.code);  // the export answers as the parser does
    if (c.code == QM_OK) {
      EXPECT_EQ(qm900::CanonicalUri(parsed), c.canonical);
    }
  }
  // QM_URI_MAX slashes after the seven characters of "serial:" make the URI itself too long,
  // before any rate is added.
  const std::string longest(QM_URI_MAX, '/');
  qm900::ReaderUri parsed;
  EXPECT_EQ(qm900::ParseReaderUri(("serial:" + longest).c_str(), &parsed), QM_E_URI);
  // A URI that fits but whose canonical form (with the rate added) would not
  // fit qm_uri's buffer is refused; one whose canonical form just fits is not.
  const std::string rate = "?baud=19200";
  // The prefix takes 7 characters, the rate 11 and the terminator 1, so room is QM_URI_MAX - 19.
  // One slash and room x's give a canonical form of 7 + 1 + room + 11 = QM_URI_MAX characters, one
  // too many once the terminator is counted; one x fewer just fits.
  const size_t room = QM_URI_MAX - 1 - std::string("serial:").size() - rate.size();
  EXPECT_EQ(qm900::ParseReaderUri(("serial:/" + std::string(room, 'x')).c_str(), &parsed), QM_E_URI);
  EXPECT_EQ(qm_check_uri(("serial:/" + std::string(room, 'x')).c_str()), QM_E_URI);
  ASSERT_EQ(qm900::ParseReaderUri(("serial:/" + std::string(room - 1, 'x')).c_str(), &parsed), QM_OK);
  EXPECT_EQ(qm900::CanonicalUri(parsed).size(), size_t{QM_URI_MAX - 1});
  EXPECT_EQ(qm900::ParseReaderUri(nullptr, &parsed), QM_E_ARG);
  EXPECT_EQ(qm_check_uri(nullptr), QM_E_ARG);
  // A well-formed URI is all the check looks at: the device need not exist.
  const char* absent = "serial:/nonexistent/qm900-no-such-port?baud=9600";
  EXPECT_EQ(qm_check_uri(absent), QM_OK);
  // No SerialSeam exists in this test, so the open is not answered by a fake line. The same URI
  // passes the check and fails the open, which keeps a malformed URI apart from a missing device.
  qm_reader* none = nullptr;
  EXPECT_EQ(qm_open(absent, &none), QM_E_NO_DEVICE);

  // Starts as a non-null pointer that is never followed. Had it started null, the check below
  // would pass even if qm_open left the output alone on failure.
  qm_reader* r = reinterpret_cast<qm_reader*>(&parsed);  // must be overwritten
  EXPECT_EQ(qm_open("bogus:", &r), QM_E_URI);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(qm_open("com:1", nullptr), QM_E_ARG);
}

// ---- a serial handle on a fake line ---------------------------------------------------

class SerialHandle : public ::testing::Test {
 protected:
  // The fixture's seam is built before this runs and destroyed after TearDown, so the handle opens
  // and closes while the fake line is in place. If the open fails, r stays null and TearDown still
  // calls qm_close, which accepts null.
  void SetUp() override { ASSERT_EQ(qm_open("com:1", &r), QM_OK); }
  void TearDown() override { qm_close(r); }
  fake::SerialSeam seam;
  qm_reader* r = nullptr;
};

// Every way an exchange can fail gives its own code.
TEST_F(SerialHandle, EachFailureKindHasItsCode) {
  // The arguments are address, command, status and data. The first two data bytes are the version,
  // so the row that succeeds expects major 1 and minor 5.
  const Bytes version = fake::Answer(0, 0x21, 0, {0x01, 0x05, 9, 3, 0x4E, 0, 20, 10});
  Bytes bad_crc = version;
  // One flipped bit in the last CRC byte leaves length, address and data intact, so the checksum
  // is the sole reason to refuse the frame.
  bad_crc.back() ^= 0x01;
  struct Case {
    const char* what;
    // Runs when a request is written to the fake line and may queue bytes to arrive later; a null
    // responder leaves the line silent.
    std::function<void(fake::Line&, const Bytes&)> responder;
    int code;
  } cases[] = {
      {"silent", nullptr, QM_E_TIMEOUT},
      {"half a frame",
       [&](fake::Line& l, const Bytes&) { l.Arrive(5, Bytes(version.begin(), version.begin() + 6)); },
       QM_E_TIMEOUT},
      {"bad CRC", [&](fake::Line& l, const Bytes&) { l.Arrive(5, bad_crc); }, QM_E_CHECKSUM},
      {"length byte below 5",
       [](fake::Line& l, const Bytes&) {
         // The length byte counts all that follows it. Address, command and two CRC bytes make 4,
         // while the shortest real answer also has a status byte and so makes 5.
         l.Arrive(5, fake::SerialFrame({0, 0x21}));
       },
       QM_E_MALFORMED},
      {"refused with status 0x0B", fake::Reply(fake::Answer(0, 0x21, 0x0B, {})), QM_E_STATUS(0x0B)},
      {"too short to hold the version", fake::Reply(fake::Answer(0, 0x21, 0, {0x01})), QM_E_MALFORMED},
      {"gone", [](fake::Line& l, const Bytes&) { l.gone = true; }, QM_E_GONE},
      {"answers", fake::Reply(version), QM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one line and one handle, so the "gone" row's flag has to be cleared or the
    // row after it would fail too. That last row also shows the handle still working after seven
    // failures.
    seam.line->gone = false;
    seam.line->responder = c.responder;
    // -1 cannot come from the answer's version bytes, so it shows whether a failed call touched
    // its outputs.
    int major = -1, minor = -1;
    EXPECT_EQ(qm_get_version(r, QM_ADDRESS_DEFAULT, &major, &minor), c.code);
    if (c.code == QM_OK) {
      EXPECT_EQ(major, 1);
      EXPECT_EQ(minor, 5);
    } else {
      EXPECT_EQ(major, -1);  // outputs only on success
    }
  }
  // The reader's status byte travels inside the error code, and qm_strerror takes it back out to
  // print it as two hex digits.
  EXPECT_STREQ(qm_strerror(QM_E_STATUS(0x0B)), "the reader refused with status 0x0B");
  EXPECT_STREQ(qm_strerror(QM_E_TIMEOUT), "no answer from the reader within the time-out");
  EXPECT_STREQ(qm_strerror(-9999), "unknown error code");
}

// Refusals before anything is sent: a value outside its field, an operation
// the model lacks, a NULL output.
TEST_F(SerialHandle, RefusedUnsentArguments) {
  seam.line->responder = fake::Reply(fake::Answer(0, 0x02, 0, {}));
  const uint8_t epc[12] = {};
  uint8_t out[8];
  size_t n = 0;
  int v = 0;
  // The calls run while this list is being built, in the order written; the loop below merely
  // compares the stored codes.
  const std::vector<std::pair<const char*, int>> calls = {
      {"address 256", qm_set_power(r, 256, 10)},
      {"power 256", qm_set_power(r, 0, 256)},
      {"bank 4", qm_read(r, 0, epc, 12, 4, 0, 1, 0, out, sizeof out, &n)},
      {"start word 256", qm_read(r, 0, epc, 12, 3, 256, 1, 0, out, sizeof out, &n)},
      {"EPC of 63 bytes", qm_kill(r, 0, epc, 63, 0)},
      {"NULL EPC", qm_kill(r, 0, nullptr, 12, 0)},
      {"odd write", qm_write(r, 0, epc, 12, 3, 0, 0, out, 3)},
      {"lock target 5", qm_lock(r, 0, epc, 12, 5, 0, 0)},
      {"baud 12345", qm_change_baud(r, 0, 12345)},
      {"NULL output", qm_get_power(r, 0, nullptr)},
      {"NULL handle", qm_get_power(nullptr, 0, &v)},
  };
  for (const auto& c : calls) EXPECT_EQ(c.second, QM_E_ARG) << c.first;
  // An operation the serial model lacks has a code of its own, so a caller can tell it from a bad
  // argument.
  EXPECT_EQ(qm_buzzer(r, 0, 1, 1, 1), QM_E_NOT_SUPPORTED);
  EXPECT_EQ(qm_get_threshold(r, 0, &v), QM_E_NOT_SUPPORTED);
  // Nothing clears the record of written frames, so this one check covers the thirteen calls
  // above, and also shows that opening a serial handle in SetUp sent nothing.
  EXPECT_TRUE(seam.line->written.empty());
  EXPECT_EQ(qm_model(r), QM_MODEL_SERIAL);
  EXPECT_STREQ(qm_uri(r), "com:1?baud=19200");
}

// The inventory data is a count byte followed by records, each a length byte and that many EPC
// bytes. The records actually present decide the count handed back, and the reader's status is
// passed on beside it instead of becoming an error.
TEST_F(SerialHandle, InventoryRecordsAndTooSmall) {
  // Status 3, two records, the count byte claiming a third that is not there.
  seam.line->responder = fake::Reply(fake::Answer(0x07, 0x01, 3, {3, 2, 0xAA, 0xBB, 4, 1, 2, 3, 4}));
  qm_tag tags[4];
  size_t count = 0;
  int status = 0;
  ASSERT_EQ(qm_inventory(r, QM_ADDRESS_DEFAULT, nullptr, tags, 4, &count, &status), QM_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(Bytes(tags[0].epc, tags[0].epc + tags[0].epc_len), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(Bytes(tags[1].epc, tags[1].epc + tags[1].epc_len), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(tags[0].level, -1);  // the serial model has no level
  // The address comes from the answer, 0x07 here, although the request went to the broadcast
  // address.
  EXPECT_EQ(tags[1].address, 0x07);
  // The bound is 1.6 billion seconds written in microseconds. A stamp in milliseconds, or one
  // counted from start-up, would fall far below it.
  EXPECT_GT(tags[0].time_us, 1600000000LL * 1000000);
  // The request went out plain, to the broadcast address.
  EXPECT_EQ(seam.line->written.back(), fake::Request(0xFF, 0x01, {}));

  // The same two-record answer meets room for one. The inventory fills what fits and reports the
  // full number, so the caller learns how large an array to bring.
  qm_tag one[1];
  EXPECT_EQ(qm_inventory(r, 0, nullptr, one, 1, &count, &status), QM_E_TOO_SMALL);
  EXPECT_EQ(count, 2u);  // what the answer held; the first one is there
  EXPECT_EQ(one[0].epc_len, 2);

  // A record that runs past the answer: no inventory at all.
  seam.line->responder = fake::Reply(fake::Answer(0, 0x01, 1, {1, 9, 0xAA}));
  // The record claims 9 EPC bytes and one follows, so the whole answer is refused even though its
  // count byte and CRC are right.
  EXPECT_EQ(qm_inventory(r, 0, nullptr, tags, 4, &count, &status), QM_E_MALFORMED);
  // A status outside 1..4 is the reader's refusal.
  seam.line->responder = fake::Reply(fake::Answer(0, 0x01, 0xFB, {}));
  EXPECT_EQ(qm_inventory(r, 0, nullptr, tags, 4, &count, &status), QM_E_STATUS(0xFB));
}

// Unlike an inventory, a read is all or nothing: 20 bytes into room for 4 copies none of them but
// still reports the length needed.
TEST_F(SerialHandle, DataThatDoesNotFitTheRoomIsNotWritten) {
  seam.line->responder = fake::Reply(fake::Answer(0, 0x02, 0, Bytes(20, 0x5A)));
  const uint8_t epc[2] = {1, 2};
  // The nines are a marker; 0x5A in the first byte would mean part of the answer had been copied.
  uint8_t out[4] = {9, 9, 9, 9};
  size_t n = 0;
  EXPECT_EQ(qm_read(r, 0, epc, 2, 3, 0, 10, 0, out, sizeof out, &n), QM_E_TOO_SMALL);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(out[0], 9);
  uint8_t big[32];
  EXPECT_EQ(qm_read(r, 0, epc, 2, 3, 0, 10, 0, big, sizeof big, &n), QM_OK);
  // Start and count in words, up to 255 each (the exports' byte counts stop
  // at word 127).
  EXPECT_EQ(qm_read(r, 0, epc, 2, 3, 200, 255, 0, big, sizeof big, &n), QM_OK);
  // The payload is the EPC length in words (2 bytes make 1), the EPC, bank 3, start word 200,
  // count 255 and a four-byte password. The fake answers with the same 20 bytes whatever the
  // count, and the read above still succeeds, because the size comes from the answer.
  EXPECT_EQ(seam.line->written.back(), fake::Request(0, 0x02, {1, 1, 2, 3, 200, 255, 0, 0, 0, 0}));
}

// The seam records each open as a port and rate pair. SetUp made the first entry, and the accepted
// change adds a second because the handle reopens its port at the new rate.
TEST_F(SerialHandle, ChangeBaudMovesTheHandlesPortToTheNewRate) {
  seam.line->responder = fake::Reply(fake::Answer(0, 0x28, 0, {}));
  ASSERT_EQ(qm_change_baud(r, 0, 115200), QM_OK);
  ASSERT_EQ(seam.opened.size(), 2u);
  EXPECT_EQ(seam.opened.back(), std::make_pair(1, 115200));
  EXPECT_STREQ(qm_uri(r), "com:1?baud=115200");
  // A refusal leaves the port as it was.
  seam.line->responder = fake::Reply(fake::Answer(0, 0x28, 0x01, {}));
  EXPECT_EQ(qm_change_baud(r, 0, 9600), QM_E_STATUS(1));
  // Still two entries: the port is reopened after the reader has accepted the new rate, so a
  // refusal causes no further open.
  EXPECT_EQ(seam.opened.size(), 2u);
}

// ---- opening -----------------------------------------------------------------------------

TEST(HandleOpen, EachReasonHasItsCode) {
  // Devices are added as the test goes on and named by order of arrival: the keyboard is fake0,
  // the locked reader fake1, the silent one fake2. Each failing open therefore depends on the
  // devices added before it.
  fake::SerialSeam seam;
  fakehid::HidSeam hid;
  qm_reader* r = nullptr;
  seam.refuse = true;
  EXPECT_EQ(qm_open("com:4", &r), QM_E_NO_DEVICE);
  EXPECT_EQ(qm_open("serial:/dev/nothing", &r), QM_E_NO_DEVICE);
  EXPECT_EQ(qm_open("hid:", &r), QM_E_NO_DEVICE);  // no reader present
  auto keyboard = hid.system->Add(0x046D, 0xC31C);
  EXPECT_EQ(qm_open("hid:fake0", &r), QM_E_NO_DEVICE);  // present, but no reader
  auto locked = hid.system->Add();
  locked->io_openable = false;  // EACCES
  EXPECT_EQ(qm_open("hid:fake1", &r), QM_E_PERMISSION);
  auto silent = hid.system->Add();
  // A handle treats an unanswered open query as a failed open, whereas QM_USBHIDInitial reports
  // success and leaves the threshold at -1.
  EXPECT_EQ(qm_open("hid:fake2", &r), QM_E_TIMEOUT);  // the open query got no answer
  EXPECT_EQ(silent->io_open, 0);                      // and the device was let go
  EXPECT_EQ(r, nullptr);
  silent->responder = fakehid::AnswerOpenQuery(0x33);
  // hid: takes the first reader whose device opens, past the locked one.
  ASSERT_EQ(qm_open("hid:", &r), QM_OK);
  EXPECT_EQ(silent->io_open, 1);
  // The handle keeps the URI it was asked for; the device that was picked does not replace it.
  EXPECT_STREQ(qm_uri(r), "hid:");
  EXPECT_EQ(qm_model(r), QM_MODEL_HID);
  qm_close(r);
  // Closing null has to be harmless, since the fixtures' TearDown does so whenever their open
  // failed.
  qm_close(nullptr);
}

// ---- the HID model, against the emulator in-process -----------------------------------------

class HidHandle : public ::testing::Test {
 protected:
  // The emulator's threshold and responder must be set before qm_open, which sends the open query
  // and keeps the threshold it returns. The single tag has level 0x60, above the threshold of
  // 0x20, so a plain inventory finds it.
  void SetUp() override {
    sim::PopulateGen2(world.gen2, 1, 5);
    world.gen2.tags[0].level = 0x60;
    device = seam.system->Add();
    device->responder = [this](fakehid::Device& d, const Bytes& message) {
      for (const Bytes& answer : emulated.HandleMessage(message)) d.Answer(3, answer);
    };
    emulated.threshold = 0x20;
    ASSERT_EQ(qm_open("hid:", &r), QM_OK);
  }
  void TearDown() override { qm_close(r); }
  fakehid::HidSeam seam;
  // Declared before the emulator because the emulator is constructed from it. The two stay linked,
  // so a test can change a tag here after opening and the next exchange sees the change.
  sim::World world;
  sim::HidReader emulated{world};
  std::shared_ptr<fakehid::Device> device;
  qm_reader* r = nullptr;
};

TEST_F(HidHandle, InventoryCarriesTheLevelAndTheThresholdReadAtOpen) {
  qm_tag tag;
  size_t count = 0;
  int status = -1;
  ASSERT_EQ(qm_inventory(r, QM_ADDRESS_DEFAULT, nullptr, &tag, 1, &count, &status), QM_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tag.level, 0x60);
  EXPECT_EQ(Bytes(tag.epc, tag.epc + tag.epc_len), world.gen2.tags[0].Epc());
  int threshold = 0;
  ASSERT_EQ(qm_get_threshold(r, 0, &threshold), QM_OK);
  EXPECT_EQ(threshold, 0x20);

  // Raising the threshold to 0x70 puts the tag's 0x60 below it. The next inventory answers with a
  // code of its own for this, not with QM_OK and a count of zero.
  ASSERT_EQ(qm_set_threshold(r, 0, 0x70), QM_OK);
  EXPECT_EQ(qm_inventory(r, 0, nullptr, &tag, 1, &count, &status), QM_E_BELOW_THRESHOLD);
  // 6B tags and read protection are missing from the HID model, the mirror image of the buzzer and
  // threshold on the serial one.
  EXPECT_EQ(qm_6b_inventory(r, 0, nullptr, 0, &count), QM_E_NOT_SUPPORTED);
  EXPECT_EQ(qm_read_protect(r, 0, nullptr, 0, 0), QM_E_NOT_SUPPORTED);
}

TEST_F(HidHandle, ModuleRefusalCarriesTheModulesErrorCode) {
  // Reserved memory holds the kill password in its first four bytes and the access password in the
  // last four, high byte first, so the access password here is 0x12345678.
  world.gen2.tags[0].reserved = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};  // access password set
  const Bytes epc = world.gen2.tags[0].Epc();
  uint8_t data[64];
  size_t n = 0;
  const int code = qm_read(r, 0, epc.data(), epc.size(), 3, 0, 2, 0x11111111, data, sizeof data, &n);
  // The refusal comes from the radio module behind the reader, and its codes have a range of their
  // own apart from QM_E_STATUS. The exact code does not matter here, just the range.
  EXPECT_TRUE(QM_IS_MODULE(code)) << code;
  EXPECT_EQ(qm_read(r, 0, epc.data(), epc.size(), 3, 0, 2, 0x12345678, data, sizeof data, &n), QM_OK);
  EXPECT_EQ(n, 4u);
}

// ---- trace -----------------------------------------------------------------------------------

struct Collected {
  // The three vectors run in parallel: index i in each belongs to the same traced frame.
  std::vector<std::string> texts;
  std::vector<Bytes> frames;
  std::vector<int> directions;
};

// The user pointer is the one given to qm_set_trace, here a Collected. Text and bytes are copied
// out, so the tests do not depend on how long the frame lives after the callback returns.
void QM_CALL Collect(void* user, const qm_trace_frame* f) {
  auto* c = static_cast<Collected*>(user);
  c->texts.emplace_back(f->text);
  c->frames.emplace_back(f->bytes, f->bytes + f->length);
  c->directions.push_back(f->direction);
  EXPECT_NE(f->uri, nullptr);
}

// True when needle occurs in hay as one unbroken run of bytes.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(SerialHandle, TraceMasksPasswordsInRequestsAndReservedMemoryInAnswers) {
  Collected seen;
  ASSERT_EQ(qm_set_trace(r, Collect, &seen), QM_OK);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x05, 0, {}));
  const uint8_t epc[4] = {0xE2, 0x00, 0x10, 0x20};
  ASSERT_EQ(qm_kill(r, 0, epc, 4, 0xA1B2C3D4), QM_OK);
  // One exchange gives two trace calls, the request and then its answer.
  ASSERT_EQ(seen.texts.size(), 2u);
  EXPECT_EQ(seen.directions, (std::vector<int>{QM_TRACE_SENT, QM_TRACE_RECEIVED}));
  // Length, address, command, EPC words, EPC, spare byte, then the password
  // and the CRC masked.
  EXPECT_EQ(seen.texts[0], "-> 0E 00 05 02 E2 00 10 20 00 ** ** ** ** ** **");
  // Text and raw bytes reach the callback separately, so both need checking. The CRC is masked as
  // well because its value depends on the password bytes.
  EXPECT_FALSE(Contains(seen.frames[0], {0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(seen.texts[1].substr(0, 3), "<- ");

  // A read of reserved memory answers with the passwords: its data is masked.
  seen = Collected();
  // The reset above assigns into the same object, so the pointer registered with qm_set_trace
  // remains valid and tracing continues into it.
  seam.line->responder = fake::Reply(fake::Answer(0, 0x02, 0, {0xA1, 0xB2, 0xC3, 0xD4}));
  uint8_t out[8];
  size_t n = 0;
  // Bank 0 is reserved memory. The answer carries address, command, status and data but no bank,
  // so masking its data has to go by what the request asked for.
  ASSERT_EQ(qm_read(r, 0, epc, 4, 0, 0, 2, 0x01020304, out, sizeof out, &n), QM_OK);
  ASSERT_EQ(seen.texts.size(), 2u);
  EXPECT_EQ(seen.texts[1], "<- 09 00 02 00 ** ** ** ** ** **");
  // Both frames are searched for both secrets: the data read back and the access password sent in
  // the request.
  for (const Bytes& f : seen.frames) {
    EXPECT_FALSE(Contains(f, {0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_FALSE(Contains(f, {0x01, 0x02, 0x03, 0x04}));
  }
  // Untraced once turned off.
  ASSERT_EQ(qm_set_trace(r, nullptr, nullptr), QM_OK);
  seam.line->responder = fake::Reply(fake::Answer(0, 0x05, 0, {}));
  ASSERT_EQ(qm_kill(r, 0, epc, 4, 0xA1B2C3D4), QM_OK);
  // The count is still the two frames of the read, so the kill just made reached no callback.
  EXPECT_EQ(seen.texts.size(), 2u);
}

TEST_F(HidHandle, TraceMasksThePasswordInsideTheTunnelsModuleFrame) {
  // The tag's kill password matches the one passed below, because the emulated tag must accept the
  // kill for the call to return QM_OK.
  world.gen2.tags[0].reserved = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0};
  Collected seen;
  ASSERT_EQ(qm_set_trace(r, Collect, &seen), QM_OK);
  const Bytes epc = world.gen2.tags[0].Epc();
  ASSERT_EQ(qm_kill(r, 0, epc.data(), epc.size(), 0xA1B2C3D4), QM_OK);
  // The kill may take more than one exchange, so the loop searches all frames instead of relying
  // on an index. The flag also keeps the test from passing when nothing was traced and the loop
  // had nothing to check.
  bool kill_seen = false;
  for (size_t i = 0; i < seen.frames.size(); ++i) {
    EXPECT_FALSE(Contains(seen.frames[i], {0xA1, 0xB2, 0xC3, 0xD4})) << seen.texts[i];
    EXPECT_EQ(seen.texts[i].find("A1 B2 C3 D4"), std::string::npos) << seen.texts[i];
    // The tunnel frame of the kill: module command 0x65, password masked.
    if (seen.texts[i].find("F7 BB 00 65 00 04 ** ** ** ** ** 7E") != std::string::npos) kill_seen = true;
  }
  EXPECT_TRUE(kill_seen);
}

// ---- several readers ----------------------------------------------------------------------

// An emulated serial reader on a line of its own.
struct SerialBench {
  // The responder keeps a pointer to this bench, so a bench must stay where it was built and
  // outlive the use of its line. The reader is built from world, which is why world is declared
  // first.
  SerialBench(fake::SerialSeam& seam, int port, uint8_t address, uint8_t minor) : reader(world) {
    reader.address = address;
    reader.version_minor = minor;
    line = seam.AddLine(port);
    line->responder = [this](fake::Line& l, const Bytes& b) {
      for (Bytes& f : reader.Feed(b.data(), b.size())) l.Arrive(2, std::move(f));
    };
  }
  sim::World world;
  sim::SerialReader reader;
  std::shared_ptr<fake::Line> line;
};

TEST(Handles, TwoReadersAtOnceEachOnItsOwnLine) {
  fake::SerialSeam seam;
  // Address, minor version and, below, tag count differ between the benches, so an answer taken
  // from the wrong line would show at once.
  SerialBench a(seam, 1, 0x11, 1), b(seam, 2, 0x22, 2);
  sim::PopulateGen2(a.world.gen2, 3, 1);
  sim::PopulateGen2(b.world.gen2, 5, 2);
  qm_reader* ra = nullptr;
  qm_reader* rb = nullptr;
  ASSERT_EQ(qm_open("com:1", &ra), QM_OK);
  ASSERT_EQ(qm_open("com:2?baud=57600", &rb), QM_OK);
  // Calls alternate between the handles, b, a, a, b in each round, so state shared by mistake
  // would be overwritten between one call and the next.
  for (int round = 0; round < 3; ++round) {
    int id = 0, major = 0, minor = 0;
    ASSERT_EQ(qm_get_reader_id(rb, QM_ADDRESS_DEFAULT, &id), QM_OK);
    EXPECT_EQ(id, 0x22);
    ASSERT_EQ(qm_get_version(ra, QM_ADDRESS_DEFAULT, &major, &minor), QM_OK);
    EXPECT_EQ(minor, 1);
    qm_tag tags[8];
    size_t count = 0;
    ASSERT_EQ(qm_inventory(ra, 0x11, nullptr, tags, 8, &count, nullptr), QM_OK);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(qm_inventory(rb, 0x22, nullptr, tags, 8, &count, nullptr), QM_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(tags[0].address, 0x22);
  }
  // Two requests per round over three rounds make six for each line. The seam's default line stays
  // empty because bench a has taken port 1.
  EXPECT_EQ(a.line->written.size(), 6u);
  EXPECT_EQ(b.line->written.size(), 6u);
  EXPECT_TRUE(seam.line->written.empty());
  qm_close(ra);  // the other one goes on
  int id = 0;
  EXPECT_EQ(qm_get_reader_id(rb, QM_ADDRESS_DEFAULT, &id), QM_OK);
  qm_close(rb);
}

TEST(Handles, IndependentOfThe42Exports) {
  fake::SerialSeam seam;
  SerialBench mine(seam, 2, 0x22, 2);
  // The seam's default line serves port 1 for the exports, while the bench serves port 2 for the
  // handle.
  seam.line->responder = fake::Reply(fake::Answer(0x01, 0x21, 0, {1, 7, 9, 3, 0x4E, 0, 20, 10}));
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open("com:2", &r), QM_OK);
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  // The version is packed as major times 256 plus minor: 1 and 7 give 0x0107.
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0107);  // the exports' reader, not the handle's
  int id = 0;
  EXPECT_EQ(qm_get_reader_id(r, QM_ADDRESS_DEFAULT, &id), QM_OK);
  EXPECT_EQ(id, 0x22);
  EXPECT_EQ(QM_ComFree(), 1);  // closes the exports' port only
  EXPECT_EQ(qm_get_reader_id(r, QM_ADDRESS_DEFAULT, &id), QM_OK);
  EXPECT_EQ(QM_GetReaderVersion(0), -1);  // nothing open for the exports
  qm_close(r);
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);  // and a closed handle took nothing with it
  EXPECT_EQ(QM_GetReaderVersion(0), 0x0107);
  QM_ComFree();
}

// A port whose writes wait for a gate: a handle stuck on it holds only its
// own lock. Real clock: no virtual time is shared between the threads.
class GatedPort final : public qm900::platform::SerialPort {
 public:
  // The mutex guards both flags. The port sets entered to report that a thread is inside Write,
  // and the test sets open to let it go on.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  GatedPort(std::shared_ptr<Gate> gate, Bytes answer) : gate_(std::move(gate)), answer_(std::move(answer)) {}
  void PurgeInput() override {}
  void PurgeOutput() override {}
  int Write(const uint8_t*, int n) override {
    if (gate_) {
      std::unique_lock<std::mutex> lock(gate_->m);
      gate_->entered = true;
      gate_->cv.notify_all();
      // Waiting releases the mutex, which lets the test set open. The predicate covers spurious
      // wake-ups and a gate opened before the wait began.
      gate_->cv.wait(lock, [this] { return gate_->open; });
    }
    // The canned answer becomes readable only after a write, and a new write replaces whatever was
    // left of the last one.
    queue_ = answer_;
    return n;
  }
  int BytesWaiting() override { return static_cast<int>(queue_.size()); }
  int Read(uint8_t* dest, int n) override {
    const int k = std::min<int>(n, static_cast<int>(queue_.size()));
    std::copy(queue_.begin(), queue_.begin() + k, dest);
    queue_.erase(queue_.begin(), queue_.begin() + k);
    return k;
  }
  // Returns at once without using the time-out, so an empty queue costs no real waiting.
  int WaitReadable(int) override { return queue_.empty() ? 0 : 1; }

 private:
  std::shared_ptr<Gate> gate_;
  Bytes answer_;
  Bytes queue_;
};

TEST(Handles, OneStuckHandleHoldsUpNoOtherHandleNorThe42) {
  auto gate = std::make_shared<GatedPort::Gate>();
  const Bytes answer = fake::Answer(0x09, 0x21, 0, {1, 5, 9, 3, 0x4E, 0, 20, 10});
  // The opener serves handles and exports alike, and gates port 1 alone. It refers to this
  // function's locals, so it must be removed before they go out of scope.
  qm900::platform::SetSerialOpener(
      [&](const qm900::platform::SerialTarget& target, int,
          qm900::platform::SerialOpenError*) -> std::unique_ptr<qm900::platform::SerialPort> {
        return std::make_unique<GatedPort>(target.com == 1 ? gate : nullptr, answer);
      });
  qm_reader* stuck = nullptr;
  qm_reader* free_one = nullptr;
  // Returns although the gate is shut, because opening a serial handle writes nothing.
  ASSERT_EQ(qm_open("com:1", &stuck), QM_OK);
  ASSERT_EQ(qm_open("com:2", &free_one), QM_OK);
  ASSERT_EQ(QM_ComInitial(3, 19200), 1);

  auto blocked = std::async(std::launch::async, [&] {
    int id = 0;
    return qm_get_reader_id(stuck, QM_ADDRESS_DEFAULT, &id);
  });
  {
    std::unique_lock<std::mutex> lock(gate->m);
    // The second thread must not start until the first is inside Write; otherwise it could finish
    // early and prove nothing about waiting.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  auto other = std::async(std::launch::async, [&] {
    int id = 0;
    const int code = qm_get_reader_id(free_one, QM_ADDRESS_DEFAULT, &id);
    return code == QM_OK && id == 0x09 && QM_GetReaderID(0) == 0x09;
  });
  // Bounded: a handle that waited on the stuck one would show here as a
  // time-out, not as a hung test.
  const bool done = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    // The gate is opened whatever the result was. Futures from std::async wait for their threads
    // when destroyed, so leaving it shut would hang the test.
    std::lock_guard<std::mutex> lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(done);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(blocked.get(), QM_OK);
  qm_close(stuck);
  qm_close(free_one);
  QM_ComFree();
  qm900::platform::SetSerialOpener(nullptr);
}

// ---- listing -----------------------------------------------------------------------------------

TEST(HandleList, HidReadersComeWithAUriThatOpens) {
  fakehid::HidSeam hid;
  // Takes the name fake0 although it is not listed, which is why the reader's URI below is
  // hid:fake1.
  hid.system->Add(0x046D, 0xC31C);  // not a reader: not listed
  auto reader = hid.system->Add();
  reader->serial_number = "QM-0042";
  reader->responder = fakehid::AnswerOpenQuery(1);
  size_t count = 0;
  // Null with no room is the way to ask for the number of entries; the second call then fills an
  // array of that size.
  ASSERT_EQ(qm_list(nullptr, 0, &count), QM_OK);
  std::vector<qm_device> devices(count);
  ASSERT_EQ(qm_list(devices.data(), devices.size(), &count), QM_OK);
  const qm_device* found = nullptr;
  for (const qm_device& d : devices) {
    if (d.model == QM_MODEL_HID) {
      EXPECT_EQ(found, nullptr);  // only one reader
      // Points into the vector, which is not resized afterwards, so it stays valid for the checks
      // below.
      found = &d;
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->uri, "hid:fake1");
  EXPECT_STREQ(found->serial_number, "QM-0042");
  EXPECT_EQ(found->vendor_id, 0x0471);
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(found->uri, &r), QM_OK);
  qm_close(r);
  // Null is accepted only together with a room of zero, and the count output is required in either
  // case.
  EXPECT_EQ(qm_list(nullptr, 1, &count), QM_E_ARG);
  EXPECT_EQ(qm_list(nullptr, 0, nullptr), QM_E_ARG);
}

}  // namespace
