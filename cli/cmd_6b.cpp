// qm900 6b ...: ISO 18000-6B tags on a serial reader.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "qm900_reader.h"
#include "watch6b.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

// Runs the ISO 18000-6B subcommands, each of which turns checked command-line text into one
// library call on an opened reader. Options are parsed into an argument struct held by a shared
// pointer; the command's action captures that pointer and reads the struct only after parsing.
// Read, write, lock and test-lock open the reader, make their call, and hand a bad code to Fail,
// whose result becomes the exit status. Inventory puts its call in a lambda instead, run once or
// handed to Run6BWatch, with a map of UIDs shared between rounds for the printing and the final
// tally.
struct TagArgs {
  std::string uid;
  int address = 0;  // START or ADDR: a tag byte address
  // The library calls get only this vector's data pointer, no length, so they rely on the exact
  // length check that AddUidAndAddress puts on the UID option.
  std::vector<uint8_t> Uid() const {
    std::vector<uint8_t> b;
    ParseHex(uid, &b);  // checked while parsing
    return b;
  }
};

// CLI11 keeps references to the fields of `a` and fills them while parsing, so `a` must outlive
// this call. The address goes through Number, which hands on plain decimal: 0x10 reaches the int
// as 16.
void AddUidAndAddress(CLI::App* cmd, TagArgs& a, const char* name, const char* about) {
  cmd->add_option("UID", a.uid, "the tag's UID, " + std::to_string(2 * QM_UID_LEN) + " hex digits")
      ->required()
      ->check(HexBytes(QM_UID_LEN, QM_UID_LEN, false));
  cmd->add_option(name, a.address, about)->required()->transform(Number(0, 255));
}

struct InventoryArgs {
  bool watch = false;
  bool json = false;
  WatchOptions w;
};

int Inventory(const GlobalOptions& g, const InventoryArgs& a) {
  const bool json = a.json || g.json;
  // An option that only makes sense for watching turns watching on by itself.
  const bool watch = a.watch || ImpliesWatch(a.w);
  Reader reader(g);
  if (!reader) return reader.failure();
  std::map<std::string, long> seen;  // UID -> inventories that reported it
  // Carries the library's code out of the lambda, since Round tells only silence from an answer.
  int last = QM_OK;
  // Room for the largest inventory, UIDs end to end; allocated once and overwritten by each round.
  std::vector<uint8_t> uids(QM_6B_INVENTORY_MAX * QM_UID_LEN);
  auto round = [&]() -> Round {
    size_t count = 0;
    const int code =
        qm_6b_inventory(reader.get(), reader.address(), uids.data(), QM_6B_INVENTORY_MAX, &count);
    // Taken before any formatting or printing, so the time is that of the answer.
    const int64_t now = NowUs();
    last = code;
    // Silence prints nothing here: a single run reports it below, and a watch gets it as kSilent.
    if (Silent(code)) return Round::kSilent;
    if (code != QM_OK) {
      // A refusal still proves that the reader is there, so it is reported at once and counts as
      // answered.
      Fail("6B inventory", code);
      return Round::kAnswered;
    }
    std::vector<std::string> found;
    // The second bound keeps a count above the buffer's capacity from reading past its end. With
    // 8-byte UIDs, the one at index 2 starts at byte 16.
    for (size_t i = 0; i < count && i < QM_6B_INVENTORY_MAX; ++i)
      found.push_back(ToHex(&uids[i * QM_UID_LEN], QM_UID_LEN));
    if (json) {
      // Printed for an empty round too, with count 0 and an empty list.
      const Json line = {
          {"count", found.size()}, {"uids", found}, {"time", IsoTime(now)}, {"reader", reader.uri()}};
      std::printf("%s\n", line.dump().c_str());
    } else {
      for (const std::string& uid : found) {
        // A watch prints a UID only when no earlier round had it; a single run prints whatever it
        // found.
        if (!watch || seen.count(uid) == 0) std::printf("%s\n", uid.c_str());
      }
    }
    // Must follow the printing: counting first would make each new UID look already seen.
    for (const std::string& uid : found) ++seen[uid];
    // Lets a program reading from a pipe get each round as it ends.
    std::fflush(stdout);
    return Round::kAnswered;
  };
  if (!watch) {
    round();
    // A refusal was said in the round already.
    if (last != QM_OK) return Silent(last) ? Fail("6B inventory", last) : kExitFailed;
    // An empty field is a success. The note goes to stderr so that stdout holds nothing but UIDs.
    if (!json && seen.empty()) std::fprintf(stderr, "qm900: no 6B tags in the field\n");
    return kExitOk;
  }
  const int status = Run6BWatch(reader, a.w, round);
  // The tally comes out in UID order, as the map sorts its keys. With JSON it is left out, so that
  // stdout stays one object a line.
  if (!json) {
    std::printf("%zu tag%s:\n", seen.size(), seen.size() == 1 ? "" : "s");
    for (const auto& [uid, times] : seen) std::printf("  %s  %ld\n", uid.c_str(), times);
  }
  return status;
}

}  // namespace

