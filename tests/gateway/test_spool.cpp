// The spool: order, restarts, damage left by a crash, the size bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "spool.h"

namespace qm900::gateway {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qm900-gw-spool-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Spool::Options options(uint64_t limit = 1 << 20, uint64_t segment = 1024)
    {
        Spool::Options o;
        o.dir = dir_;
        o.limit = limit;
        o.segment_bytes = segment;
        return o;
    }

    static uint64_t add(Spool &s, int i, size_t pad = 0)
    {
        return s.append("qm900/s/r" + std::to_string(i % 3) + "/events", [&](uint64_t seq) {
            return "{\"seq\":" + std::to_string(seq) + ",\"i\":" + std::to_string(i) + "}" +
                   std::string(pad, ' ');
        });
    }

    static std::vector<SpoolRecord> drain(Spool &s)
    {
        std::vector<SpoolRecord> out;
        SpoolRecord r;
        while (s.next(r))
            out.push_back(r);
        return out;
    }

    std::vector<fs::path> segments() const
    {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(dir_ + "/events"))
            out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
};

TEST_F(SpoolTest, RecordsComeBackInOrderAcrossSegmentsAndRestarts)
{
    uint64_t instance = 0;
    std::vector<uint64_t> seqs;
    {
        Spool s(options());
        instance = s.instance();
        EXPECT_NE(instance, 0u);
        for (int i = 0; i < 100; ++i)
            seqs.push_back(add(s, i));
        EXPECT_GT(segments().size(), 5u);  // the run spans many segments
        const auto got = drain(s);
        ASSERT_EQ(got.size(), 100u);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(got[i].seq, seqs[i]);
            EXPECT_EQ(got[i].topic, "qm900/s/r" + std::to_string(i % 3) + "/events");
            EXPECT_EQ(got[i].payload.find("{\"seq\":" + std::to_string(seqs[i]) + ",\"i\":" +
                                          std::to_string(i) + "}"),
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

TEST_F(SpoolTest, RewindStartsAtTheFirstUnacknowledged)
{
    Spool s(options());
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 10; ++i)
        seqs.push_back(add(s, i));
    SpoolRecord r;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(s.next(r));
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
TEST_F(SpoolTest, DamageIsCutOffAndTheRestKept)
{
    struct Case {
        const char *name;
        bool last_segment;  // damage the last segment, else the first
        size_t expect_kept;  // of 30 records
        std::function<void(const fs::path &)> damage;
    };
    const Case cases[] = {
        {"write cut short", true, 29, [](const fs::path &p) { fs::resize_file(p, fs::file_size(p) - 5); }},
        {"garbage after the last record", true, 30,
         [](const fs::path &p) { std::ofstream(p, std::ios::app) << "garbage"; }},
        {"last record's body changed", true, 29,
         [](const fs::path &p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 3));
             f.put('#');
         }},
        {"bit flipped in an old segment", false, 29,
         [](const fs::path &p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(30);  // inside the first record's body
             f.put('#');
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        {
            Spool s(options());
            for (int i = 0; i < 30; ++i)
                add(s, i, 40);
        }
        const auto segs = segments();
        ASSERT_GT(segs.size(), 2u);
        c.damage(c.last_segment ? segs.back() : segs.front());

        Spool s(options());
        auto got = drain(s);
        ASSERT_EQ(got.size(), c.expect_kept);
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_GT(got[i].seq, got[i - 1].seq);
        const uint64_t seq = add(s, 99);
        ASSERT_NE(seq, 0u);
        got = drain(s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, seq);
    }
}

TEST_F(SpoolTest, FullSpoolDropsTheOldestAndCountsThem)
{
    const uint64_t limit = 64 << 10;
    Spool s(options(limit, 8 << 10));
    int drops_announced = 0;
    s.set_before_drop([&] { ++drops_announced; });
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 1000; ++i)
        seqs.push_back(add(s, i, 200));
    const SpoolStats st = s.stats();
    EXPECT_LE(st.bytes, limit);
    EXPECT_GT(st.dropped, 0u);
    EXPECT_GT(drops_announced, 0);
    EXPECT_EQ(st.pending + st.dropped, 1000u);
    // What is left is the newest events, none missing among them.
    const auto got = drain(s);
    ASSERT_EQ(got.size(), st.pending);
    EXPECT_EQ(got.front().seq, seqs[st.dropped]);
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
    EXPECT_EQ(got.back().seq, seqs.back());
}

// A reader in the middle of a segment that is dropped continues at the
// oldest event left, and acknowledgements of dropped events change nothing.
TEST_F(SpoolTest, DropUnderTheReader)
{
    Spool s(options(64 << 10, 8 << 10));
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 100; ++i)
        seqs.push_back(add(s, i, 200));
    SpoolRecord r;
    ASSERT_TRUE(s.next(r));
    ASSERT_TRUE(s.next(r));
    for (int i = 100; i < 400; ++i)
        seqs.push_back(add(s, i, 200));
    s.acked(seqs[1]);
    const auto got = drain(s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().seq, seqs[s.stats().dropped]);
    EXPECT_EQ(got.back().seq, seqs.back());
}

TEST_F(SpoolTest, RemovesOnlyWhatIsAcknowledgedAndCovered)
{
    Spool s(options());
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 50; ++i)
        seqs.push_back(add(s, i));
    const size_t before = segments().size();
    s.remove_acked(seqs[49]);  // nothing acknowledged yet
    EXPECT_EQ(segments().size(), before);
    s.acked(seqs[49]);
    s.remove_acked(seqs[20]);  // the saved state covers only the first 21
    std::vector<uint64_t> left;
    s.for_each(0, [&](const SpoolRecord &r) { left.push_back(r.seq); });
    ASSERT_FALSE(left.empty());
    EXPECT_LE(left.front(), seqs[21]);
    EXPECT_LT(segments().size(), before);
    s.remove_acked(seqs[49]);
    EXPECT_EQ(segments().size(), 1u);  // the segment being appended to stays
}

TEST_F(SpoolTest, RefusesASharedOrForeignWritableDirectory)
{
    {
        Spool s(options());
        try {
            Spool second(options());
            FAIL() << "a second spool on the same directory opened";
        } catch (const SpoolError &e) {
            EXPECT_NE(std::string(e.what()).find("in use by another qm900-gateway"), std::string::npos);
        }
    }
    ::chmod(dir_.c_str(), 0777);
    try {
        Spool s(options());
        FAIL() << "a spool writable by others opened";
    } catch (const SpoolError &e) {
        EXPECT_NE(std::string(e.what()).find("writable by other users"), std::string::npos);
    }
}

} // namespace
} // namespace qm900::gateway
