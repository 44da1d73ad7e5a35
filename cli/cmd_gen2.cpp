// qm900 inventory | read | write | write-epc | erase | kill | lock | protect |
// eas | lock-user: Gen2 tags, named by their EPC in hex.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "qm900.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A serial request carries at most 100 data bytes; a write spends 8 of them
// on its fields besides the EPC and the data.
constexpr size_t kMaxRequest = 100;
// The HID reader's RF module first selects the tag by its EPC, and the
// selection holds 23 EPC bytes; a write or erase carries 84 data bytes.
constexpr size_t kMaxHidEpc = 23;
constexpr size_t kMaxHidWrite = 84;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Positional arguments and the options every tag command shares.
struct Parsed {
  Args positional;
  int32_t password = 0;
  std::string error;  // set when an option is malformed
};

bool ParsePassword(const std::string& text, int32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

Parsed Split(const Args& args) {
  Parsed p;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--password" || args[i] == "-p") {
      if (i + 1 >= args.size() || !ParsePassword(args[i + 1], &p.password)) {
        p.error = args[0] + ": --password needs up to 8 hex digits";
        return p;
      }
      ++i;
    } else {
      p.positional.push_back(args[i]);
    }
  }
  return p;
}

int Help(const char* text) {
  std::printf("%s", text);
  return 0;
}

bool ParseEpc(const std::string& text, std::vector<uint8_t>* epc) {
  // The EPC words field of a request is one byte, and no request may pass 100 bytes.
  return ParseHex(text, epc) && !epc->empty() && epc->size() % 2 == 0 && epc->size() <= 62;
}

bool ParseBank(const std::string& text, int32_t* bank) {
  static const char* const kNames[] = {"reserved", "epc", "tid", "user"};
  for (int32_t i = 0; i < 4; ++i) {
    if (text == kNames[i]) {
      *bank = i;
      return true;
    }
  }
  long long v = 0;
  if (!ParseInt(text, 0, 3, &v)) return false;
  *bank = static_cast<int32_t>(v);
  return true;
}

// A byte address or count: 0..254 and even (the reader works in words).
bool ParseEvenByte(const std::string& text, long long lo, long long* out) {
  return ParseInt(text, lo, 254, out) && *out % 2 == 0;
}

int BadEpc(const std::string& cmd, const std::string& text) {
  return UsageError(cmd + ": '" + text + "' is not an EPC (2..62 bytes of hex, whole words)");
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
  return 0;
}

// ---- inventory -------------------------------------------------------------

const char kInventoryHelp[] =
    "usage: qm900 [--com N|--hid] [--address A] inventory [--watch] [--rounds N]\n"
    "                 [--seconds S] [--cap N] [--min-level L] [--json]\n"
    "  One Gen2 inventory round: the EPC of each tag reported, one a line.\n"
    "  On the HID reader (--hid) a round is one poll of its RF module, which\n"
    "  reports one tag with its level byte (\"EPC  level 0xNN\"); polls walk the\n"
    "  field, so --rounds N shows up to N tags. A tag whose level lies below the\n"
    "  reader's inventory threshold is refused (-5).\n"
    "  --watch      rounds back to back until Ctrl-C, with a live line of rounds/s,\n"
    "               unique tags and total sightings; a summary per tag at the end\n"
    "  --rounds N   stop after N rounds (implies --watch)\n"
    "  --seconds S  stop after S seconds (implies --watch)\n"
    "  --cap N      ask for at most N tags per answer (1..255; serial only)\n"
    "  --min-level L  ask only for tags at signal level L or above (0..255;\n"
    "               serial only: the HID reader uses its threshold instead)\n"
    "  --json       one JSON object per sighting: {\"round\":R,\"epc\":\"...\"}\n"
    "               (with \"level\":N on the HID reader);\n"
    "               with --watch a summary object at the end\n"
    "  A result of 2 or 3 means the reader had more tags than it put in this\n"
    "  answer; the next round continues with them.\n";