void Add6BCommands(Commands& c) {
  const GlobalOptions& g = c.global();
  // The null action makes this a pure group, so one of its subcommands is required.
  CLI::App* iso = c.Add(nullptr, "6b", "ISO 18000-6B tags: inventory, read, write, lock, test-lock", nullptr);
  iso->group("ISO 18000-6B tags");
  iso->footer("UID is 16 hex digits; START and ADDR are tag byte addresses 0..255.");

  // The action holds a copy of this pointer, which keeps the struct alive after this function
  // returns.
  auto inv = std::make_shared<InventoryArgs>();
  CLI::App* inventory = c.Add(iso, "inventory", "UIDs of the tags in the field, one a line",
                              [&g, inv] { return Inventory(g, *inv); });
  inventory->footer(
      "One multiple inventory (at most 31 tags an answer). With --watch it repeats\n"
      "until Ctrl-C, printing each tag when first seen, then every tag with the\n"
      "number of inventories that saw it. --json prints {\"count\":N,\"uids\":[...],\n"
      "\"time\":\"<ISO 8601 UTC>\",\"reader\":\"<URI>\"} per inventory.");
  inventory->add_flag("--watch", inv->watch, "repeat until Ctrl-C");
  AddWatchOptions(inventory, &inv->w, "(implies --watch)");
  inventory->add_flag("--json", inv->json, "one JSON object per inventory");

  auto read = std::make_shared<TagArgs>();
  auto length = std::make_shared<int>(0);
  CLI::App* rd = c.Add(iso, "read", "LEN bytes from byte START, as hex", [&g, read, length] {
    const std::vector<uint8_t> uid = read->Uid();
    Reader r(g);
    if (!r) return r.failure();
    std::vector<uint8_t> data(QM_DATA_MAX);
    size_t n = 0;
    const int code =
        qm_6b_read(r.get(), r.address(), uid.data(), read->address, *length, data.data(), data.size(), &n);
    if (code != QM_OK) return Fail("6B read", code);
    // Prints the `n` bytes the library reported, not the whole buffer.
    std::printf("%s\n", ToHex(data.data(), n).c_str());
    return kExitOk;
  });
  AddUidAndAddress(rd, *read, "START", "first byte, 0..255");
  rd->add_option("LEN", *length, "bytes to read, 1..255")->required()->transform(Number(1, 255));

  auto write = std::make_shared<TagArgs>();
  auto hex = std::make_shared<std::string>();
  const std::string what =
      "the bytes of HEX (at most " + std::to_string(QM_6B_WRITE_MAX) + ") from byte START";
  CLI::App* wr = c.Add(iso, "write", what, [&g, write, hex] {
    const std::vector<uint8_t> uid = write->Uid();
    std::vector<uint8_t> bytes;
    ParseHex(*hex, &bytes);
    Reader r(g);
    if (!r) return r.failure();
    const int code =
        qm_6b_write(r.get(), r.address(), uid.data(), write->address, bytes.data(), bytes.size());
    if (code != QM_OK) return Fail("6B write", code);
    std::printf("wrote %zu byte%s at %d\n", bytes.size(), bytes.size() == 1 ? "" : "s", write->address);
    return kExitOk;
  });
  AddUidAndAddress(wr, *write, "START", "first byte, 0..255");
  wr->add_option("HEX", *hex, "the bytes to write")->required()->check(HexBytes(1, QM_DATA_MAX, false));

  auto lock = std::make_shared<TagArgs>();
  CLI::App* lk = c.Add(iso, "lock", "lock byte ADDR for good", [&g, lock] {
    const std::vector<uint8_t> uid = lock->Uid();
    Reader r(g);
    if (!r) return r.failure();
    const int code = qm_6b_lock(r.get(), r.address(), uid.data(), lock->address);
    if (code != QM_OK) return Fail("6B lock", code);
    std::printf("byte %d locked\n", lock->address);
    return kExitOk;
  });
  lk->footer("It cannot be undone.");
  AddUidAndAddress(lk, *lock, "ADDR", "the byte to lock, 0..255");

  auto test = std::make_shared<TagArgs>();
  CLI::App* tl = c.Add(iso, "test-lock", "whether byte ADDR is locked", [&g, test] {
    const std::vector<uint8_t> uid = test->Uid();
    Reader r(g);
    if (!r) return r.failure();
    int value = 0;
    const int code = qm_6b_test_lock(r.get(), r.address(), uid.data(), test->address, &value);
    if (code != QM_OK) return Fail("6B lock test", code);
    // Any value but 0 reads as locked, and the raw number is shown beside it: a 2 would print
    // "locked (2)".
    std::printf("byte %d: %s (%d)\n", test->address, value == 0 ? "unlocked" : "locked", value);
    return kExitOk;
  });
  tl->footer("The value is the reader's: 0 unlocked, 1 locked on the usual readers.");
  AddUidAndAddress(tl, *test, "ADDR", "the byte to test, 0..255");
}

}  // namespace cli
