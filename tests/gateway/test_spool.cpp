// The spool: order, restarts, damage left by a crash, the size bound, and
// the disk, the descriptors and the files doing what they should not: a
// full disk, a file size limit, no descriptor left, planted bookkeeping,
// FIFOs and links, a deleted lock, a copied spool, unsafe directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "small_disk.h"
#include "store/spool.h"
#include "temp_dir.h"

namespace qm900::gateway {
namespace {

namespace fs = std::filesystem;
using test::SmallDisk;

class SpoolTest : public ::testing::Test {
 protected:
  Spool::Options options(uint64_t limit = 1 << 20, uint64_t segment = 1024) {
    Spool::Options o;
    o.dir = dir_;
    o.limit = limit;
    o.segment_bytes = segment;
    return o;
  }

  static uint64_t add(Spool& s, int i, size_t pad = 0) {
    return s.append("qm900/s/r" + std::to_string(i % 3) + "/events", [&](uint64_t seq) {
      return "{\"seq\":" + std::to_string(seq) + ",\"i\":" + std::to_string(i) + "}" + std::string(pad, ' ');
    });
  }

  static std::vector<SpoolRecord> drain(Spool& s) {
    std::vector<SpoolRecord> out;
    SpoolRecord r;
    while (s.next(r)) out.push_back(r);
    return out;
  }

  std::vector<fs::path> segments() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/events")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_{"spool"};
  std::string dir_ = tmp_.path();
};

// What the gateway does while the broker takes every event: publish what
// the spool hands out, the broker acknowledges it, then its upkeep (the
// state covers everything here, so every acknowledged segment may go).
void publish_and_upkeep(Spool& s, std::vector<uint64_t>& published) {
  SpoolRecord r;
  while (s.next(r)) published.push_back(r.seq);
  if (!published.empty()) s.acked(published.back());
  s.remove_acked(UINT64_MAX);
  s.flush();
  s.upkeep();
}

TEST_F(SpoolTest, RecordsComeBackInOrderAcrossSegmentsAndRestarts) {
  uint64_t instance = 0;
  std::vector<uint64_t> seqs;
  {
    Spool s(options());
    instance = s.instance();
    EXPECT_NE(instance, 0u);
    for (int i = 0; i < 100; ++i) seqs.push_back(add(s, i));
    EXPECT_GT(segments().size(), 5u);  // the run spans many segments
    const auto got = drain(s);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(got[i].seq, seqs[i]);
      EXPECT_EQ(got[i].topic, "qm900/s/r" + std::to_string(i % 3) + "/events");
      EXPECT_EQ(
          got[i].payload.find("{\"seq\":" + std::to_string(seqs[i]) + ",\"i\":" + std::to_string(i) + "}"),
          0u);
    }
    s.acked(seqs[39]);
    s.save_acked(true);
  }
  {
    // Started again: the same instance, only what was not acknowledged,
    // and new events numbered after every earlier one.
    Spool s(options());
    EXPECT_EQ(s.instance(), instance);
    EXPECT_EQ(s.stats().starts, 2u);
    EXPECT_EQ(s.stats().pending, 60u);
    const auto got = drain(s);
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(got.front().seq, seqs[40]);
    EXPECT_EQ(got.back().seq, seqs[99]);
    EXPECT_GT(add(s, 100), seqs[99]);
  }
  // Even with every segment gone, sequence numbers do not come back.
  fs::remove_all(dir_ + "/events");
  Spool s(options());
  EXPECT_GT(add(s, 101), seqs[99]);
}

TEST_F(SpoolTest, RewindStartsAtTheFirstUnacknowledged) {
  Spool s(options());
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 10; ++i) seqs.push_back(add(s, i));
  SpoolRecord r;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.next(r));
  s.acked(seqs[2]);
  s.rewind();
  auto got = drain(s);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got.front().seq, seqs[3]);
  s.acked(seqs[9]);
  s.rewind();
  EXPECT_FALSE(s.next(r));
  EXPECT_EQ(s.stats().pending, 0u);
}