struct Watch {
  long rounds = 0;
  long failures = 0;
  long sightings = 0;
  std::map<std::string, long> seen;
};

void LiveLine(const Watch& w, double seconds) {
  std::fprintf(stderr, "\rrounds %ld  %.1f rounds/s  unique tags %zu  sightings %ld   ", w.rounds,
               seconds > 0 ? static_cast<double>(w.rounds) / seconds : 0.0, w.seen.size(),
               w.sightings);
  std::fflush(stderr);
}

int Inventory(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kInventoryHelp);
  bool watch = false, json = g.json;
  long long rounds = 0, seconds = 0, cap = -1, level = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto number = [&](long long lo, long long hi, long long* out) {
      return i + 1 < args.size() && ParseInt(args[++i], lo, hi, out);
    };
    if (a == "--watch") {
      watch = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--rounds") {
      if (!number(1, 1000000000, &rounds)) return UsageError("inventory: --rounds needs a count");
      watch = true;
    } else if (a == "--seconds") {
      if (!number(1, 1000000, &seconds)) return UsageError("inventory: --seconds needs a number");
      watch = true;
    } else if (a == "--cap") {
      if (!number(1, 255, &cap)) return UsageError("inventory: --cap needs 1..255");
    } else if (a == "--min-level") {
      if (!number(0, 255, &level)) return UsageError("inventory: --min-level needs 0..255");
    } else {
      return UsageError("inventory: unknown argument '" + a + "'");
    }
  }
  if (g.hid && (cap >= 0 || level >= 0)) {
    return UsageError("inventory: --cap and --min-level are for serial readers; the HID reader "
                      "filters by its threshold ('qm900 --hid threshold VALUE')");
  }
  // With neither request byte wanted, the flag asks for a plain round.
  const bool plain = cap < 0 && level < 0;
  const int32_t flag = plain ? 1 : 0;
  const int32_t b1 = cap < 0 ? 0 : static_cast<int32_t>(cap);
  const int32_t b2 = level < 0 ? 0 : static_cast<int32_t>(level);

  if (!OpenReader(g)) return 1;
  g_stop = 0;
  if (watch) {
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
  }
  const bool live = watch && !json && isatty(STDERR_FILENO) != 0;
  Watch w;
  int status = 0;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto last_live = start;
  while (true) {
    int32_t count = 0, bytes = 0;
    // A serial answer holds 248 record bytes at most; the header promises
    // 1024 always suffice.
    unsigned char records[1024];
    const int32_t r = QM_G2_Inventory(Address(g), flag, b1, b2, &count, &bytes, records);
    ++w.rounds;
    if (r < 0) {
      ++w.failures;
      if (!watch) {
        status = Fail("Gen2 inventory", r);
        break;
      }
    } else {
      // Walk the records, never past the byte count the reader gave. The
      // HID reader's byte count leaves out the record's length byte, and
      // the tag's level byte follows the record.
      size_t at = 0;
      const size_t listed = bytes < 0 ? 0 : static_cast<size_t>(bytes) + (g.hid ? 1 : 0);
      const size_t total = std::min<size_t>(listed, sizeof records - 1);
      for (int32_t k = 0; k < count && at < total; ++k) {
        const size_t n = records[at];
        if (at + 1 + n > total) break;
        const std::string epc = ToHex(records + at + 1, n);
        const int level = g.hid ? records[at + 1 + n] : -1;
        at += 1 + n;
        ++w.sightings;
        const bool fresh = ++w.seen[epc] == 1;
        if (json) {
          if (level >= 0) {
            std::printf("{\"round\":%ld,\"epc\":\"%s\",\"level\":%d}\n", w.rounds, epc.c_str(), level);
          } else {
            std::printf("{\"round\":%ld,\"epc\":\"%s\"}\n", w.rounds, epc.c_str());
          }
        } else if (!watch || fresh) {
          if (live) std::fprintf(stderr, "\r%*s\r", 70, "");
          if (level >= 0) {
            std::printf("%s  level 0x%02X\n", epc.c_str(), level);
          } else {
            std::printf("%s\n", epc.c_str());
          }
        }
      }
      // The HID reader's result is its answer's payload length, not a status.
      if (!watch && !json && !g.hid && r > 1) {
        std::fprintf(stderr, "qm900: the reader has more tags than this answer holds (result %d)\n", r);
      }
      std::fflush(stdout);
    }
    if (!watch) break;
    if (g_stop != 0 || (rounds > 0 && w.rounds >= rounds) ||
        (seconds > 0 && elapsed() >= static_cast<double>(seconds))) {
      break;
    }
    if (live && Clock::now() - last_live >= std::chrono::milliseconds(250)) {
      last_live = Clock::now();
      LiveLine(w, elapsed());
    }
  }
  CloseReader(g);
  if (!watch) {
    if (status == 0 && !json && w.seen.empty()) std::fprintf(stderr, "qm900: no Gen2 tags in the field\n");
    return status;
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  const double secs = elapsed();
  const double rate = secs > 0 ? static_cast<double>(w.rounds) / secs : 0.0;
  if (live) std::fprintf(stderr, "\r%*s\r", 70, "");
  if (json) {
    std::printf("{\"rounds\":%ld,\"failed\":%ld,\"seconds\":%.3f,\"rounds_per_second\":%.1f,"
                "\"unique\":%zu,\"sightings\":%ld}\n",
                w.rounds, w.failures, secs, rate, w.seen.size(), w.sightings);
  } else {
    std::printf("%ld rounds (%ld failed) in %.1f s, %.1f rounds/s; %zu unique tags, %ld sightings\n",
                w.rounds, w.failures, secs, rate, w.seen.size(), w.sightings);
    for (const auto& [epc, times] : w.seen) std::printf("  %s  %ld\n", epc.c_str(), times);
  }
  return 0;
}

