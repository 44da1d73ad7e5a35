// qm900 inventory | read | write | write-epc | erase | kill | lock | protect |
// eas | lock-user: Gen2 tags, named by their EPC in hex.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "qm900.h"
#include "watch.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;  // keys in the order written

const char kGroup[] = "Gen2 tags";

// A serial request carries at most 100 data bytes; a write spends 8 of them
// on its fields besides the EPC and the data.
constexpr size_t kMaxRequest = 100;
// The EPC words field of a request is one byte, and no request may pass 100
// bytes: 62 EPC bytes at most.
constexpr size_t kMaxEpc = 62;
// The HID reader's RF module first selects the tag by its EPC, and the
// selection holds 23 EPC bytes; a write or erase carries 84 data bytes.
constexpr size_t kMaxHidEpc = 23;
constexpr size_t kMaxHidWrite = 84;

const std::vector<std::string> kBanks = {"reserved", "epc", "tid", "user"};
const std::vector<std::string> kTargets = {"kill", "access", "epc", "tid", "user"};
const std::vector<std::string> kActions = {"unlock", "perma-unlock", "lock", "perma-lock"};

// Arguments the tag commands share; each command binds the ones it takes.
struct TagArgs {
  std::string epc;
  int bank = 0;
  int start = 0;
  int count = 0;
  std::string data;
  std::string password = "0";

  std::vector<uint8_t> Epc() const {
    std::vector<uint8_t> b;
    ParseHex(epc, &b);  // checked while parsing
    return b;
  }
  int32_t Password() const {
    uint32_t p = 0;
    ParsePassword(password, &p);  // checked while parsing
    return static_cast<int32_t>(p);
  }
};

CLI::Option* AddEpc(CLI::App* cmd, TagArgs& a, const char* name = "EPC") {
  return cmd->add_option(name, a.epc, "the tag's EPC in hex (whole words, 2..62 bytes)")
      ->required()
      ->check(HexBytes(2, kMaxEpc, true));
}
void AddBank(CLI::App* cmd, TagArgs& a) {
  cmd->add_option("BANK", a.bank, "memory bank")->required()->transform(Choice(kBanks));
}
// A byte address or count: even (the tag holds words), up to 254.
CLI::Validator EvenByte(uint64_t lo) {
  const std::string range = "even, " + std::to_string(lo) + "..254";
  return CLI::Validator(
      [lo, range](std::string& text) -> std::string {
        uint64_t v = 0;
        if (!ParseNumber(text, lo, 254, &v) || v % 2 != 0) {
          return "'" + text + "' is not a byte address or count (" + range + ": the tag holds words)";
        }
        text = std::to_string(v);
        return {};
      },
      range);
}
void AddPasswordOption(CLI::App* cmd, TagArgs& a) {
  cmd->add_option("-p,--password", a.password, "the tag's access password in hex (default 0)")
      ->check(Password());
}

// A tag named by an EPC the HID reader cannot select; 0 when it can.
int HidEpcTooLong(const GlobalOptions& g, const std::string& cmd, const std::vector<uint8_t>& epc) {
  if (!g.hid || epc.size() <= kMaxHidEpc) return 0;
  return UsageError(cmd + ": the HID reader selects a tag by at most 23 EPC bytes");
}

int Finish(const GlobalOptions& g, int32_t r, const std::string& what, const std::string& done) {
  CloseReader(g);
  if (r != 1) return Fail(what, r);
  std::printf("%s\n", done.c_str());
  return kExitOk;
}

// ---- inventory -------------------------------------------------------------

struct InventoryArgs {
  bool watch = false;
  bool json = false;
  long long cap = -1;
  long long level = -1;
  WatchOptions w;
};

struct Tally {
  long rounds = 0;
  long failures = 0;
  long sightings = 0;
  std::map<std::string, long> seen;
};

void LiveLine(const Tally& t, double seconds) {
  std::fprintf(stderr, "\rrounds %ld  %.1f rounds/s  unique tags %zu  sightings %ld   ", t.rounds,
               seconds > 0 ? static_cast<double>(t.rounds) / seconds : 0.0, t.seen.size(),
               t.sightings);
  std::fflush(stderr);
}