// What a crash or a bad disk leaves behind is cut off when the spool opens;
// everything before it is kept, and appending goes on behind it.
TEST_F(SpoolTest, DamageIsCutOffAndTheRestKept) {
  struct Case {
    const char* name;
    bool last_segment;   // damage the last segment, else the first
    size_t expect_kept;  // of 30 records
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"write cut short", true, 29, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5); }},
      {"garbage after the last record", true, 30,
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << "garbage"; }},
      {"last record's body changed", true, 29,
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 3));
         f.put('#');
       }},
      {"bit flipped in an old segment", false, 29,
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(30);  // inside the first record's body
         f.put('#');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    {
      Spool s(options());
      for (int i = 0; i < 30; ++i) add(s, i, 40);
    }
    const auto segs = segments();
    ASSERT_GT(segs.size(), 2u);
    c.damage(c.last_segment ? segs.back() : segs.front());

    Spool s(options());
    auto got = drain(s);
    ASSERT_EQ(got.size(), c.expect_kept);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].seq, got[i - 1].seq);
    const uint64_t seq = add(s, 99);
    ASSERT_NE(seq, 0u);
    got = drain(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, seq);
  }
}

TEST_F(SpoolTest, FullSpoolDropsTheOldestAndCountsThem) {
  const uint64_t limit = 64 << 10;
  Spool s(options(limit, 8 << 10));
  int drops_announced = 0;
  s.set_before_drop([&] { ++drops_announced; });
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 1000; ++i) seqs.push_back(add(s, i, 200));
  const SpoolStats st = s.stats();
  EXPECT_LE(st.bytes, limit);
  EXPECT_GT(st.dropped, 0u);
  EXPECT_EQ(st.dropped_memory, 0u);  // the spool's own limit, all of them
  EXPECT_GT(drops_announced, 0);
  EXPECT_EQ(st.pending + st.dropped, 1000u);
  // What is left is the newest events, none missing among them.
  const auto got = drain(s);
  ASSERT_EQ(got.size(), st.pending);
  EXPECT_EQ(got.front().seq, seqs[st.dropped]);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
  EXPECT_EQ(got.back().seq, seqs.back());
}

// An event larger than a record may be is refused and counted apart; it
// takes no sequence number and the next event is kept as usual.
TEST_F(SpoolTest, OversizedEventIsRefusedAndCounted) {
  Spool s(options());
  const uint64_t first = add(s, 0);
  EXPECT_EQ(add(s, 1, 70 << 10), 0u);
  EXPECT_EQ(add(s, 2), first + 1);
  const SpoolStats st = s.stats();
  EXPECT_EQ(st.lost, 1u);
  EXPECT_EQ(st.too_large, 1u);
  EXPECT_EQ(st.dropped, 0u);
  EXPECT_EQ(drain(s).size(), 2u);
}

// A reader in the middle of a segment that is dropped continues at the
// oldest event left, and acknowledgements of dropped events change nothing.
TEST_F(SpoolTest, DropUnderTheReader) {
  Spool s(options(64 << 10, 8 << 10));
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 100; ++i) seqs.push_back(add(s, i, 200));
  SpoolRecord r;
  ASSERT_TRUE(s.next(r));
  ASSERT_TRUE(s.next(r));
  for (int i = 100; i < 400; ++i) seqs.push_back(add(s, i, 200));
  s.acked(seqs[1]);
  const auto got = drain(s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().seq, seqs[s.stats().dropped]);
  EXPECT_EQ(got.back().seq, seqs.back());
}