// ---- memory ------------------------------------------------------------------

const char kReadHelp[] =
    "usage: qm900 read EPC BANK START COUNT [--password HEX]\n"
    "  Reads COUNT bytes from byte START of BANK (reserved, epc, tid, user or 0..3)\n"
    "  of the tag EPC; START and COUNT are even (the tag holds words).\n";

int Read(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kReadHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  if (p.positional.size() != 4) return UsageError("read: needs EPC BANK START COUNT");
  std::vector<uint8_t> epc;
  int32_t bank = 0;
  long long start = 0, count = 0;
  if (!ParseEpc(p.positional[0], &epc)) return BadEpc("read", p.positional[0]);
  if (const int e = HidEpcTooLong(g, "read", epc)) return e;
  if (!ParseBank(p.positional[1], &bank)) return UsageError("read: '" + p.positional[1] + "' is no bank");
  if (!ParseEvenByte(p.positional[2], 0, &start)) return UsageError("read: START must be even, 0..254");
  if (!ParseEvenByte(p.positional[3], 2, &count)) return UsageError("read: COUNT must be even, 2..254");
  if (!OpenReader(g)) return 1;
  int32_t n = 0;
  unsigned char data[1024];  // the header promises 1024 always suffice
  const int32_t r = QM_G2_Read(Address(g), static_cast<int32_t>(epc.size()), epc.data(), bank,
                               static_cast<int32_t>(start), static_cast<int32_t>(count), p.password,
                               &n, data);
  CloseReader(g);
  if (r <= 0) return Fail("Gen2 read", r);
  std::printf("%s\n", ToHex(data, static_cast<size_t>(n < 0 ? 0 : n)).c_str());
  return 0;
}

const char kWriteHelp[] =
    "usage: qm900 write EPC BANK START HEX [--password HEX]\n"
    "  Writes the bytes of HEX (whole words) from byte START of BANK (reserved,\n"
    "  epc, tid, user or 0..3) of the tag EPC. The request holds 92 bytes of EPC\n"
    "  and data together; on the HID reader 84 data bytes and an EPC of up to\n"
    "  23 bytes.\n";

