// Reader handles against qm900-sim across processes: both models, several
// readers driven at once from one process, the device going away, and the
// QM900_TRACE switch.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qm900.h"
#include "qm900.hpp"
#include "qm900_reader.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

class HandlesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = e2e::UseTempHome();
    ASSERT_FALSE(home.empty());
  }
  std::string home;
};

TEST_F(HandlesE2E, SerialReaderThroughTheCppWrapper) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "4", "--address", "7", "--version", "3.9", "--tags", "4"})) << sim.output;
  qm900::Reader reader("com:4");
  EXPECT_EQ(reader.model(), QM_MODEL_SERIAL);
  EXPECT_EQ(reader.version(), std::make_pair(3, 9));
  EXPECT_EQ(reader.reader_id(), 7);
  const std::vector<qm900::Tag> tags = reader.inventory();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].level, -1);
  EXPECT_EQ(tags[0].address, 7);

  // Write user memory and read it back, words addressed as words.
  const Bytes data = {0xCA, 0xFE, 0xBE, 0xEF};
  reader.write(tags[1].epc, 3, 2, data);
  EXPECT_EQ(reader.read(tags[1].epc, 3, 2, 2), data);

  // The reader's own refusal reaches the caller with its status byte.
  try {
    reader.kill(tags[1].epc, 0x12345678);  // kill password 0: refused
    ADD_FAILURE() << "kill with a wrong password succeeded";
  } catch (const qm900::Error& e) {
    EXPECT_EQ(e.status(), 0xFA) << e.what();
  }
  try {
    qm900::Reader bad("com:0");
    ADD_FAILURE() << "opened com:0";
  } catch (const qm900::Error& e) {
    EXPECT_EQ(e.code(), QM_E_URI);
  }
}

// The wrapper's calls that change a tag first look at the field: with three
// tags a write_epc that names none, or an EPC they all begin with, throws
// FieldError and changes nothing; an EPC that names one tag writes it alone
// (on the serial reader by its whole EPC, though only leading bytes were
// given); Check::kNone sends at once, as the C functions do.
TEST_F(HandlesE2E, TagChangesMakeSureOfTheirTagOnBothModels) {
  for (const char* uri : {"com:4", "hid:"}) {
    SCOPED_TRACE(uri);
    e2e::SimProcess sim;  // each with a field of its own
    ASSERT_TRUE(sim.Start({uri[0] == 'c' ? "--com" : "--hid", uri[0] == 'c' ? "4" : "reader", "--tags", "3"}))
        << sim.output;
    qm900::Reader reader(uri);
    const qm900::Field before = reader.field();
    ASSERT_EQ(before.tags.size(), 3u);
    const Bytes shared(before.tags[0].epc.begin(), before.tags[0].epc.begin() + 2);  // "E200"
    for (const qm900::Tag& t : before.tags)
      ASSERT_TRUE(std::equal(shared.begin(), shared.end(), t.epc.begin()));
    const Bytes fresh = {0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01};
    try {
      reader.write_epc(fresh);
      ADD_FAILURE() << "write_epc with three tags in the field went ahead";
    } catch (const qm900::FieldError& e) {
      EXPECT_EQ(e.code(), QM_E_STATE);
      EXPECT_EQ(e.field().tags.size(), 3u);
      EXPECT_NE(std::string(e.what()).find("write_epc: 3 tags in the field: "), std::string::npos)
          << e.what();
    }
    EXPECT_THROW(reader.write(shared, 3, 0, {0xAB, 0xCD}), qm900::FieldError);
    EXPECT_THROW(reader.kill({0x11, 0x22}, 0x12345678), qm900::FieldError);

    const Bytes second = before.tags[1].epc;
    reader.write_epc(second, fresh);
    std::vector<Bytes> now;
    for (const qm900::Tag& t : reader.field().tags) now.push_back(t.epc);
    std::sort(now.begin(), now.end());
    std::vector<Bytes> expected = {before.tags[0].epc, before.tags[2].epc, fresh};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
    // Leading bytes that name one tag: the serial reader, which matches the
    // whole EPC, is sent all of it.
    const Bytes lead(fresh.begin(), fresh.begin() + 4);
    reader.write(lead, 3, 0, {0xAB, 0xCD});
    EXPECT_EQ(reader.read(fresh, 3, 0, 1), (Bytes{0xAB, 0xCD}));
    // Without the look the serial reader finds no tag whose EPC is just `lead`.
    if (reader.model() == QM_MODEL_SERIAL) {
      try {
        reader.write(lead, 3, 0, {0x12, 0x34}, 0, QM_ADDRESS_DEFAULT, qm900::Check::kNone);
        ADD_FAILURE() << "a write to an EPC no tag has went through";
      } catch (const qm900::FieldError&) {
        ADD_FAILURE() << "Check::kNone looked at the field";
      } catch (const qm900::Error& e) {
        EXPECT_EQ(e.status(), 0xFB) << e.what();
      }
    }
  }
}

TEST_F(HandlesE2E, SerialByDevicePathAndTheReaderGoingAway) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "5"})) << sim.output;
  char target[PATH_MAX];
  ASSERT_NE(realpath((home + "/.qm900/com5").c_str(), target), nullptr);
  qm_reader* r = nullptr;
  ASSERT_EQ(qm_open(("serial:" + std::string(target)).c_str(), &r), QM_OK);
  int id = -1;
  EXPECT_EQ(qm_get_reader_id(r, QM_ADDRESS_DEFAULT, &id), QM_OK);
  qm_reader* second = nullptr;
  EXPECT_EQ(qm_open("com:5", &second), QM_E_BUSY);  // the handle holds the port
  sim.Stop();
  const int code = qm_get_reader_id(r, QM_ADDRESS_DEFAULT, &id);
  EXPECT_TRUE(code == QM_E_GONE || code == QM_E_TIMEOUT) << qm_strerror(code);
  qm_close(r);
  EXPECT_EQ(qm_open("com:5", &r), QM_E_NO_DEVICE);
}