TEST_F(SpoolTest, RemovesOnlyWhatIsAcknowledgedAndCovered) {
  Spool s(options());
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 50; ++i) seqs.push_back(add(s, i));
  const size_t before = segments().size();
  s.remove_acked(seqs[49]);  // nothing acknowledged yet
  EXPECT_EQ(segments().size(), before);
  s.acked(seqs[49]);
  s.remove_acked(seqs[20]);  // the saved state covers only the first 21
  std::vector<uint64_t> left;
  s.for_each(0, [&](const SpoolRecord& r) { left.push_back(r.seq); });
  ASSERT_FALSE(left.empty());
  EXPECT_LE(left.front(), seqs[21]);
  EXPECT_LT(segments().size(), before);
  s.remove_acked(seqs[49]);
  EXPECT_EQ(segments().size(), 1u);  // the segment being appended to stays
}

// A further reader (the EPCIS sink's) gets every event in order from a
// place of its own; a segment stays until it and the publisher are both
// done with it, and its place survives a restart.
TEST_F(SpoolTest, EveryReaderHasEveryEventBeforeItsSegmentGoes) {
  Spool::Options o = options();
  o.readers = {"epcis"};
  std::vector<uint64_t> seqs;
  auto take = [](SpooledEvents& r) {
    std::vector<uint64_t> out;
    SpoolRecord rec;
    while (r.next(rec)) out.push_back(rec.seq);
    return out;
  };
  {
    Spool s(o);
    SpooledEvents& epcis = s.reader("epcis");
    for (int i = 0; i < 50; ++i) seqs.push_back(add(s, i));
    std::vector<uint64_t> published;
    publish_and_upkeep(s, published);
    EXPECT_EQ(published, seqs);
    EXPECT_GT(segments().size(), 1u) << "the reader has none of them yet";
    EXPECT_EQ(take(epcis), seqs);
    epcis.acked(seqs[19]);
    epcis.rewind();  // as after a failed delivery: from the first not acknowledged
    EXPECT_EQ(take(epcis), std::vector<uint64_t>(seqs.begin() + 20, seqs.end()));
    EXPECT_EQ(epcis.stats().pending, 30u);
    EXPECT_EQ(s.stats().pending, 0u);
    s.remove_acked(UINT64_MAX);
    std::vector<uint64_t> left;
    s.for_each(0, [&](const SpoolRecord& r) { left.push_back(r.seq); });
    ASSERT_FALSE(left.empty());
    EXPECT_LE(left.front(), seqs[20]);
  }
  {
    Spool s(o);
    SpooledEvents& epcis = s.reader("epcis");
    EXPECT_TRUE(drain(s).empty());
    const auto again = take(epcis);
    EXPECT_EQ(again, std::vector<uint64_t>(seqs.begin() + 20, seqs.end()));
    epcis.acked(seqs.back());
    s.remove_acked(UINT64_MAX);
    EXPECT_TRUE(segments().empty());
  }
  EXPECT_THROW(Spool(o).reader("mqtt"), SpoolError);
  for (const char* bad : {"", "EPCIS", "a/b", "acked.x"}) {
    Spool::Options b = options();
    b.readers = {bad};
    EXPECT_THROW(Spool{b}, SpoolError) << bad;
  }
}

// At the spool's limit the oldest events go for every reader: one that is
// behind continues at the oldest left, and what it lost is counted.
TEST_F(SpoolTest, DropAtTheLimitMovesEveryReaderOn) {
  Spool::Options o = options(64 << 10, 8 << 10);
  o.readers = {"epcis"};
  Spool s(o);
  SpooledEvents& epcis = s.reader("epcis");
  std::vector<uint64_t> seqs, published;
  for (int i = 0; i < 1000; ++i) {
    seqs.push_back(add(s, i, 200));
    publish_and_upkeep(s, published);
  }
  EXPECT_EQ(published, seqs);
  std::vector<uint64_t> got;
  SpoolRecord r;
  while (epcis.next(r)) got.push_back(r.seq);
  const SpoolStats st = s.stats();
  EXPECT_GT(st.dropped, 0u);
  EXPECT_EQ(got.size() + st.dropped, 1000u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), seqs[st.dropped]);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
}