int Write(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kWriteHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  if (p.positional.size() != 4) return UsageError("write: needs EPC BANK START HEX");
  std::vector<uint8_t> epc, data;
  int32_t bank = 0;
  long long start = 0;
  if (!ParseEpc(p.positional[0], &epc)) return BadEpc("write", p.positional[0]);
  if (const int e = HidEpcTooLong(g, "write", epc)) return e;
  if (!ParseBank(p.positional[1], &bank)) return UsageError("write: '" + p.positional[1] + "' is no bank");
  if (!ParseEvenByte(p.positional[2], 0, &start)) return UsageError("write: START must be even, 0..254");
  if (!ParseHex(p.positional[3], &data) || data.empty() || data.size() % 2 != 0) {
    return UsageError("write: '" + p.positional[3] + "' is not whole words of hex");
  }
  if (g.hid && data.size() > kMaxHidWrite) return UsageError("write: the HID reader writes 84 bytes at most");
  if (!g.hid && epc.size() + data.size() + 8 > kMaxRequest) {
    return UsageError("write: EPC and data together pass the reader's 92 bytes");
  }
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_G2_Write(Address(g), static_cast<int32_t>(epc.size()), epc.data(), bank,
                                static_cast<int32_t>(start), p.password,
                                static_cast<int32_t>(data.size()), data.data());
  return Finish(g, r, "Gen2 write", "wrote " + std::to_string(data.size()) + " bytes");
}

const char kWriteEpcHelp[] =
    "usage: qm900 write-epc NEW-EPC [--password HEX]\n"
    "  Writes NEW-EPC (whole words of hex) to the tag in the field; with several\n"
    "  tags the reader picks one.\n";

int WriteEpc(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kWriteEpcHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  if (p.positional.size() != 1) return UsageError("write-epc: needs NEW-EPC");
  std::vector<uint8_t> epc;
  if (!ParseEpc(p.positional[0], &epc)) return BadEpc("write-epc", p.positional[0]);
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_G2_WriteEPC(Address(g), static_cast<int32_t>(epc.size()), epc.data(), p.password);
  return Finish(g, r, "EPC write", "EPC now " + ToHex(epc.data(), epc.size()));
}

const char kEraseHelp[] =
    "usage: qm900 erase EPC BANK START COUNT [--password HEX]\n"
    "  Sets COUNT bytes from byte START of BANK to zero (both even).\n";

int Erase(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kEraseHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  if (p.positional.size() != 4) return UsageError("erase: needs EPC BANK START COUNT");
  std::vector<uint8_t> epc;
  int32_t bank = 0;
  long long start = 0, count = 0;
  if (!ParseEpc(p.positional[0], &epc)) return BadEpc("erase", p.positional[0]);
  if (const int e = HidEpcTooLong(g, "erase", epc)) return e;
  if (!ParseBank(p.positional[1], &bank)) return UsageError("erase: '" + p.positional[1] + "' is no bank");
  if (!ParseEvenByte(p.positional[2], 0, &start)) return UsageError("erase: START must be even, 0..254");
  if (!ParseEvenByte(p.positional[3], 2, &count)) return UsageError("erase: COUNT must be even, 2..254");
  if (g.hid && count > static_cast<long long>(kMaxHidWrite)) {
    return UsageError("erase: the HID reader erases 84 bytes at most");
  }
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_G2_Earse(Address(g), static_cast<int32_t>(epc.size()), epc.data(), bank,
                                static_cast<int32_t>(start), static_cast<int32_t>(count), p.password);
  return Finish(g, r, "Gen2 erase", "erased " + std::to_string(count) + " bytes");
}

// ---- kill, lock, protection, EAS ---------------------------------------------

const char kKillHelp[] =
    "usage: qm900 kill EPC KILL-PASSWORD\n"
    "  Kills the tag for good with its kill password (hex); a tag whose kill\n"
    "  password is 0 cannot be killed.\n";