// Rounded for the summary line, as "%.Nf" would print it.
double Rounded(double v, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

int Inventory(const GlobalOptions& g, const InventoryArgs& a) {
  const bool json = a.json || g.json;
  if (g.hid && (a.cap >= 0 || a.level >= 0)) {
    return UsageError("inventory: --cap and --min-level are for serial readers; the HID reader "
                      "filters by its threshold ('qm900 --hid threshold VALUE')");
  }
  // With neither request byte wanted, the flag asks for a plain round.
  const bool plain = a.cap < 0 && a.level < 0;
  const int32_t flag = plain ? 1 : 0;
  const int32_t b1 = a.cap < 0 ? 0 : static_cast<int32_t>(a.cap);
  const int32_t b2 = a.level < 0 ? 0 : static_cast<int32_t>(a.level);

  if (!OpenReader(g)) return kExitFailed;
  const bool live = a.watch && !json && isatty(fileno(stderr)) != 0;
  Tally t;
  int32_t last = 0;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto last_live = start;

  auto round = [&]() -> Round {
    int32_t count = 0, bytes = 0;
    // A serial answer holds 248 record bytes at most; the header promises
    // 1024 always suffice.
    unsigned char records[1024];
    const int32_t r = QM_G2_Inventory(Address(g), flag, b1, b2, &count, &bytes, records);
    last = r;
    ++t.rounds;
    if (r < 0) {
      ++t.failures;
    } else {
      // Walk the records, never past the byte count the reader gave. The
      // HID reader's byte count leaves out the record's length byte. The
      // 42 exports do not hand out the HID reader's level byte.
      size_t at = 0;
      const size_t listed = bytes < 0 ? 0 : static_cast<size_t>(bytes) + (g.hid ? 1 : 0);
      const size_t total = std::min<size_t>(listed, sizeof records - 1);
      for (int32_t k = 0; k < count && at < total; ++k) {
        const size_t n = records[at];
        if (at + 1 + n > total) break;
        const std::string epc = ToHex(records + at + 1, n);
        const int level = -1;
        at += 1 + n;
        ++t.sightings;
        const bool fresh = ++t.seen[epc] == 1;
        if (json) {
          Json line = {{"round", t.rounds}, {"epc", epc}};
          if (level >= 0) line["level"] = level;
          std::printf("%s\n", line.dump().c_str());
        } else if (!a.watch || fresh) {
          if (live) std::fprintf(stderr, "\r%*s\r", 70, "");
          if (level >= 0) {
            std::printf("%s  level 0x%02X\n", epc.c_str(), level);
          } else {
            std::printf("%s\n", epc.c_str());
          }
        }
      }
      // The HID reader's result is its answer's payload length, not a status.
      if (!a.watch && !json && !g.hid && r > 1) {
        std::fprintf(stderr, "qm900: the reader has more tags than this answer holds (result %d)\n", r);
      }
      std::fflush(stdout);
    }
    if (live && Clock::now() - last_live >= std::chrono::milliseconds(250)) {
      last_live = Clock::now();
      LiveLine(t, elapsed());
    }
    // -1 is silence; any other refusal (no tag, below the threshold) is an answer.
    return r == -1 ? Round::kSilent : Round::kAnswered;
  };

  if (!a.watch) {
    round();
    CloseReader(g);
    if (last < 0) return Fail("Gen2 inventory", last);
    if (!json && t.seen.empty()) std::fprintf(stderr, "qm900: no Gen2 tags in the field\n");
    return kExitOk;
  }
  const int status = RunWatch(g, a.w, round);
  const double secs = elapsed();
  const double rate = secs > 0 ? static_cast<double>(t.rounds) / secs : 0.0;
  if (live) std::fprintf(stderr, "\r%*s\r", 70, "");
  if (json) {
    const Json summary = {{"rounds", t.rounds},           {"failed", t.failures},
                          {"seconds", Rounded(secs, 3)},  {"rounds_per_second", Rounded(rate, 1)},
                          {"unique", t.seen.size()},      {"sightings", t.sightings}};
    std::printf("%s\n", summary.dump().c_str());
  } else {
    std::printf("%ld rounds (%ld failed) in %.1f s, %.1f rounds/s; %zu unique tags, %ld sightings\n",
                t.rounds, t.failures, secs, rate, t.seen.size(), t.sightings);
    for (const auto& [epc, times] : t.seen) std::printf("  %s  %ld\n", epc.c_str(), times);
  }
  return status;
}

void AddInventory(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<InventoryArgs>();
  CLI::App* cmd = c.Add(nullptr, "inventory", "Gen2 inventory: the EPC of each tag, one a line", [&g, a] {
    InventoryArgs args = *a;
    args.watch = args.watch || ImpliesWatch(args.w);
    return Inventory(g, args);
  });
  cmd->group(kGroup);
  cmd->footer(
      "One Gen2 inventory round: the EPC of each tag reported, one a line.\n"
      "On the HID reader (--hid) a round is one poll of its RF module, which\n"
      "reports one tag; polls walk the field, so --rounds N shows up to N tags.\n"
      "A tag whose signal level lies below the reader's inventory threshold is\n"
      "refused (-5).\n"
      "--json gives one object per sighting: {\"round\":R,\"epc\":\"...\"}; with\n"
      "--watch a summary object at the end.\n"
      "A result of 2 or 3 means the reader had more tags than it put in this\n"
      "answer; the next round continues with them.\n"
      "While watching, a reader that stops answering is said so on stderr; the\n"
      "watch exits with status 1 after --give-up seconds of silence, or with\n"
      "--reconnect reopens the link until the reader returns.");
  cmd->add_flag("--watch", a->watch,
                "rounds back to back until Ctrl-C, with a live line of rounds/s, unique\n"
                "tags and total sightings; a summary per tag at the end");
  cmd->add_option("--rounds", a->w.rounds, "stop after N rounds (implies --watch)")
      ->transform(Number(1, 1000000000))
      ->type_name("N");
  cmd->add_option("--seconds", a->w.seconds, "stop after S seconds (implies --watch)")
      ->transform(Number(1, 1000000))
      ->type_name("S");
  AddWatchOptions(cmd, &a->w);
  cmd->add_option("--cap", a->cap, "ask for at most N tags per answer (serial only)")
      ->transform(Number(1, 255))
      ->type_name("N");
  cmd->add_option("--min-level", a->level,
                  "ask only for tags at signal level L or above (serial only: the HID\n"
                  "reader uses its threshold instead)")
      ->transform(Number(0, 255))
      ->type_name("L");
  cmd->add_flag("--json", a->json, "JSON lines (see below)");
}

// ---- memory ------------------------------------------------------------------

void AddRead(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "read", "read bytes of a tag's memory bank, as hex", [&g, a] {
    std::vector<uint8_t> epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "read", epc)) return e;
    if (!OpenReader(g)) return kExitFailed;
    int32_t n = 0;
    unsigned char data[1024];  // the header promises 1024 always suffice
    const int32_t r = QM_G2_Read(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->bank,
                                 a->start, a->count, a->Password(), &n, data);
    CloseReader(g);
    if (r <= 0) return Fail("Gen2 read", r);
    std::printf("%s\n", ToHex(data, static_cast<size_t>(n < 0 ? 0 : std::min(n, 1024))).c_str());
    return kExitOk;
  });
  cmd->group(kGroup);
  cmd->footer("Reads COUNT bytes from byte START of BANK of the tag EPC; START and COUNT\n"
              "are even (the tag holds words).");
  AddEpc(cmd, *a);
  AddBank(cmd, *a);
  cmd->add_option("START", a->start, "first byte, even, 0..254")->required()->transform(EvenByte(0));
  cmd->add_option("COUNT", a->count, "bytes to read, even, 2..254")->required()->transform(EvenByte(2));
  AddPasswordOption(cmd, *a);
}