TEST_F(SpoolTest, RefusesASharedOrForeignWritableDirectory) {
  {
    Spool s(options());
    try {
      Spool second(options());
      FAIL() << "a second spool on the same directory opened";
    } catch (const SpoolError& e) {
      EXPECT_NE(std::string(e.what()).find("in use by another qm900-gateway"), std::string::npos);
    }
  }
  ::chmod(dir_.c_str(), 0777);
  try {
    Spool s(options());
    FAIL() << "a spool writable by others opened";
  } catch (const SpoolError& e) {
    EXPECT_NE(std::string(e.what()).find("writable by other users"), std::string::npos);
  }
}

// A value in acked, sequence or instance that cannot be right is repaired
// from the segments: nothing in the spool is skipped (acked never beyond the
// last record; repeated ids are what consumers drop), and ids go on after the
// last record (never wrapped, never repeated).
TEST_F(SpoolTest, BookkeepingThatCannotBeRightIsRepaired) {
  struct Case {
    const char* file;
    const char* text;
    bool all_again;  // every event of the spool is published again
    bool new_instance;
  };
  const Case cases[] = {
      {"acked", "18446744073709551615\n", true, false},
      {"acked", "1152921504606846977\n", true, false},  // above any sequence that can be
      {"acked", "-1\n", true, false},
      {"acked", "+5\n", true, false},
      {"acked", " 5\n", true, false},
      {"acked", "99999999999999999999999\n", true, false},
      {"acked", "5\n6\n", true, false},
      {"sequence", "-1\n", false, false},
      {"sequence", "18446744073709551615\n", false, false},
      {"sequence", "3\n", false, false},  // below the records
      {"sequence", "0x100000\n", false, false},
      {"instance", "-1\n", false, true},
      {"instance", "0000000000000000\n", false, true},
      {"instance", "0123456789ABCDEF\n", false, true},  // upper case: not as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " = " + c.text);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::vector<uint64_t> seqs;
    uint64_t instance = 0;
    {
      Spool s(options());
      instance = s.instance();
      for (int i = 0; i < 30; ++i) seqs.push_back(add(s, i));
      s.acked(seqs[9]);
      s.save_acked(true);
    }
    std::ofstream(dir_ + "/" + c.file, std::ios::trunc) << c.text;

    Spool s(options());
    EXPECT_EQ(s.instance() != instance, c.new_instance);
    const auto got = drain(s);
    ASSERT_EQ(got.size(), c.all_again ? 30u : 20u);
    EXPECT_EQ(got.back().seq, seqs.back());
    const uint64_t seq = add(s, 30);
    EXPECT_GT(seq, seqs.back());
    EXPECT_LT(seq, seqs.back() + (1u << 20));
  }
}

// Anything but a regular file in place of one of the spool's own stops the
// start at once with a message naming it; a FIFO is never waited on.
TEST_F(SpoolTest, ForeignFilesStopTheStartWithoutWaiting) {
  const std::string segment = [&] {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Spool s(options());
    add(s, 1);
    return segments().front().filename().string();
  }();
  const std::string outside = dir_ + "-outside";
  std::ofstream(outside) << "5\n";
  struct Kind {
    const char* name;
    const char* says;
    std::function<void(const std::string&)> plant;
  };
  const Kind kinds[] = {
      {"FIFO", "is a FIFO, not a regular file", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
      {"directory", "is a directory, not a regular file",
       [](const std::string& p) { fs::create_directory(p); }},
      {"symlink", "is a symbolic link, not a regular file",
       [&](const std::string& p) { fs::create_symlink(outside, p); }},
  };
  for (const std::string& file :
       std::vector<std::string>{"acked", "sequence", "instance", "reserve", "events/" + segment}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(file + " as a " + k.name);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      {
        Spool s(options());
        add(s, 1);
        s.acked(1);
        s.save_acked(true);
      }
      fs::remove(dir_ + "/" + file);
      k.plant(dir_ + "/" + file);
      try {
        Spool s(options());
        FAIL() << "the spool opened";
      } catch (const SpoolError& e) {
        EXPECT_NE(std::string(e.what()).find(dir_ + "/" + file + " " + k.says), std::string::npos)
            << e.what();
      }
    }
  }
  fs::remove(outside);
}