int Kill(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kKillHelp);
  if (args.size() != 3) return UsageError("kill: needs EPC KILL-PASSWORD");
  std::vector<uint8_t> epc;
  int32_t password = 0;
  if (!ParseEpc(args[1], &epc)) return BadEpc("kill", args[1]);
  if (const int e = HidEpcTooLong(g, "kill", epc)) return e;
  if (!ParsePassword(args[2], &password)) return UsageError("kill: '" + args[2] + "' is not a password (hex)");
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_G2_KillTag(Address(g), static_cast<int32_t>(epc.size()), epc.data(), password);
  return Finish(g, r, "Gen2 kill", "tag killed");
}

const char kLockHelp[] =
    "usage: qm900 lock EPC TARGET ACTION [--password HEX]\n"
    "  TARGET: kill, access (the passwords), epc, tid, user, or 0..4.\n"
    "  ACTION: unlock, perma-unlock, lock (needs the access password from then\n"
    "  on), perma-lock, or 0..3. Locking needs the tag's access password.\n"
    "  The HID reader's RF module sends no password with a lock, so there it\n"
    "  locks only tags whose access password is 0.\n";

int Lock(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kLockHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  if (p.positional.size() != 3) return UsageError("lock: needs EPC TARGET ACTION");
  static const char* const kTargets[] = {"kill", "access", "epc", "tid", "user"};
  static const char* const kActions[] = {"unlock", "perma-unlock", "lock", "perma-lock"};
  auto pick = [](const std::string& text, const char* const* names, int n, int32_t* out) {
    for (int i = 0; i < n; ++i) {
      if (text == names[i]) {
        *out = i;
        return true;
      }
    }
    long long v = 0;
    if (!ParseInt(text, 0, n - 1, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  };
  std::vector<uint8_t> epc;
  int32_t target = 0, action = 0;
  if (!ParseEpc(p.positional[0], &epc)) return BadEpc("lock", p.positional[0]);
  if (const int e = HidEpcTooLong(g, "lock", epc)) return e;
  if (!pick(p.positional[1], kTargets, 5, &target)) return UsageError("lock: '" + p.positional[1] + "' is no target");
  if (!pick(p.positional[2], kActions, 4, &action)) return UsageError("lock: '" + p.positional[2] + "' is no action");
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_G2_SetProtected(Address(g), static_cast<int32_t>(epc.size()), epc.data(), target,
                                       action, p.password);
  return Finish(g, r, "Gen2 lock", std::string(kTargets[target]) + ": " + kActions[action]);
}

const char kProtectHelp[] =
    "usage: qm900 protect set [EPC] [--password HEX]\n"
    "       qm900 protect unlock [--password HEX]\n"
    "       qm900 protect test\n"
    "  set: hide the tag EPC (without EPC: the tag in the field) from inventories\n"
    "  and reads; unlock: lift that from the protected tag whose access password\n"
    "  is given; test: whether the tag in the field is read-protected.\n"
    "  The HID reader offers only set EPC.\n";

int Protect(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kProtectHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  const Args& a = p.positional;
  if (a.empty()) return UsageError("protect: needs set, unlock or test");
  if (a[0] == "set" && a.size() <= 2) {
    std::vector<uint8_t> epc;
    if (a.size() == 2 && !ParseEpc(a[1], &epc)) return BadEpc("protect set", a[1]);
    if (const int e = HidEpcTooLong(g, "protect set", epc)) return e;
    if (g.hid && epc.empty()) return UsageError("protect set: the HID reader needs the tag's EPC");
    if (!OpenReader(g)) return 1;
    const int32_t r = epc.empty()
                          ? QM_G2_SetReadProtected(Address(g), p.password)
                          : QM_G2_SetReadProtectedWithEPC(Address(g), static_cast<int32_t>(epc.size()),
                                                          epc.data(), p.password);
    return Finish(g, r, "setting read protection", "read protection set");
  }
  if (g.hid && (a[0] == "unlock" || a[0] == "test")) {
    return UsageError("protect " + a[0] + ": not available on the HID reader");
  }
  if (a[0] == "unlock" && a.size() == 1) {
    if (!OpenReader(g)) return 1;
    const int32_t r = QM_G2_SetUnlockReadProtected(Address(g), p.password);
    return Finish(g, r, "lifting read protection", "read protection lifted");
  }
  if (a[0] == "test" && a.size() == 1) {
    if (!OpenReader(g)) return 1;
    int32_t value = 0;
    const int32_t r = QM_G2_TestReadProtected(Address(g), &value);
    return Finish(g, r, "testing read protection",
                  std::string(value != 0 ? "protected" : "not protected") + " (" + std::to_string(value) + ")");
  }
  return UsageError("protect: needs set [EPC], unlock or test");
}

const char kEasHelp[] =
    "usage: qm900 eas set EPC on|off [--password HEX]\n"
    "       qm900 eas test\n"
    "  set: raise or clear the tag's EAS alarm bit; test: ask whether any tag in\n"
    "  the field raises the alarm (the reader's answer bytes in hex).\n";

int Eas(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kEasHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  const Args& a = p.positional;
  if (a.size() == 3 && a[0] == "set") {
    std::vector<uint8_t> epc;
    if (!ParseEpc(a[1], &epc)) return BadEpc("eas set", a[1]);
    if (const int e = HidEpcTooLong(g, "eas set", epc)) return e;
    if (a[2] != "on" && a[2] != "off") return UsageError("eas set: say on or off");
    if (!OpenReader(g)) return 1;
    const int32_t r = QM_G2_SetEASAlert(Address(g), static_cast<int32_t>(epc.size()), epc.data(),
                                        p.password, a[2] == "on" ? 1 : 0);
    return Finish(g, r, "setting EAS", "EAS " + a[2]);
  }
  if (a.size() == 1 && a[0] == "test") {
    if (!OpenReader(g)) return 1;
    unsigned char data[1024];  // every answer byte is copied; 1024 always suffice
    data[0] = 0;
    const int32_t r = QM_G2_TestEASAlert(Address(g), data);
    return Finish(g, r, "testing EAS", data[0] != 0 ? "alarm (" + ToHex(data, 1) + ")" : "no alarm");
  }
  return UsageError("eas: needs set EPC on|off, or test");
}

const char kLockUserHelp[] =
    "usage: qm900 lock-user EPC BLOCK [--password HEX]\n"
    "  Permanently locks user-memory block BLOCK (0..255) of the tag.\n";

int LockUser(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args)) return Help(kLockUserHelp);
  const Parsed p = Split(args);
  if (!p.error.empty()) return UsageError(p.error);
  if (p.positional.size() != 2) return UsageError("lock-user: needs EPC BLOCK");
  std::vector<uint8_t> epc;
  long long block = 0;
  if (!ParseEpc(p.positional[0], &epc)) return BadEpc("lock-user", p.positional[0]);
  if (const int e = HidEpcTooLong(g, "lock-user", epc)) return e;
  if (!ParseInt(p.positional[1], 0, 255, &block)) return UsageError("lock-user: BLOCK must be 0..255");
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_G2_LockUser(Address(g), static_cast<int32_t>(epc.size()), epc.data(), p.password,
                                   static_cast<int32_t>(block));
  return Finish(g, r, "locking the user block", "user block " + std::to_string(block) + " locked for good");
}

}  // namespace

int RunGen2Command(const GlobalOptions& g, const Args& args) {
  const std::string& cmd = args[0];
  if (cmd == "inventory") return Inventory(g, args);
  if (cmd == "read") return Read(g, args);
  if (cmd == "write") return Write(g, args);
  if (cmd == "write-epc") return WriteEpc(g, args);
  if (cmd == "erase") return Erase(g, args);
  if (cmd == "kill") return Kill(g, args);
  if (cmd == "lock") return Lock(g, args);
  if (cmd == "protect") return Protect(g, args);
  if (cmd == "eas") return Eas(g, args);
  if (cmd == "lock-user") return LockUser(g, args);
  return UsageError("unknown command '" + cmd + "'");
}

}  // namespace cli