void AddWrite(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "write", "write bytes to a tag's memory bank", [&g, a] {
    std::vector<uint8_t> epc = a->Epc(), data;
    ParseHex(a->data, &data);
    if (const int e = HidEpcTooLong(g, "write", epc)) return e;
    if (g.hid && data.size() > kMaxHidWrite) return UsageError("write: the HID reader writes 84 bytes at most");
    if (!g.hid && epc.size() + data.size() + 8 > kMaxRequest) {
      return UsageError("write: EPC and data together pass the reader's 92 bytes");
    }
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_Write(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->bank, a->start,
                                  a->Password(), static_cast<int32_t>(data.size()), data.data());
    return Finish(g, r, "Gen2 write", "wrote " + std::to_string(data.size()) + " bytes");
  });
  cmd->group(kGroup);
  cmd->footer("Writes the bytes of HEX (whole words) from byte START of BANK of the tag\n"
              "EPC. The request holds 92 bytes of EPC and data together; on the HID\n"
              "reader 84 data bytes and an EPC of up to 23 bytes.");
  AddEpc(cmd, *a);
  AddBank(cmd, *a);
  cmd->add_option("START", a->start, "first byte, even, 0..254")->required()->transform(EvenByte(0));
  cmd->add_option("HEX", a->data, "the bytes to write")->required()->check(HexBytes(2, kMaxRequest, true));
  AddPasswordOption(cmd, *a);
}

