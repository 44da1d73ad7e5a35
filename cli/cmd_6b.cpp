// qm900 6b ...: ISO 18000-6B tags on a serial reader.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "qm900.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

constexpr size_t kUidSize = 8;
// One request frame carries the byte address, the UID and 242 bytes of data.
constexpr size_t kMaxWrite = 242;

const char kUsage[] =
    "usage: qm900 [--com N] [--address A] 6b COMMAND ARGS\n"
    "\n"
    "ISO 18000-6B tags on a serial reader. UID is 16 hex digits; START and ADDR\n"
    "are tag byte addresses 0..255.\n"
    "\n"
    "  inventory [--watch] [--json]   UIDs of the tags in the field\n"
    "  read UID START LEN             LEN bytes (1..255) from START, as hex\n"
    "  write UID START HEX            the bytes of HEX (at most 242) from START\n"
    "  lock UID ADDR                  lock byte ADDR for good\n"
    "  test-lock UID ADDR             whether byte ADDR is locked\n"
    "\n"
    "See 'qm900 6b COMMAND --help'.\n";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ParseUid(const std::string& text, std::vector<uint8_t>* uid) {
  return ParseHex(text, uid) && uid->size() == kUidSize;
}

// Checks "UID NUMBER ..." arguments shared by read, write, lock and test-lock.
int ParseTagArgs(const Args& args, std::vector<uint8_t>* uid, long long* byte_address) {
  if (!ParseUid(args[2], uid)) {
    return UsageError("6b " + args[1] + ": '" + args[2] + "' is not a UID of 16 hex digits");
  }
  if (!ParseInt(args[3], 0, 255, byte_address)) {
    return UsageError("6b " + args[1] + ": '" + args[3] + "' is not a byte address 0..255");
  }
  return 0;
}

int Usage(const Args& args, size_t wanted, const char* text) {
  std::printf("usage: qm900 [--com N] [--address A] 6b %s\n", text);
  return HasHelp(args) || args.size() == wanted ? 0 : 2;
}

int Inventory(const GlobalOptions& g, const Args& args) {
  bool watch = false, json = g.json, bad = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--watch") {
      watch = true;
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] != "-h" && args[i] != "--help") {
      bad = true;
    }
  }
  if (HasHelp(args) || bad) {
    std::printf(
        "usage: qm900 [--com N] [--address A] 6b inventory [--watch] [--json]\n"
        "  One multiple inventory: the UID of each tag the reader reports, one a line.\n"
        "  --watch  repeat until Ctrl-C, printing each tag when first seen, then every\n"
        "           tag with the number of inventories that saw it\n"
        "  --json   {\"count\":N,\"uids\":[\"...\"]} (with --watch: one such line per round)\n");
    return bad ? 2 : 0;
  }
  if (!OpenReader(g)) return 1;
  if (watch) {
    g_stop = 0;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
  }
  std::map<std::string, long> seen;  // UID -> inventories that reported it
  int status = 0;
  do {
    int32_t count = 0;
    // A frame carries 31 UIDs at most; the header promises 1024 bytes suffice.
    unsigned char uids[1024];
    const int32_t r = QM_6B_MultiInventory(Address(g), &count, uids);
    if (r < 0) {
      status = Fail("6B inventory", r);
      if (!watch) break;
    } else {
      // 0: the reader reported no records.
      if (r == 0) count = 0;
      std::vector<std::string> round;
      for (int32_t i = 0; i < count; ++i) round.push_back(ToHex(uids + i * kUidSize, kUidSize));
      if (json) {
        std::printf("{\"count\":%d,\"uids\":[", count);
        for (size_t i = 0; i < round.size(); ++i) {
          std::printf("%s\"%s\"", i > 0 ? "," : "", round[i].c_str());
        }
        std::printf("]}\n");
      } else {
        for (const std::string& uid : round) {
          if (!watch || seen.count(uid) == 0) std::printf("%s\n", uid.c_str());
        }
      }
      for (const std::string& uid : round) ++seen[uid];
      std::fflush(stdout);
    }
    if (watch && g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (watch && g_stop == 0);
  CloseReader(g);
  if (watch) {
    if (!json) {
      std::printf("%zu tag%s:\n", seen.size(), seen.size() == 1 ? "" : "s");
      for (const auto& [uid, times] : seen) std::printf("  %s  %ld\n", uid.c_str(), times);
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Stopped by the operator: the last failure, if any, was only one round.
    return 0;
  }
  if (status == 0 && !json && seen.empty()) std::fprintf(stderr, "qm900: no 6B tags in the field\n");
  return status;
}

int Read(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args) || args.size() != 5) {
    return Usage(args, 5, "read UID START LEN\n  Reads LEN bytes (1..255) from byte START.");
  }
  std::vector<uint8_t> uid;
  long long start = 0, length = 0;
  if (const int e = ParseTagArgs(args, &uid, &start)) return e;
  if (!ParseInt(args[4], 1, 255, &length)) {
    return UsageError("6b read: '" + args[4] + "' is not a length 1..255");
  }
  if (!OpenReader(g)) return 1;
  // The library copies every data byte of the answer: 256 always suffice.
  unsigned char data[256] = {};
  const int32_t r = QM_6B_Read(Address(g), uid.data(), static_cast<int32_t>(start),
                               static_cast<int32_t>(length), data);
  CloseReader(g);
  if (r != 1) return Fail("6B read", r);
  std::printf("%s\n", ToHex(data, static_cast<size_t>(length)).c_str());
  return 0;
}