// The lock is on the directory: deleting its file lets no second gateway in,
// and the refusal names the holder.
TEST_F(SpoolTest, LockHoldsWhenItsFileIsDeleted) {
  Spool s(options());
  fs::remove(dir_ + "/lock");
  try {
    Spool second(options());
    FAIL() << "a second spool on the same directory opened";
  } catch (const SpoolError& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another qm900-gateway (pid " +
                                         std::to_string(::getpid()) + ")"),
              std::string::npos)
        << e.what();
  }
}

// A copy of a spool (a restore, a cloned machine) takes an instance id of
// its own, keeping the events it holds; the original keeps its id.
TEST_F(SpoolTest, CopiedSpoolTakesANewInstance) {
  uint64_t instance = 0;
  {
    Spool s(options());
    instance = s.instance();
    for (int i = 0; i < 5; ++i) add(s, i);
  }
  const std::string copy = dir_ + "-copy";
  fs::copy(dir_, copy, fs::copy_options::recursive);
  {
    Spool::Options o = options();
    o.dir = copy;
    Spool c(o);
    EXPECT_NE(c.instance(), instance);
    EXPECT_EQ(drain(c).size(), 5u);
  }
  fs::remove_all(copy);
  {
    Spool s(options());
    EXPECT_EQ(s.instance(), instance);
  }

  // The same directory is the same inode on the same device or, when
  // disks are numbered otherwise after a reboot, the same filesystem id.
  std::string line;
  std::getline(std::ifstream(dir_ + "/instance"), line);
  std::istringstream in(line);
  std::string id;
  uint64_t dev = 0, fsid = 0, ino = 0, starts = 0;
  ASSERT_TRUE(in >> id >> dev >> fsid >> ino >> starts) << line;
  EXPECT_EQ(std::stoull(id, nullptr, 16), instance);
  struct Case {
    const char* name;
    uint64_t dev, fsid, ino;
    bool same;
  };
  const Case cases[] = {
      {"device numbered otherwise", dev + 1, fsid, ino, fsid != 0},
      {"another inode", dev, fsid, ino + 1, false},
      {"another filesystem", dev + 1, fsid + 1, ino, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ + "/instance", std::ios::trunc)
        << id << " " << c.dev << " " << c.fsid << " " << c.ino << " " << starts << "\n";
    Spool s(options());
    EXPECT_EQ(s.instance() == instance, c.same);
  }
}