void AddWriteEpc(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "write-epc", "give the tag in the field a new EPC", [&g, a] {
    std::vector<uint8_t> epc = a->Epc();
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_WriteEPC(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->Password());
    return Finish(g, r, "EPC write", "EPC now " + ToHex(epc.data(), epc.size()));
  });
  cmd->group(kGroup);
  cmd->footer("Writes NEW-EPC to the tag in the field; with several tags the reader\npicks one.");
  AddEpc(cmd, *a, "NEW-EPC");
  AddPasswordOption(cmd, *a);
}

void AddErase(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "erase", "set bytes of a tag's memory bank to zero", [&g, a] {
    std::vector<uint8_t> epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "erase", epc)) return e;
    if (g.hid && a->count > static_cast<int>(kMaxHidWrite)) {
      return UsageError("erase: the HID reader erases 84 bytes at most");
    }
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_Earse(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->bank, a->start,
                                  a->count, a->Password());
    return Finish(g, r, "Gen2 erase", "erased " + std::to_string(a->count) + " bytes");
  });
  cmd->group(kGroup);
  cmd->footer("Sets COUNT bytes from byte START of BANK to zero (both even).");
  AddEpc(cmd, *a);
  AddBank(cmd, *a);
  cmd->add_option("START", a->start, "first byte, even, 0..254")->required()->transform(EvenByte(0));
  cmd->add_option("COUNT", a->count, "bytes to erase, even, 2..254")->required()->transform(EvenByte(2));
  AddPasswordOption(cmd, *a);
}

// ---- kill, lock, protection, EAS ---------------------------------------------

void AddKill(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "kill", "kill a tag for good with its kill password", [&g, a] {
    std::vector<uint8_t> epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "kill", epc)) return e;
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_KillTag(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->Password());
    return Finish(g, r, "Gen2 kill", "tag killed");
  });
  cmd->group(kGroup);
  cmd->footer("A tag whose kill password is 0 cannot be killed.");
  AddEpc(cmd, *a);
  cmd->add_option("KILL-PASSWORD", a->password, "the tag's kill password in hex")->required()->check(Password());
}

void AddLock(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  auto target = std::make_shared<int>(0), action = std::make_shared<int>(0);
  CLI::App* cmd = c.Add(nullptr, "lock", "lock or unlock a password or memory bank", [&g, a, target, action] {
    std::vector<uint8_t> epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "lock", epc)) return e;
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_SetProtected(Address(g), static_cast<int32_t>(epc.size()), epc.data(), *target,
                                         *action, a->Password());
    return Finish(g, r, "Gen2 lock", kTargets[static_cast<size_t>(*target)] + ": " +
                                         kActions[static_cast<size_t>(*action)]);
  });
  cmd->group(kGroup);
  cmd->footer("TARGET: kill, access (the passwords), epc, tid, user. ACTION: lock needs\n"
              "the access password from then on. Locking needs the tag's access\n"
              "password. The HID reader's RF module sends no password with a lock, so\n"
              "there it locks only tags whose access password is 0.");
  AddEpc(cmd, *a);
  cmd->add_option("TARGET", *target, "what to lock")->required()->transform(Choice(kTargets));
  cmd->add_option("ACTION", *action, "how")->required()->transform(Choice(kActions));
  AddPasswordOption(cmd, *a);
}

