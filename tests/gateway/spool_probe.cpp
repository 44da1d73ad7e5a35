// Writes a spool with its watch state, or reads one back, and prints both
// the same way: test_spool_move.sh writes on one architecture (armhf, arm64)
// and reads on another (x86-64), and back, and compares what they print.
//   spool_probe write DIR   makes the spool in DIR, prints what it holds
//   spool_probe read DIR    opens the spool in DIR, prints what it holds
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/spool.h"
#include "store/state.h"

namespace {

using namespace qm900::gateway;

// 2040-02-29 12:00:00 UTC, past the end of a 32-bit time_t.
constexpr int64_t kAfter2038Us = 2213956800ll * 1000000;

Spool::Options options(const std::string& dir) {
  Spool::Options o;
  o.dir = dir;
  o.segment_bytes = 16 << 10;  // several segments
  o.sync_ms = 0;
  return o;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every record, the publisher's position after the acknowledged ones, and
// the state file as it reads back.
void print(Spool& spool) {
  spool.for_each(0, [](const SpoolRecord& r) {
    std::printf("record %llu %s %zu %s\n", static_cast<unsigned long long>(r.seq), r.topic.c_str(),
                r.payload.size(), hex(r.payload.substr(0, 48)).c_str());
  });
  SpoolRecord next;
  if (spool.next(next)) std::printf("next %llu\n", static_cast<unsigned long long>(next.seq));
  const SpoolStats stats = spool.stats();
  std::printf("acked %llu pending %llu first %llu segments %zu bytes %llu\n",
              static_cast<unsigned long long>(stats.acked_seq),
              static_cast<unsigned long long>(stats.pending),
              static_cast<unsigned long long>(stats.first_seq), stats.segments,
              static_cast<unsigned long long>(stats.bytes));
  const auto text = spool.read_file("state.json", 1 << 20);
  std::string why;
  const auto state = text ? FieldState::from_json(*text, why) : std::nullopt;
  if (!state) {
    std::printf("state none %s\n", why.c_str());
    return;
  }
  std::printf("state seq %llu\n", static_cast<unsigned long long>(state->seq()));
  for (const std::string& reader : state->readers()) {
    for (const Tag& t : state->tags(reader)) {
      std::printf("tag %s %d %s %lld %lld %llu %d\n", reader.c_str(), t.address,
                  hex(std::string(t.epc.begin(), t.epc.end())).c_str(),
                  static_cast<long long>(t.first_seen_us), static_cast<long long>(t.last_seen_us),
                  static_cast<unsigned long long>(t.count), t.level);
    }
  }
}

// Records of several sizes (empty, every byte value, most of a segment)
// over several segments, some acknowledged, and a state with times after 2038 and a count
// past 32 bits.
void write(Spool& spool) {
  std::vector<std::string> payloads = {"", std::string(12000, 'x'), "{\"epc\":\"E200\"}"};
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  payloads.push_back(all_bytes);
  for (int i = 0; i < 40; ++i)
    payloads.push_back("{\"i\":" + std::to_string(i) + "}" + std::string(static_cast<size_t>(i) * 97, ' '));
  uint64_t last = 0;
  for (const std::string& p : payloads)
    last = spool.append("qm900/site/door/events", [&](uint64_t) { return p; });
  spool.acked(last / 2);
  spool.save_acked(true);

  FieldState state;
  for (int i = 0; i < 3; ++i) {
    WatchEvent e;
    e.kind = EventKind::arrive;
    e.time_us = kAfter2038Us + i;
    e.address = i;
    e.epc = {0xE2, 0x00, static_cast<uint8_t>(i), 0xFF};
    e.first_seen_us = kAfter2038Us - 1000000ll * i;
    e.last_seen_us = kAfter2038Us + i;
    e.count = (1ull << 33) + static_cast<uint64_t>(i);
    e.level = 200 + i;
    state.apply(i == 2 ? "shelf" : "door", e);
  }
  state.set_seq(last);
  spool.write_file("state.json", state.to_json());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: spool_probe write|read DIR\n");
    return 2;
  }
  try {
    Spool spool(options(argv[2]));
    if (std::strcmp(argv[1], "write") == 0) write(spool);
    print(spool);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spool_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