// Why an open failed, as the handle reports it.
TEST_F(HandlesE2E, OpenFailuresSayWhy) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "7"})) << sim.output;
  qm_reader* r = nullptr;
  EXPECT_EQ(qm_open("serial:/dev/qm900-no-such-port", &r), QM_E_NO_DEVICE);
  EXPECT_EQ(qm_open("serial:/dev/null", &r), QM_E_OPEN);  // not a terminal
  EXPECT_EQ(qm_open("com:200", &r), QM_E_NO_DEVICE);      // no link, and no /dev/ttyS199
  // A ~/.qm900 others may write into is not trusted with COM links.
  const std::string dir = home + "/.qm900";
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(qm_open("com:7", &r), QM_E_UNTRUSTED);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(qm_open("com:7", &r), QM_OK);
  qm_close(r);
}

TEST_F(HandlesE2E, ReadersListedAndOpened) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "3", "--hid", "door", "--tags", "1"})) << sim.output;
  bool listed = false, com_listed = false;
  std::string uri;
  for (const qm900::Device& d : qm900::list_devices()) {
    if (d.uri == "com:3") {
      com_listed = true;
      EXPECT_EQ(d.model, QM_MODEL_SERIAL);
      EXPECT_EQ(d.accessible, 1);
      EXPECT_NE(d.description.find("qm900-sim"), std::string::npos) << d.description;
      qm900::Reader serial(d.uri);  // what qm_list gives, qm_open takes
      EXPECT_EQ(serial.reader_id(), 0);
    }
    if (d.model != QM_MODEL_HID) continue;
    listed = d.uri.find("0471_124a_door.sock") != std::string::npos;
    uri = d.uri;
    EXPECT_EQ(d.accessible, 1);
  }
  EXPECT_TRUE(com_listed);
  ASSERT_TRUE(listed) << uri;
  qm900::Reader reader(uri);
  EXPECT_EQ(reader.uri(), uri);
  EXPECT_FALSE(reader.serial_number().empty());
  const std::vector<qm900::Tag> tags = reader.inventory();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_GE(tags[0].level, 0);
  EXPECT_LE(tags[0].level, 255);
  EXPECT_EQ(reader.threshold(), 0);
}

// Three readers, two serial and one HID, each driven from its own thread of
// one process; every round goes to its own reader.
TEST_F(HandlesE2E, SeveralReadersAtOnceFromSeveralThreads) {
  e2e::SimProcess a, b, h;
  ASSERT_TRUE(a.Start({"--com", "1", "--address", "1", "--tags", "2"})) << a.output;
  ASSERT_TRUE(b.Start({"--com", "2", "--address", "2", "--tags", "3", "--seed", "9"})) << b.output;
  ASSERT_TRUE(h.Start({"--hid", "one", "--tags", "1"})) << h.output;
  struct Job {
    std::string uri;
    int address;
    size_t tags;
    std::atomic<int> good{0}, bad{0};
  } jobs[3];
  jobs[0].uri = "com:1?baud=19200";
  jobs[0].address = 1;
  jobs[0].tags = 2;
  jobs[1].uri = "com:2";
  jobs[1].address = 2;
  jobs[1].tags = 3;
  jobs[2].uri = "hid:";
  jobs[2].address = 0;
  jobs[2].tags = 1;
  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&job] {
      qm_reader* r = nullptr;
      if (qm_open(job.uri.c_str(), &r) != QM_OK) {
        ++job.bad;
        return;
      }
      for (int i = 0; i < 20; ++i) {
        qm_tag tags[8];
        size_t count = 0;
        const int code = qm_inventory(r, QM_ADDRESS_DEFAULT, nullptr, tags, 8, &count, nullptr);
        if (code == QM_OK && count == job.tags && tags[0].address == job.address) {
          ++job.good;
        } else {
          ++job.bad;
        }
      }
      qm_close(r);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Job& job : jobs) {
    EXPECT_EQ(job.good.load(), 20) << job.uri;
    EXPECT_EQ(job.bad.load(), 0) << job.uri;
  }
}

// QM900_TRACE=<file> traces a handle and the 42 exports alike, text lines
// with time, URI, direction and hex, and never a password.
TEST_F(HandlesE2E, TraceFileFromTheEnvironment) {
  e2e::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--com", "6", "--tags", "1"})) << sim.output;
  const std::string file = home + "/trace.txt";
  std::string output;
  const int status =
      e2e::RunCommand("QM900_TRACE=" + file + " " + QM900_TRACE_PROBE_PATH + " com:6 6", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");  // the library prints nothing else
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string trace = text.str();
  EXPECT_EQ(trace.find("A1 B2 C3 D4"), std::string::npos) << trace;
  EXPECT_NE(trace.find("com:6?baud=19200 -> "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" <- "), std::string::npos) << trace;
  EXPECT_NE(trace.find("** ** ** **"), std::string::npos) << trace;
  std::istringstream lines(trace);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 2024-05-01T12:00:00.123456Z com:6?baud=19200 -> ...
    ASSERT_GE(line.size(), 28u) << line;
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line[26], 'Z') << line;
  }
  EXPECT_EQ(count, 4);  // a request and an answer each, handle and export
}

}  // namespace