void AddProtect(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* protect = c.Add(nullptr, "protect", "read protection: set, unlock, test", nullptr);
  protect->group(kGroup);
  protect->footer("set: hide the tag EPC (without EPC: the tag in the field) from inventories\n"
                  "and reads; unlock: lift that from the protected tag whose access password\n"
                  "is given; test: whether the tag in the field is read-protected.\n"
                  "The HID reader offers only set EPC.");
  // The password may stand before or after the subcommand's name.
  AddPasswordOption(protect, *a);

  CLI::App* set = c.Add(protect, "set", "hide the tag EPC (or the one in the field)", [&g, a] {
    std::vector<uint8_t> epc;
    if (!a->epc.empty()) epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "protect set", epc)) return e;
    if (g.hid && epc.empty()) return UsageError("protect set: the HID reader needs the tag's EPC");
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = epc.empty() ? QM_G2_SetReadProtected(Address(g), a->Password())
                                  : QM_G2_SetReadProtectedWithEPC(Address(g), static_cast<int32_t>(epc.size()),
                                                                  epc.data(), a->Password());
    return Finish(g, r, "setting read protection", "read protection set");
  });
  AddEpc(set, *a)->required(false);
  AddPasswordOption(set, *a);

  CLI::App* unlock = c.Add(protect, "unlock", "lift read protection (serial)", [&g, a] {
    if (g.hid) return UsageError("protect unlock: not available on the HID reader");
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_SetUnlockReadProtected(Address(g), a->Password());
    return Finish(g, r, "lifting read protection", "read protection lifted");
  });
  AddPasswordOption(unlock, *a);

  c.Add(protect, "test", "whether the tag in the field is read-protected (serial)", [&g] {
    if (g.hid) return UsageError("protect test: not available on the HID reader");
    if (!OpenReader(g)) return kExitFailed;
    int32_t value = 0;
    const int32_t r = QM_G2_TestReadProtected(Address(g), &value);
    return Finish(g, r, "testing read protection",
                  std::string(value != 0 ? "protected" : "not protected") + " (" + std::to_string(value) + ")");
  });
}

void AddEas(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  auto on = std::make_shared<std::string>();
  CLI::App* eas = c.Add(nullptr, "eas", "the EAS alarm bit: set, test", nullptr);
  eas->group(kGroup);
  eas->footer("set: raise or clear the tag's EAS alarm bit; test: ask whether any tag in\n"
              "the field raises the alarm (the reader's answer bytes in hex).");
  AddPasswordOption(eas, *a);

  CLI::App* set = c.Add(eas, "set", "raise (on) or clear (off) the tag's alarm bit", [&g, a, on] {
    std::vector<uint8_t> epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "eas set", epc)) return e;
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_SetEASAlert(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->Password(),
                                        *on == "on" ? 1 : 0);
    return Finish(g, r, "setting EAS", "EAS " + *on);
  });
  AddEpc(set, *a);
  set->add_option("STATE", *on, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  AddPasswordOption(set, *a);

  c.Add(eas, "test", "whether a tag in the field raises the alarm", [&g] {
    if (!OpenReader(g)) return kExitFailed;
    unsigned char data[1024];  // every answer byte is copied; 1024 always suffice
    data[0] = 0;
    const int32_t r = QM_G2_TestEASAlert(Address(g), data);
    return Finish(g, r, "testing EAS", data[0] != 0 ? "alarm (" + ToHex(data, 1) + ")" : "no alarm");
  });
}

void AddLockUser(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  auto block = std::make_shared<int>(0);
  CLI::App* cmd = c.Add(nullptr, "lock-user", "permanently lock a user-memory block", [&g, a, block] {
    std::vector<uint8_t> epc = a->Epc();
    if (const int e = HidEpcTooLong(g, "lock-user", epc)) return e;
    if (!OpenReader(g)) return kExitFailed;
    const int32_t r = QM_G2_LockUser(Address(g), static_cast<int32_t>(epc.size()), epc.data(), a->Password(),
                                     *block);
    return Finish(g, r, "locking the user block", "user block " + std::to_string(*block) + " locked for good");
  });
  cmd->group(kGroup);
  AddEpc(cmd, *a);
  cmd->add_option("BLOCK", *block, "user-memory block, 0..255")->required()->transform(Number(0, 255));
  AddPasswordOption(cmd, *a);
}

}  // namespace

void AddGen2Commands(Commands& c) {
  AddInventory(c);
  AddRead(c);
  AddWrite(c);
  AddWriteEpc(c);
  AddErase(c);
  AddKill(c);
  AddLock(c);
  AddProtect(c);
  AddEas(c);
  AddLockUser(c);
}

}  // namespace cli