// Every directory above the spool may be changed only by root or the
// gateway's user (a sticky one such as /tmp protects what is not others').
TEST_F(SpoolTest, DirectoriesAboveMustBeSafe) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this user
    bool opens;
  };
  const Case cases[] = {
      {"private", 0700, 0, true},
      {"sticky and writable by all", 01777, 0, true},
      {"writable by all", 0777, 0, false},
      {"writable by its group", 0770, 0, false},
      {"owned by another user", 0755, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) {
      std::printf("(skipped: giving a directory to another user needs root)\n");
      continue;
    }
    const std::string parent = dir_ + "/p";
    fs::remove_all(parent);
    fs::create_directories(parent + "/spool");
    ::chmod((parent + "/spool").c_str(), 0700);
    ::chmod(parent.c_str(), c.mode);
    if (c.owner) {
      ASSERT_EQ(::chown(parent.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    Spool::Options o = options();
    o.dir = parent + "/spool";
    try {
      Spool s(o);
      EXPECT_TRUE(c.opens);
    } catch (const SpoolError& e) {
      EXPECT_FALSE(c.opens) << e.what();
      EXPECT_NE(std::string(e.what()).find("is not safe: "), std::string::npos) << e.what();
    }
  }
}

// Swapped under a running gateway, the spool's directory keeps taking its
// events: nothing is written by path.
TEST_F(SpoolTest, SwappedDirectoryIsNotWrittenInto) {
  Spool::Options o = options(1 << 20, 1024);
  o.dir = dir_ + "/spool";
  Spool s(o);
  for (int i = 0; i < 10; ++i) add(s, i);
  fs::rename(dir_ + "/spool", dir_ + "/moved");
  fs::create_directory(dir_ + "/spool");                   // what another user would put there
  for (int i = 10; i < 60; ++i) ASSERT_NE(add(s, i), 0u);  // many segments more
  s.acked(5);
  EXPECT_TRUE(s.save_acked(true));
  EXPECT_TRUE(fs::is_empty(dir_ + "/spool"));
  EXPECT_EQ(drain(s).size(), 55u);
  std::ifstream acked(dir_ + "/moved/acked");
  std::string text((std::istreambuf_iterator<char>(acked)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "5\n");
}

// With the broker taking every event, a disk that fills (by the spool's own
// segments, or another program's file) loses nothing: acknowledged segments,
// the one being written included, give their space back, and the events
// that waited in memory meanwhile come out in order, each once.
TEST_F(SpoolTest, FullDiskLosesNothingWhileTheBrokerTakesEvents) {
  SmallDisk disk(dir_ + "/disk", 512 << 10);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  Spool::Options o = options(64ull << 20, 0);  // the default segment size: a sixteenth of this disk
  o.dir = dir_ + "/disk/spool";
  Spool s(o);
  std::vector<uint64_t> made, published;
  bool was_full = false;
  const int n = 12000;  // ~4 MiB through a 512 KiB disk
  for (int i = 0; i < n; ++i) {
    if (i == n / 3) disk.fill();
    if (i == 2 * n / 3) disk.empty();
    const uint64_t seq = add(s, i, 250);
    ASSERT_NE(seq, 0u) << i;
    made.push_back(seq);
    was_full = was_full || s.stats().disk_full;
    if (i % 50 == 49) publish_and_upkeep(s, published);
  }
  for (int i = 0; i < 3 && s.stats().pending; ++i) publish_and_upkeep(s, published);
  EXPECT_TRUE(was_full) << "the disk never filled: the test proves nothing";
  const SpoolStats st = s.stats();
  EXPECT_EQ(st.lost, 0u);
  EXPECT_EQ(st.dropped, 0u);
  EXPECT_EQ(st.at_risk, 0u);
  EXPECT_FALSE(st.disk_full);
  EXPECT_EQ(published, made);
}

// With nothing acknowledged the disk fills with unpublished events; they
// wait in memory, and when that is full too the oldest go, counted: what is
// left is the newest, without a hole, and reaches the disk (and the broker)
// once there is room.
TEST_F(SpoolTest, FullDiskAndMemoryDropTheOldestWithACount) {
  SmallDisk disk(dir_ + "/disk", 512 << 10);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  Spool::Options o = options(64ull << 20, 0);
  o.dir = dir_ + "/disk/spool";
  o.memory_limit = 256 << 10;
  Spool s(o);
  std::vector<uint64_t> made;
  for (int i = 0; i < 6000; ++i) {  // ~2 MiB
    made.push_back(add(s, i, 250));
    ASSERT_NE(made.back(), 0u);
  }
  SpoolStats st = s.stats();
  EXPECT_TRUE(st.disk_full);
  EXPECT_GT(st.at_risk, 0u);
  EXPECT_LE(st.memory_bytes, o.memory_limit);
  EXPECT_GT(st.dropped, 0u);
  EXPECT_EQ(st.dropped_memory, st.dropped);  // the spool's limit (64 MiB) never came near
  EXPECT_EQ(st.pending + st.dropped, made.size());
  EXPECT_EQ(st.lost, 0u);

  // Only what is on disk is handed out; then the broker takes it.
  std::vector<uint64_t> published;
  SpoolRecord r;
  while (s.next(r)) published.push_back(r.seq);
  EXPECT_EQ(published.size(), st.pending - st.at_risk);
  for (int i = 0; i < 10 && s.stats().pending; ++i) publish_and_upkeep(s, published);
  st = s.stats();
  EXPECT_EQ(st.at_risk, 0u);
  EXPECT_FALSE(st.disk_full);
  EXPECT_EQ(st.pending, 0u);
  EXPECT_EQ(published.size() + st.dropped, made.size());
  EXPECT_EQ(published, std::vector<uint64_t>(made.end() - static_cast<long>(published.size()), made.end()));
}

// A start on a full disk runs (from memory), and the bookkeeping is written
// all the same, from the space kept in reserve.
TEST_F(SpoolTest, StartOnAFullDiskRunsAndWritesItsBookkeeping) {
  SmallDisk disk(dir_ + "/disk", 512 << 10);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  Spool::Options o = options(64ull << 20, 0);
  o.dir = dir_ + "/disk/spool";
  std::vector<uint64_t> made;
  {
    Spool s(o);
    for (int i = 0; i < 10; ++i) made.push_back(add(s, i));
  }
  disk.fill();
  Spool s(o);
  for (int i = 10; i < 60; ++i) {
    made.push_back(add(s, i, 250));
    ASSERT_NE(made.back(), 0u);
  }
  EXPECT_TRUE(s.stats().disk_full);
  EXPECT_GT(s.stats().at_risk, 0u);
  s.acked(made[4]);
  EXPECT_TRUE(s.save_acked(true));
  EXPECT_TRUE(s.write_file("state.json", std::string(8000, ' ')));
  disk.empty();
  std::vector<uint64_t> published;
  publish_and_upkeep(s, published);
  publish_and_upkeep(s, published);
  EXPECT_EQ(published, std::vector<uint64_t>(made.begin() + 5, made.end()));
}

// RLIMIT_FSIZE: segments stay under the limit, and a limit lowered while the
// spool runs makes a write fail with EFBIG (SIGXFSZ ignored, as the program
// does), which a new segment takes. Nothing is lost either way.
TEST_F(SpoolTest, FileSizeLimitLosesNothing) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const bool lowered_after_open : {false, true}) {
    SCOPED_TRACE(lowered_after_open ? "limit lowered while open" : "limit set before");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    rlimit small = old;
    small.rlim_cur = 16 << 10;
    if (!lowered_after_open) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    std::vector<uint64_t> made;
    {
      Spool s(options(1 << 20, 64 << 10));
      if (lowered_after_open) {
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      for (int i = 0; i < 200; ++i) made.push_back(add(s, i, 250));
      EXPECT_EQ(s.stats().lost, 0u);
      EXPECT_EQ(s.stats().at_risk, 0u);
      std::vector<uint64_t> got;
      for (const SpoolRecord& r : drain(s)) got.push_back(r.seq);
      EXPECT_EQ(got, made);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    for (const fs::path& seg : segments()) EXPECT_LE(fs::file_size(seg), 16u << 10) << seg;
  }
  (void)std::signal(SIGXFSZ, old_handler);
}

// With every descriptor of the process taken (a flood of connections), a
// rotation or a bookkeeping write still goes through on a spare one, and
// what cannot get a descriptor waits in memory instead of being lost.
TEST_F(SpoolTest, NoDescriptorLeftLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe to probe memory), which this test "
                  "takes away; the plain build runs it";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit small = old;
  small.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<uint64_t> made, published;
  {
    Spool s(options(1 << 20, 1024));
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (int i = 0; i < 100; ++i) {  // a few hundred bytes a segment: many rotations
      made.push_back(add(s, i, 100));
      ASSERT_NE(made.back(), 0u);
    }
    s.acked(made[9]);
    EXPECT_TRUE(s.save_acked(true));
    EXPECT_TRUE(s.write_file("state.json", "{}\n"));
    EXPECT_EQ(s.stats().lost, 0u);
    for (int fd : taken) ::close(fd);
    publish_and_upkeep(s, published);
    publish_and_upkeep(s, published);
    EXPECT_EQ(s.stats().at_risk, 0u);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(published, std::vector<uint64_t>(made.begin() + 10, made.end()));
}

}  // namespace
}  // namespace qm900::gateway