int Write(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args) || args.size() != 5) {
    return Usage(args, 5, "write UID START HEX\n  Writes the bytes of HEX (1..242) from byte START.");
  }
  std::vector<uint8_t> uid, bytes;
  long long start = 0;
  if (const int e = ParseTagArgs(args, &uid, &start)) return e;
  if (!ParseHex(args[4], &bytes) || bytes.empty() || bytes.size() > kMaxWrite) {
    return UsageError("6b write: '" + args[4] + "' is not 1..242 bytes of hex");
  }
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_6B_Write(Address(g), uid.data(), static_cast<int32_t>(start),
                                static_cast<int32_t>(bytes.size()), bytes.data());
  CloseReader(g);
  if (r != 1) return Fail("6B write", r);
  std::printf("wrote %zu byte%s at %lld\n", bytes.size(), bytes.size() == 1 ? "" : "s", start);
  return 0;
}

int Lock(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args) || args.size() != 4) {
    return Usage(args, 4, "lock UID ADDR\n  Locks byte ADDR of the tag; it cannot be undone.");
  }
  std::vector<uint8_t> uid;
  long long addr = 0;
  if (const int e = ParseTagArgs(args, &uid, &addr)) return e;
  if (!OpenReader(g)) return 1;
  const int32_t r = QM_6B_Lock(Address(g), uid.data(), static_cast<int32_t>(addr));
  CloseReader(g);
  if (r != 1) return Fail("6B lock", r);
  std::printf("byte %lld locked\n", addr);
  return 0;
}

int TestLock(const GlobalOptions& g, const Args& args) {
  if (HasHelp(args) || args.size() != 4) {
    return Usage(args, 4,
                 "test-lock UID ADDR\n  Asks whether byte ADDR of the tag is locked (the value is the "
                 "reader's:\n  0 unlocked, 1 locked on the usual readers).");
  }
  std::vector<uint8_t> uid;
  long long addr = 0;
  if (const int e = ParseTagArgs(args, &uid, &addr)) return e;
  if (!OpenReader(g)) return 1;
  int32_t value = 0;
  const int32_t r = QM_6B_TestLock(Address(g), uid.data(), static_cast<int32_t>(addr), &value);
  CloseReader(g);
  if (r != 1) return Fail("6B lock test", r);
  std::printf("byte %lld: %s (%d)\n", addr, value == 0 ? "unlocked" : "locked", value);
  return 0;
}

}  // namespace

int Run6BCommand(const GlobalOptions& g, const Args& args) {
  if (args.size() < 2 || args[1] == "-h" || args[1] == "--help") {
    std::fputs(kUsage, args.size() < 2 ? stderr : stdout);
    return args.size() < 2 ? 2 : 0;
  }
  const std::string& sub = args[1];
  if (sub == "inventory") return Inventory(g, args);
  if (sub == "read") return Read(g, args);
  if (sub == "write") return Write(g, args);
  if (sub == "lock") return Lock(g, args);
  if (sub == "test-lock") return TestLock(g, args);
  return UsageError("6b: unknown command '" + sub + "'");
}

}  // namespace cli
