// qm900 inventory | read | write | write-epc | erase | kill | lock | protect |
// eas | lock-user: Gen2 tags, named by their EPC in hex. A command that
// changes a tag first takes the field's inventory and goes ahead only when it
// reaches exactly one tag there (or with --force); a write is read back.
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
#include "qm900.hpp"
#include "qm900_reader.h"
#include "epc.h"
#include "watch.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;  // keys in the order written

// Registers the Gen2 tag commands and carries them out. Each Add function binds options to a
// shared argument struct and hands over a lambda that runs after parsing, opens a Reader and talks
// to the tag. The commands that address a tag to change it go Guard, Aimed, library call, and the
// qm900::Field filled by Guard is what Aimed and the read-back code use afterwards, so that order
// matters. Write and erase meet in ChangeWords, both EPC-writing entry points meet in WriteEpc,
// and inventory splits into counted rounds and an event-driven watch that share one Tally and
// summary.
const char kGroup[] = "Gen2 tags";

// The position in this list is the bank number sent to the reader. ChangeWords and AfterWrite test
// for 0 (reserved) and 1 (epc), and BankName uses the same order, so entries must not be moved.
const std::vector<std::string> kBanks = {"reserved", "epc", "tid", "user"};
// A name's index is the target number handed to qm_lock, and AddLock indexes this list with it
// again for its success line.
const std::vector<std::string> kTargets = {"kill", "access", "epc", "tid", "user"};
// As with the targets, the index is the action code given to qm_lock, so a reordering would change
// what is done to the tag.
const std::vector<std::string> kActions = {"unlock", "perma-unlock", "lock", "perma-lock"};

// Arguments the tag commands share; each command binds the ones it takes.
// START and COUNT are byte addresses and counts (even: the tag holds words).
struct TagArgs {
  // Names the tag to address, except in write-epc, where it holds the new EPC and the tag is named
  // by `current`.
  std::string epc;
  int bank = 0;
  int start = 0;
  int count = 0;
  std::string data;
  // Kept as text until used. The default parses to password 0; kill stores the kill password here
  // instead of the access password.
  std::string password = "0";
  std::string current;  // write-epc --epc
  bool force = false;

  // The parse result is ignored because the option's check has already refused bad hex. Where the
  // EPC is optional, as in protect set, the caller tests the string for emptiness first.
  std::vector<uint8_t> Epc() const {
    std::vector<uint8_t> b;
    ParseHex(epc, &b);  // checked while parsing
    return b;
  }
  uint32_t Password() const {
    uint32_t p = 0;
    ParsePassword(password, &p);  // checked while parsing
    return p;
  }
  // Byte 4 becomes word 2. EvenByte admits even numbers only, so the division drops nothing, and
  // 254 gives word 127 as the highest start.
  unsigned StartWord() const { return static_cast<unsigned>(start / 2); }
  unsigned WordCount() const { return static_cast<unsigned>(count / 2); }
};

// Binds straight to a.epc, so the TagArgs must outlive parsing; callers ensure this with a
// shared_ptr captured in the command's lambda. The option is returned so that a caller can relax
// it, as protect set does with required(false).
CLI::Option* AddEpc(CLI::App* cmd, TagArgs& a, const char* name = "EPC", const char* what = "the tag's EPC") {
  return cmd
      ->add_option(
          name, a.epc,
          std::string(what) + " in hex (whole words, up to " + std::to_string(QM_EPC_MAX) + " bytes)")
      ->required()
      ->check(HexBytes(2, QM_EPC_MAX, true));
}
void AddBank(CLI::App* cmd, TagArgs& a) {
  // The transform turns the typed name into its index in kBanks, which is what the int field
  // receives.
  cmd->add_option("BANK", a.bank, "memory bank")->required()->transform(Choice(kBanks));
}
// A byte address or count: even (the tag holds words), up to 254.
CLI::Validator EvenByte(uint64_t lo) {
  // One text serves both the help output and the error message, so the two can't disagree about
  // the limits.
  const std::string range = "even, " + std::to_string(lo) + "..254";
  // Must be attached with transform, not check, since it rewrites the text. CLI11 takes an empty
  // return as acceptance and anything else as the error to show.
  return CLI::Validator(
      [lo, range](std::string& text) -> std::string {
        uint64_t v = 0;
        // With lo = 2, "0" fails the range and "7" fails the parity test, while "254" passes both.
        // Evenness is what lets StartWord and WordCount halve the value exactly.
        if (!ParseNumber(text, lo, 254, &v) || v % 2 != 0) {
          return "'" + text + "' is not a byte address or count (" + range + ": the tag holds words)";
        }
        // Normalised to plain decimal, so the conversion to int that follows does not depend on
        // the spelling ParseNumber accepted.
        text = std::to_string(v);
        return {};
      },
      range);
}
void AddPasswordOption(CLI::App* cmd, TagArgs& a) {
  cmd->add_option("-p,--password", a.password, "the tag's access password in hex (default 0)")
      ->check(Password());
}

// Common ending for commands with nothing to read back. Callers build `done` before the outcome is
// known, but it is printed only when the code is QM_OK.
int Finish(int code, const std::string& what, const std::string& done) {
  if (code != QM_OK) return Fail(what, code);
  std::printf("%s\n", done.c_str());
  return kExitOk;
}

// ---- making sure of the tag ------------------------------------------------

void AddForce(CLI::App* cmd, TagArgs& a) {
  cmd->add_flag("--force", a.force,
                "send at once, without the inventory that makes sure the command reaches\n"
                "exactly one tag (the reader then acts on whichever tags the EPC reaches,\n"
                "or picks one)");
}

// Before `command` changes a tag: the field's inventory, and a refusal
// unless `epc` (empty: whichever tag the reader picks) reaches exactly one
// tag of it. kExitOk to go ahead, with the field in *field; else the exit
// status, said. `pick` says how to name the tag when `epc` is empty.
int Guard(Reader& r, const std::string& command, const std::vector<uint8_t>& epc, const std::string& pick,
          qm900::Field* field) {
  // This has to come before the tag command: its result decides whether anything is sent and later
  // supplies the tag's full EPC.
  const int code = qm900::read_field(r.get(), r.address(), *field);
  // A failed inventory counts as a refusal, since nothing is then known about which tags would be
  // reached.
  if (code != QM_OK) return Fail(command + ": the inventory before it", code);
  // An empty reason means exactly one tag is reached; otherwise the text is used in the message
  // below.
  const std::string why = qm900::why_not_one(*field, epc);
  if (why.empty()) return kExitOk;
  // The count tells "too many" from "none", which call for different advice.
  const size_t hit = qm900::reached(*field, epc).size();
  std::vector<std::string> fixes;
  // Tags refused for a weak signal are still in the field and could be affected, so the user is
  // told how to make them visible.
  if (field->below_threshold > 0)
    fixes.emplace_back("lower the threshold to see every tag ('qm900 --hid threshold 0')");
  // The advice depends on what was typed: no EPC but tags present asks for a name, an EPC matching
  // several asks for more bytes, and an EPC matching none points to the inventory. An empty `pick`
  // is harmless for commands whose EPC is required, because this first branch then can't be taken.
  if (epc.empty() && hit > 0) {
    fixes.push_back(pick);
  } else if (hit > 1) {
    fixes.emplace_back("give more of its EPC");
  } else if (!epc.empty() && hit == 0) {
    fixes.emplace_back("see 'qm900 inventory' for the EPCs in the field");
  }
  fixes.emplace_back("give --force to send it all the same");
  std::string fix;
  for (size_t i = 0; i < fixes.size(); ++i) {
    // Joins the advice as a sentence: two entries give "a, or b", three give "a, b, or c", and a
    // single one stands alone.
    fix += (i == 0 ? "" : i + 1 < fixes.size() ? ", " : ", or ") + fixes[i];
  }
  std::fprintf(stderr, "qm900: %s: %s; nothing was sent to a tag\nqm900: %s\n", command.c_str(), why.c_str(),
               fix.c_str());
  return kExitFailed;
}

// The EPC a command sends, after Guard or with --force (qm900::aimed_epc).
std::vector<uint8_t> Aimed(const Reader& r, const qm900::Field& field, const std::vector<uint8_t>& epc,
                           bool force) {
  // With --force no inventory was taken and `field` is empty, so the typed bytes go out unchanged.
  // Otherwise the choice depends on the reader model, because the two kinds differ in the EPC they
  // can select by.
  return force ? epc : qm900::aimed_epc(r.hid() ? QM_MODEL_HID : QM_MODEL_SERIAL, field, epc);
}

const char kGuardHelp[] =
    "It first takes the field's inventory and goes ahead only when EPC (its\n"
    "leading bytes are enough) reaches exactly one tag there; --force sends it\n"
    "without looking.";

// ---- reading a write back ------------------------------------------------

std::string BankName(int bank) {
  // Same order as kBanks. A number outside the four is printed as it is rather than used as an
  // index.
  static const char* const kNames[] = {"reserved memory", "EPC memory", "TID memory", "user memory"};
  return bank >= 0 && bank < 4 ? kNames[bank] : "bank " + std::to_string(bank);
}

// `words` words from `start`, read in pieces small enough for any reader
// (the HID reader's RF module reads 32 words at most).
int ReadWords(Reader& r, const std::vector<uint8_t>& epc, int bank, unsigned start, unsigned words,
              uint32_t password, std::vector<uint8_t>* out) {
  constexpr unsigned kPiece = 16;
  // `all` collects the pieces while `data` is one buffer reused for each request.
  std::vector<uint8_t> all, data(QM_DATA_MAX);
  // Forty words from word 0 are read as 16, 16 and 8. The address moves on by the size asked for,
  // not by the number of bytes that came back.
  for (unsigned at = start; at < start + words; at += kPiece) {
    const unsigned count = std::min(kPiece, start + words - at);
    size_t n = 0;
    const int code = qm_read(r.get(), r.address(), epc.data(), epc.size(), bank, at, count, password,
                             data.data(), data.size(), &n);
    // A failure in a later piece drops the earlier ones too. *out is assigned only after the loop,
    // so the caller never sees a partial result.
    if (code != QM_OK) return code;
    // The count is capped at the buffer size, so a larger reported length can't make the insert
    // run past it. A short answer just makes the result shorter, which ChangeWords then notices
    // when it compares.
    all.insert(all.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size())));
  }
  *out = std::move(all);
  return QM_OK;
}

// Where a write's words will be read back: the EPC that names the tag once
// they are in (a write to the EPC bank may change it), and the access
// password then (a write to reserved memory may change it). `known` is the
// tag's EPC as far as known (all of it after the inventory). False when the
// written words leave the EPC unknown.
struct After {
  std::vector<uint8_t> epc;
  uint32_t password = 0;
};
bool AfterWrite(const std::vector<uint8_t>& known, int bank, unsigned start, const std::vector<uint8_t>& data,
                uint32_t password, After* after) {
  // Word positions in the Gen2 memory layout: in the EPC bank the PC is word 1 and the EPC starts
  // at word 2; in reserved memory the access password starts at word 2, after the kill password.
  constexpr unsigned kPcWord = 1, kEpcWord = 2, kAccessWord = 2;
  after->epc = known;
  after->password = password;
  // One past the last word written: 4 bytes from word 2 give end = 4.
  const unsigned end = start + static_cast<unsigned>(data.size() / 2);
  if (bank == 0) {
    // Words 2 and 3 hold the access password, most significant first.
    for (unsigned w = std::max(start, kAccessWord); w < std::min(end, kAccessWord + 2); ++w) {
      // Word 2 is the upper half of the password and word 3 the lower.
      const unsigned shift = w == kAccessWord ? 16 : 0;
      const uint32_t word = static_cast<uint32_t>(data[2 * (w - start)] << 8 | data[2 * (w - start) + 1]);
      // Replaces just the half that was written. Old password 0x0000ABCD with 0x1234 written to
      // word 2 becomes 0x1234ABCD. A write confined to words 0 and 1 changes the kill password and
      // never enters this loop.
      after->password = (after->password & ~(0xFFFFu << shift)) | word << shift;
    }
    return true;
  }
  // Writes to TID or user memory, or to word 0 of the EPC bank alone, leave both the PC and the
  // EPC as they were.
  if (bank != 1 || end <= kPcWord) return true;
  // EPC bytes from word 2 on: what was there, with the written words laid
  // over it; the EPC is known as far as that runs without a gap.
  std::vector<int> bytes(known.begin(), known.end());
  // Starts at word 2 even when the write began earlier, so that the words before the EPC are not
  // laid into it.
  for (unsigned w = std::max(start, kEpcWord); w < end; ++w) {
    const size_t at = 2 * (w - kEpcWord);
    // Bytes that are neither known nor written are marked -1. That value can't be a real byte,
    // which is why the vector holds int rather than uint8_t.
    if (bytes.size() < at + 2) bytes.resize(at + 2, -1);
    bytes[at] = data[2 * (w - start)];
    bytes[at + 1] = data[2 * (w - start) + 1];
  }
  // Without a new PC the tag keeps its EPC length, so words written beyond it do not lengthen the
  // EPC. A new PC sets the length from its top five bits: first byte 0x30 gives 6 words, or 12
  // bytes.
  size_t length = known.size();
  if (start <= kPcWord) length = 2u * (data[2 * (kPcWord - start)] >> 3);  // the PC counts the EPC's words
  after->epc.clear();
  // Stops at the length, at the end of the collected bytes or at the first gap, whichever comes
  // first. If a new PC claims 16 bytes and only 12 are known, the result is those 12, a leading
  // part that can still select the tag.
  for (size_t i = 0; i < length && i < bytes.size() && bytes[i] >= 0; ++i) {
    after->epc.push_back(static_cast<uint8_t>(bytes[i]));
  }
  // An empty EPC would name no particular tag, so the caller is told not to read back.
  return !after->epc.empty();
}

// write and erase: make sure of the tag, read the words before, change
// them, read them back; prints the before and after (never for reserved
// memory, which holds the passwords: there it says whether they match).
int ChangeWords(Reader& r, const TagArgs& a, const std::vector<uint8_t>& data, bool erase) {
  const std::string command = erase ? "erase" : "write";
  const std::vector<uint8_t> epc = a.Epc();
  qm900::Field field;
  // Under --force `field` stays empty, so the later code must not look for a tag in it.
  if (!a.force) {
    const int status = Guard(r, command, epc, {}, &field);
    if (status != kExitOk) return status;
  }
  const std::vector<uint8_t> tag = Aimed(r, field, epc, a.force);
  const unsigned start = a.StartWord(), words = static_cast<unsigned>(data.size() / 2);
  const uint32_t password = a.Password();
  // Decides what may be printed: the words of the reserved bank are compared but never shown.
  const bool secret = a.bank == 0;
  std::vector<uint8_t> before;
  // Has to precede the write, or the old contents are lost. A failure here does not stop the
  // command; its reason is printed in place of the old words.
  const int before_code = ReadWords(r, tag, a.bank, start, words, password, &before);
  const int code =
      erase ? qm_erase(r.get(), r.address(), tag.data(), tag.size(), a.bank, start, words, password)
            : qm_write(r.get(), r.address(), tag.data(), tag.size(), a.bank, start, password, data.data(),
                       data.size());
  // Nothing has been printed up to here, so a refused write leaves just the error and no "before"
  // line.
  if (code != QM_OK) return Fail(erase ? "Gen2 erase" : "Gen2 write", code);
  std::printf("%s %zu bytes %s %s at byte %d\n", erase ? "erased" : "wrote", data.size(), erase ? "of" : "to",
              BankName(a.bank).c_str(), a.start);
  if (secret) {
    std::printf("  before  (passwords are not shown)\n");
  } else if (before_code == QM_OK) {
    std::printf("  before  %s\n", ToHex(before.data(), before.size()).c_str());
  } else {
    std::printf("  before  (not read: %s)\n", Explain(before_code).c_str());
  }
  // Pushes the report out before anything goes to stderr and before the slower read-back, which
  // keeps the order of messages when both streams share a terminal or log.
  std::fflush(stdout);
  // front() is valid because Guard returned kExitOk only with exactly one tag reached. With
  // --force just the typed bytes are known, and they may be a prefix of the EPC.
  const std::vector<uint8_t> known = a.force ? epc : qm900::reached(field, epc).front().epc;
  After after;
  // The tag may answer to another EPC or password by now, so the values used for the write can't
  // simply be reused.
  if (!AfterWrite(known, a.bank, start, data, password, &after)) {
    std::fprintf(stderr, "qm900: %s: not read back: the words written leave the tag's EPC unknown\n",
                 command.c_str());
    // The reader accepted the write and nothing contradicts it, so the missing check is reported
    // without a failing status.
    return kExitOk;
  }
  std::vector<uint8_t> now;
  // Uses the EPC and password from AfterWrite. After new words 2 and 3 in the EPC bank, for
  // instance, a selection by the old EPC would no longer match the tag.
  const int back = ReadWords(r, after.epc, a.bank, start, words, after.password, &now);
  if (back != QM_OK) {
    std::fprintf(stderr, "qm900: %s: the reader took it, but reading it back failed: %s\n", command.c_str(),
                 Explain(back).c_str());
    return kExitFailed;
  }
  // Compares length as well as content, so a read-back that came up short is also a mismatch.
  if (now != data) {
    std::printf("  after   %s (read back)\n",
                secret ? "(other words than were written)" : ToHex(now.data(), now.size()).c_str());
    std::fprintf(stderr, "qm900: %s: the tag reads back other words than were written\n", command.c_str());
    return kExitFailed;
  }
  std::printf("  after   %s (read back)\n", secret ? "as written" : ToHex(now.data(), now.size()).c_str());
  return kExitOk;
}

// ---- inventory -------------------------------------------------------------

struct InventoryArgs {
  bool watch = false;
  // Combined with the global JSON option in Inventory; either one is enough.
  bool json = false;
  bool decode = false;
  long long rounds = 0;  // 0: one round, unless watching
  // -1 means not given. Zero can't serve as that mark for `level`, since --min-level 0 is a valid
  // request, and `cap` follows the same scheme.
  long long cap = -1;
  long long level = -1;
  WatchOptions w;
};

// Rounded for the summary line, as "%.Nf" would print it.
double Rounded(double v, int digits) {
  // For 12.34 and one digit: 123.4 rounds to 123, giving 12.3.
  const double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

// What a run of rounds or a watch found, for its summary.
struct Tally {
  unsigned long long rounds = 0;
  unsigned long long failures = 0;
  unsigned long long sightings = 0;
  // Being an ordered map, it lists the tags sorted by hex text in the summary. Its size is the
  // number of unique tags.
  std::map<std::string, unsigned long long> seen;  // EPC -> reads
};

void PrintSummary(const Tally& t, double secs, bool json) {
  // Guards against division by zero when no time was measured.
  const double rate = secs > 0 ? static_cast<double>(t.rounds) / secs : 0.0;
  if (json) {
    const Json summary = {{"rounds", t.rounds},          {"failed", t.failures},
                          {"seconds", Rounded(secs, 3)}, {"rounds_per_second", Rounded(rate, 1)},
                          {"unique", t.seen.size()},     {"sightings", t.sightings}};
    std::printf("%s\n", summary.dump().c_str());
  } else {
    std::printf("%llu rounds (%llu failed) in %.1f s, %.1f rounds/s; %zu unique tags, %llu sightings\n",
                t.rounds, t.failures, secs, rate, t.seen.size(), t.sightings);
    // The counts per tag appear in the text form alone; the JSON summary carries just the totals.
    for (const auto& [epc, times] : t.seen) std::printf("  %s  %llu\n", epc.c_str(), times);
  }
  std::fflush(stdout);
}

// A tag as a single round prints it.
std::string TagLine(const std::string& epc, int level) {
  // A negative level means the reader gave none, so the line is the bare EPC.
  if (level < 0) return epc;
  // Large enough for any unsigned value: ten characters of text, up to eight hex digits and the
  // terminator make 19.
  char text[24];
  std::snprintf(text, sizeof text, "  level 0x%02X", static_cast<unsigned>(level));
  return epc + text;
}

// A tag's line with --decode: its Pure Identity URI and GS1 key after it.
std::string DecodedLine(std::string line, const uint8_t* epc, size_t len) {
  const Gs1Read g = DecodeRead(epc, len);
  // An EPC without a URI leaves the line untouched, and the key is added only behind a URI.
  if (!g.uri.empty()) line += "  " + g.uri + (g.key.empty() ? "" : "  " + g.key);
  return line;
}

// One round, or `rounds` rounds in a row (each reported as it comes, with a
// summary at the end). Three rounds in a row without an answer end them.
int InventoryRounds(Reader& reader, const qm_inventory_request& request, long long rounds, bool json,
                    bool decode) {
  constexpr int kSilentRoundsGone = 3;
  // `rounds` is 0 when --rounds was not given. That means one round with its own output rules: no
  // summary, no live line, and an error reported directly as the command's failure.
  const bool repeat = rounds > 0;
  Console console;
  Tally t;
  int last = QM_OK, silent = 0, status = kExitOk;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto last_live = start;
  // Allocated once and overwritten by each round, so entries are valid only up to the current
  // `count`.
  std::vector<qm_tag> tags(QM_INVENTORY_MAX);
  for (long long k = 0; k < (repeat ? rounds : 1); ++k) {
    size_t count = 0;
    int reader_status = 0;
    last = qm_inventory(reader.get(), reader.address(), &request, tags.data(), tags.size(), &count,
                        &reader_status);
    // Counted before the result is looked at, so failed rounds are included and the "round" number
    // in JSON starts at 1.
    ++t.rounds;
    if (last != QM_OK) {
      ++t.failures;
      // A refusal (no tag, below the threshold) is an answer.
      if (repeat && Silent(last) && ++silent >= kSilentRoundsGone) {
        console.Notice(std::string("the reader did not answer ") + std::to_string(kSilentRoundsGone) +
                       " rounds in a row (" + Explain(last) + "); stopping");
        status = kExitFailed;
        break;
      }
    } else {
      silent = 0;
      const std::string uri = reader.uri();
      // Bounded by the buffer as well, in case the reported count is larger than what was stored.
      for (size_t i = 0; i < count && i < tags.size(); ++i) {
        const qm_tag& tag = tags[i];
        const std::string epc = ToHex(tag.epc, tag.epc_len);
        ++t.sightings;
        // The map creates a missing entry at 0, so the increment yields 1 exactly at the first
        // sighting.
        const bool fresh = ++t.seen[epc] == 1;
        // JSON prints each sighting. Text prints each tag of a single round, but over several
        // rounds just its first appearance, since the summary gives the counts.
        if (json) {
          Json line = {{"round", t.rounds}, {"epc", epc}};
          // The explicit null keeps the key present when the reader reports no level, so each line
          // has the same shape.
          line["level"] = tag.level >= 0 ? Json(tag.level) : Json(nullptr);
          line["time"] = IsoTime(tag.time_us);
          line["reader"] = uri;
          if (decode) line["gs1"] = Gs1Json(tag.epc, tag.epc_len);
          console.Out(line.dump());
        } else if (!repeat || fresh) {
          const std::string text = TagLine(epc, tag.level);
          console.Out(decode ? DecodedLine(text, tag.epc, tag.epc_len) : text);
        }
      }
      // Status 2 or 3: the reader had more tags than this answer holds.
      if (!repeat && !json && reader_status > 1) {
        console.Notice("the reader has more tags than this answer holds (status " +
                       std::to_string(reader_status) + ")");
      }
    }
    // At most four updates a second, and only where the console supports a live line, so that
    // drawing does not slow the rounds. Failed rounds refresh it too.
    if (repeat && console.live() && Clock::now() - last_live >= std::chrono::milliseconds(250)) {
      last_live = Clock::now();
      const double secs = elapsed();
      char text[160];
      std::snprintf(text, sizeof text, "rounds %llu  %.1f rounds/s  unique tags %zu  sightings %llu",
                    t.rounds, secs > 0 ? static_cast<double>(t.rounds) / secs : 0.0, t.seen.size(),
                    t.sightings);
      console.Status(text);
    }
  }
  // The live line must be gone before the summary or an error is printed over it.
  console.ClearStatus();
  if (!repeat) {
    if (last != QM_OK) return Fail("Gen2 inventory", last);
    // An empty answer is a successful round, so the note goes to stderr, stdout stays empty and
    // the status is 0.
    if (!json && t.seen.empty()) std::fprintf(stderr, "qm900: no Gen2 tags in the field\n");
    return kExitOk;
  }
  // Printed after an early stop as well; the failure shows in the status returned.
  PrintSummary(t, elapsed(), json);
  return status;
}

// The watch engine: a line for each tag's arrival (the EPC, as a single
// round prints it; with --json the watch's JSON lines, departures and
// outages included), and a summary of the whole watch at the end.
int InventoryWatch(Reader& reader, const qm_inventory_request& request, const WatchOptions& w, bool json,
                   bool decode) {
  Console console;
  // The options keep a pointer to this variable, so it has to live until RunEngineWatch returns.
  const int32_t address = reader.address();
  qm_watch_options o;
  // Has to run before the assignments below, which replace only some of the defaults.
  qm_watch_options_init(&o);
  o.addresses = &address;
  o.address_count = 1;
  o.interval_ms = 0;  // rounds back to back
  o.request = request;
  // The summary's round counts come from the last stats event before the
  // stop: often, so that they miss little.
  o.stats_ms = 25;
  EventStyle style;
  style.format = Format::kJson;
  style.reader = reader.uri();
  style.decode = decode;
  Tally t;
  // Zeroed so that a watch ending before its first stats event reports 0 rounds instead of
  // garbage.
  qm_event stats{};
  const auto start = Clock::now();
  // The callback fills the tally and prints tag lines; it captures locals by reference, which
  // holds because the watch ends before this function does.
  const int status = RunEngineWatch(reader, o, w, console, [&](const qm_event& e) {
    // The length is limited to the array's size before the bytes are read.
    const std::string epc = ToHex(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX));
    switch (e.kind) {
      case QM_EVENT_STATS:
        // Each stats event replaces the one before, so the last holds the totals. Returning here
        // keeps these frequent events out of the JSON output.
        stats = e;
        return;  // the live line only
      case QM_EVENT_ARRIVE:
        // Adds the tag with no reads yet. For a tag that comes back, emplace leaves the existing
        // entry and its count alone.
        t.seen.emplace(epc, 0);
        if (!json) {
          const std::string text = TagLine(epc, e.level);
          console.Out(decode ? DecodedLine(text, e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX)) : text);
        }
        break;
      case QM_EVENT_DEPART:
        // Every read ends in a departure, the last ones when the watch stops.
        t.seen[epc] += e.count;
        t.sightings += e.count;
        break;
      default:
        break;
    }
    // Reached by arrivals and departures after their tallying and by the other kinds through the
    // default case, so outages show up in the JSON lines.
    if (json) console.Out(EventLine(style, e));
  });
  t.rounds = stats.rounds;
  t.failures = stats.failed_rounds;
  // Comes after the engine has stopped, when the final departures have been added to the tally.
  PrintSummary(t, std::chrono::duration<double>(Clock::now() - start).count(), json);
  return status;
}

int Inventory(const GlobalOptions& g, const InventoryArgs& a) {
  const bool json = a.json || g.json;
  // Checked before the Reader is constructed, so a wrong combination of options is refused without
  // touching the device.
  if (IsHid(g) && (a.cap >= 0 || a.level >= 0)) {
    return UsageError(
        "inventory: --cap and --min-level are for serial readers; the HID reader "
        "filters by its threshold ('qm900 --hid threshold VALUE')");
  }
  // Options that make sense only for a watch turn it on without --watch being typed.
  const bool watch = a.watch || ImpliesWatch(a.w);
  if (watch && a.rounds > 0) {
    return UsageError(
        "inventory: --rounds runs that many single rounds; a watch (--watch, --seconds, "
        "--give-up, --reconnect) runs until Ctrl-C or --seconds");
  }
  // With neither request byte wanted, the flag asks for a plain round.
  const bool plain = a.cap < 0 && a.level < 0;
  // With neither option this is {1, 0, 0}. With --min-level 5 alone it is {0, 0, 5}: the flag
  // drops to 0 and the absent cap is sent as 0, since -1 is an internal mark only.
  const qm_inventory_request request{plain ? 1 : 0, a.cap < 0 ? 0 : static_cast<int>(a.cap),
                                     a.level < 0 ? 0 : static_cast<int>(a.level)};

  Reader reader(g);
  if (!reader) return reader.failure();
  if (watch) return InventoryWatch(reader, request, a.w, json, a.decode);
  return InventoryRounds(reader, request, a.rounds, json, a.decode);
}

void AddInventory(Commands& c) {
  const GlobalOptions& g = c.global();
  // The lambda holds a copy of this pointer, which keeps the struct alive after this function
  // returns. The options write into it during parsing and the lambda reads it later; the same
  // arrangement is used by the other commands.
  auto a = std::make_shared<InventoryArgs>();
  CLI::App* cmd = c.Add(nullptr, "inventory", "Gen2 inventory: the EPC of each tag, one a line",
                        [&g, a] { return Inventory(g, *a); });
  cmd->group(kGroup);
  cmd->footer(
      "One Gen2 inventory round: the EPC of each tag reported, one a line, with\n"
      "its signal level where the reader has one (the HID reader).\n"
      "On the HID reader a round is one poll of its RF module, which reports one\n"
      "tag; polls walk the field, so --rounds N shows up to N tags. A tag whose\n"
      "signal level lies below the reader's inventory threshold is refused.\n"
      "--json gives one object per sighting: {\"round\":R,\"epc\":\"...\",\n"
      "\"level\":L or null,\"time\":\"<ISO 8601 UTC>\",\"reader\":\"<URI>\"}; with\n"
      "--rounds a summary object at the end. --rounds stops early, with status 1,\n"
      "when the reader leaves three rounds in a row unanswered.\n"
      "A serial reader with more tags than one answer holds says so (status 2\n"
      "or 3); the next round continues with them.\n"
      "--watch runs the watch engine (see 'qm900 watch', which offers more): a\n"
      "line per tag when it arrives (with --json the watch's JSON lines: arrive,\n"
      "depart, reader-offline, reader-online), a summary at the end. A reader\n"
      "that stops answering is said so on stderr and reopened; the watch exits\n"
      "with status 1 after --give-up seconds offline unless --reconnect.\n"
      "--decode adds each tag's Pure Identity URI and GS1 key where its EPC is\n"
      "GS1 tag data (see 'qm900 epc decode'); with --json a key gs1, {scheme,\n"
      "uri, ai, key} or null.");
  cmd->add_flag("--watch", a->watch,
                "read until Ctrl-C: a line per tag as it arrives, a live line of\n"
                "rounds/s and tags present, a summary per tag at the end");
  // The lowest accepted value is 1, which leaves 0 free to mean that the option was absent.
  cmd->add_option("--rounds", a->rounds, "N rounds in a row, then a summary")
      ->transform(Number(1, 1000000000))
      ->type_name("N");
  cmd->add_option("--seconds", a->w.seconds, "watch for S seconds (implies --watch)")
      ->transform(Number(1, 1000000))
      ->type_name("S");
  AddWatchOptions(cmd, &a->w, "(implies --watch)");
  cmd->add_option("--cap", a->cap, "ask for at most N tags per answer (serial only)")
      ->transform(Number(1, 255))
      ->type_name("N");
  // Accepts 0 as a real level, unlike --cap, whose range starts at 1.
  cmd->add_option("--min-level", a->level,
                  "ask only for tags at signal level L or above (serial only: the HID\n"
                  "reader uses its threshold instead)")
      ->transform(Number(0, 255))
      ->type_name("L");
  cmd->add_flag("--json", a->json, "JSON lines (see below)");
  cmd->add_flag("--decode", a->decode, kDecodeHelp);
}

// ---- memory ------------------------------------------------------------------

void AddRead(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "read", "read bytes of a tag's memory bank, as hex", [&g, a] {
    const std::vector<uint8_t> epc = a->Epc();
    Reader r(g);
    if (!r) return r.failure();
    std::vector<uint8_t> data(QM_DATA_MAX);
    size_t n = 0;
    const int code = qm_read(r.get(), r.address(), epc.data(), epc.size(), a->bank, a->StartWord(),
                             a->WordCount(), a->Password(), data.data(), data.size(), &n);
    if (code != QM_OK) return Fail("Gen2 read", code);
    // Prints the `n` bytes that came back, not the number asked for.
    std::printf("%s\n", ToHex(data.data(), n).c_str());
    return kExitOk;
  });
  cmd->group(kGroup);
  cmd->footer(
      "Reads COUNT bytes from byte START of BANK of the tag EPC; START and COUNT\n"
      "are even (the tag holds words).");
  AddEpc(cmd, *a);
  AddBank(cmd, *a);
  cmd->add_option("START", a->start, "first byte, even, 0..254")->required()->transform(EvenByte(0));
  // Starts at 2 so that a request for no words can't be made.
  cmd->add_option("COUNT", a->count, "bytes to read, even, 2..254")->required()->transform(EvenByte(2));
  AddPasswordOption(cmd, *a);
}

void AddWrite(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "write", "write bytes to a tag's memory bank", [&g, a] {
    std::vector<uint8_t> data;
    // The option's check guarantees valid hex in whole words, so the result needs no test and
    // halving the size in ChangeWords is exact.
    ParseHex(a->data, &data);
    Reader r(g);
    if (!r) return r.failure();
    return ChangeWords(r, *a, data, false);
  });
  cmd->group(kGroup);
  cmd->footer(std::string("Writes the bytes of HEX (whole words) from byte START of BANK of the tag\n"
                          "EPC. A serial reader's request holds 92 bytes of EPC and data together;\n"
                          "the HID reader writes 84 data bytes and selects an EPC of up to 23 bytes.\n") +
              kGuardHelp +
              "\nIt reads the words before and after the write and shows both (not for\n"
              "reserved memory, which holds the passwords: there it says whether they\n"
              "read back as written); a read-back that differs exits with status 1.");
  AddEpc(cmd, *a);
  AddBank(cmd, *a);
  cmd->add_option("START", a->start, "first byte, even, 0..254")->required()->transform(EvenByte(0));
  cmd->add_option("HEX", a->data, "the bytes to write")->required()->check(HexBytes(2, QM_DATA_MAX, true));
  AddPasswordOption(cmd, *a);
  AddForce(cmd, *a);
}

// The EPC write: with --epc the tag whose EPC begins with CURRENT (a
// selected write of PC and EPC), else the reader's own EPC write, which
// takes the tag it picks.
int WriteEpc(Reader& r, const std::string& command, const std::vector<uint8_t>& epc,
             const std::vector<uint8_t>& current, uint32_t password, bool force) {
  // Filled only when Guard runs; the old EPC is taken from it after the write.
  qm900::Field field;
  if (!force) {
    // Guards the tag as it is now, not the new EPC. With `current` empty it passes only if a
    // single tag is in the field, because the reader's own EPC write picks its tag itself.
    const int status = Guard(r, command, current, "name the tag with --epc CURRENT (its EPC now)", &field);
    if (status != kExitOk) return status;
  }
  // The two calls differ in who chooses the tag: qm_write_epc leaves it to the reader, while
  // write_epc_of selects by the aimed EPC.
  const int code = current.empty() ? qm_write_epc(r.get(), r.address(), epc.data(), epc.size(), password)
                                   : qm900::write_epc_of(r.get(), r.address(),
                                                         Aimed(r, field, current, force), epc, password);
  if (code != QM_OK) return Fail("EPC write", code);
  // Stays empty under --force, which also switches off the check for the old EPC at the end.
  std::vector<uint8_t> old;
  if (!force) {
    // Taken from the inventory before the write, so it is the tag's whole EPC even if the user
    // typed just its first bytes.
    old = qm900::reached(field, current).front().epc;
    std::printf("old EPC  %s\n", ToHex(old.data(), old.size()).c_str());
  } else {
    std::printf("old EPC  %s\n", current.empty() ? "(not known: --force wrote without looking)"
                                                 : ("begins with " + ToHex(current.data(), current.size()) +
                                                    " (--force wrote without looking)")
                                                       .c_str());
  }
  std::fflush(stdout);
  // Read back: the new EPC answers an inventory, and the old one no more.
  qm900::Field after;
  // A second inventory does the checking here, instead of a memory read, because it shows both
  // whether the new EPC answers and whether the old one is gone.
  const int back = qm900::read_field(r.get(), r.address(), after);
  if (back != QM_OK) {
    // The EPC the reader accepted is still shown, but without "(read back)", because it was not
    // confirmed.
    std::printf("new EPC  %s\n", ToHex(epc.data(), epc.size()).c_str());
    std::fprintf(stderr, "qm900: %s: the reader took it, but the inventory after it failed: %s\n",
                 command.c_str(), Explain(back).c_str());
    return kExitFailed;
  }
  // Compares whole EPCs. A prefix match would accept a longer EPC that merely begins with the same
  // bytes.
  const auto holds = [&after](const std::vector<uint8_t>& e) {
    return std::any_of(after.tags.begin(), after.tags.end(),
                       [&e](const qm900::Tag& t) { return t.epc == e; });
  };
  const bool there = holds(epc);
  std::printf("new EPC  %s%s\n", ToHex(epc.data(), epc.size()).c_str(), there ? " (read back)" : "");
  if (!there) {
    std::fprintf(stderr, "qm900: %s: the reader took it, but no tag with the new EPC answers\n",
                 command.c_str());
    return kExitFailed;
  }
  // The inequality matters when a tag is given the EPC it already has: the old EPC then answers,
  // rightly, and must not count as a failure.
  if (!old.empty() && old != epc && holds(old)) {
    std::fprintf(stderr, "qm900: %s: a tag with the old EPC %s still answers\n", command.c_str(),
                 ToHex(old.data(), old.size()).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// Command-line entry: turns the parsed text into bytes and leaves an absent --epc as an empty
// vector, which the overload above takes as "no tag named".
int WriteEpc(Reader& r, const TagArgs& a) {
  std::vector<uint8_t> current;
  if (!a.current.empty()) ParseHex(a.current, &current);
  return WriteEpc(r, "write-epc", a.Epc(), current, a.Password(), a.force);
}

void AddWriteEpc(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "write-epc", "give a tag a new EPC", [&g, a] {
    Reader r(g);
    if (!r) return r.failure();
    return WriteEpc(r, *a);
  });
  cmd->group(kGroup);
  cmd->footer(
      "Writes NEW-EPC to a tag. It first takes the field's inventory and goes\n"
      "ahead only when exactly one tag is in the field, or when --epc CURRENT\n"
      "names one (its leading bytes are enough): CURRENT is then the access mask,\n"
      "so the write reaches only that tag. Otherwise it exits with status 1,\n"
      "saying how many tags it saw. --force writes without looking: to the tag\n"
      "--epc names, or without it to the one the reader picks.\n"
      "Afterwards it takes the inventory again and shows the old and the new EPC;\n"
      "status 1 when the new EPC does not answer, or the old one still does.");
  // Binds the positional argument to a.epc, which therefore holds the value to write and not a tag
  // to look for.
  AddEpc(cmd, *a, "NEW-EPC", "the new EPC");
  // Optional; whether it is given selects the write method in WriteEpc.
  cmd->add_option("--epc", a->current,
                  "the tag's EPC now (or its leading bytes): write only the tag it names")
      ->check(HexBytes(2, QM_EPC_MAX, true))
      ->type_name("CURRENT");
  AddPasswordOption(cmd, *a);
  AddForce(cmd, *a);
}

void AddErase(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "erase", "set bytes of a tag's memory bank to zero", [&g, a] {
    Reader r(g);
    if (!r) return r.failure();
    // COUNT zero bytes stand for the erased state: they give the number of words to erase and the
    // contents expected on reading back.
    return ChangeWords(r, *a, std::vector<uint8_t>(static_cast<size_t>(a->count), 0), true);
  });
  cmd->group(kGroup);
  cmd->footer(std::string("Sets COUNT bytes from byte START of BANK to zero (both even); the HID\n"
                          "reader erases 84 bytes at most.\n") +
              kGuardHelp + "\nIt reads the words before and after, as write does.");
  AddEpc(cmd, *a);
  AddBank(cmd, *a);
  cmd->add_option("START", a->start, "first byte, even, 0..254")->required()->transform(EvenByte(0));
  cmd->add_option("COUNT", a->count, "bytes to erase, even, 2..254")->required()->transform(EvenByte(2));
  AddPasswordOption(cmd, *a);
  AddForce(cmd, *a);
}

// ---- kill, lock, protection, EAS ---------------------------------------------

void AddKill(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* cmd = c.Add(nullptr, "kill", "kill a tag for good with its kill password", [&g, a] {
    const std::vector<uint8_t> epc = a->Epc();
    Reader r(g);
    if (!r) return r.failure();
    // Stays empty under --force; Aimed then returns the typed EPC without consulting it.
    qm900::Field field;
    if (!a->force) {
      // Especially important here, since a kill can't be undone and a short EPC prefix could match
      // more than one tag.
      const int status = Guard(r, "kill", epc, {}, &field);
      if (status != kExitOk) return status;
    }
    const std::vector<uint8_t> tag = Aimed(r, field, epc, a->force);
    const int code = qm_kill(r.get(), r.address(), tag.data(), tag.size(), a->Password());
    // Names the EPC that was actually sent, which under --force is just what the user typed.
    return Finish(code, "Gen2 kill", "tag " + ToHex(tag.data(), tag.size()) + " killed");
  });
  cmd->group(kGroup);
  cmd->footer(std::string("A tag whose kill password is 0 cannot be killed.\n") + kGuardHelp);
  AddEpc(cmd, *a);
  // Required, so the "0" default of the field can't be sent by omission.
  cmd->add_option("KILL-PASSWORD", a->password, "the tag's kill password in hex")
      ->required()
      ->check(Password());
  AddForce(cmd, *a);
}

void AddLock(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  // Shared between the options, which write the chosen indices during parsing, and the lambda,
  // which reads them afterwards.
  auto target = std::make_shared<int>(0), action = std::make_shared<int>(0);
  CLI::App* cmd = c.Add(nullptr, "lock", "lock or unlock a password or memory bank", [&g, a, target, action] {
    const std::vector<uint8_t> epc = a->Epc();
    Reader r(g);
    if (!r) return r.failure();
    qm900::Field field;
    if (!a->force) {
      const int status = Guard(r, "lock", epc, {}, &field);
      if (status != kExitOk) return status;
    }
    const std::vector<uint8_t> tag = Aimed(r, field, epc, a->force);
    // The typed names have become list indices by now, and these go to the library unchanged.
    const int code = qm_lock(r.get(), r.address(), tag.data(), tag.size(), *target, *action, a->Password());
    // Indexing is in range because the transform lets through only names from the same two lists.
    return Finish(code, "Gen2 lock",
                  kTargets[static_cast<size_t>(*target)] + ": " + kActions[static_cast<size_t>(*action)]);
  });
  cmd->group(kGroup);
  cmd->footer(
      "TARGET: kill, access (the passwords), epc, tid, user. ACTION: lock needs\n"
      "the access password from then on. Locking needs the tag's access\n"
      "password. The HID reader's RF module sends no password with a lock, so\n"
      "there it locks only tags whose access password is 0.\n" +
      std::string(kGuardHelp));
  AddEpc(cmd, *a);
  cmd->add_option("TARGET", *target, "what to lock")->required()->transform(Choice(kTargets));
  cmd->add_option("ACTION", *action, "how")->required()->transform(Choice(kActions));
  AddPasswordOption(cmd, *a);
  AddForce(cmd, *a);
}

void AddProtect(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  CLI::App* protect = c.Add(nullptr, "protect", "read protection: set, unlock, test", nullptr);
  protect->group(kGroup);
  protect->footer(
      "set: hide the tag EPC (without EPC: the tag in the field) from inventories\n"
      "and reads; unlock: lift that from the protected tag whose access password\n"
      "is given; test: whether the tag in the field is read-protected.\n"
      "The HID reader offers only set EPC. set first takes the field's\n"
      "inventory and goes ahead only when it reaches exactly one tag (without\n"
      "EPC: when one tag is in the field); --force sends it without looking.");
  // The password may stand before or after the subcommand's name.
  AddPasswordOption(protect, *a);

  CLI::App* set = c.Add(protect, "set", "hide the tag EPC (or the one in the field)", [&g, a] {
    std::vector<uint8_t> epc;
    // Epc() is called only when something was typed; an empty vector means the tag in the field.
    if (!a->epc.empty()) epc = a->Epc();
    // Refused before the reader is opened, because the form without an EPC is not offered on this
    // reader.
    if (IsHid(g) && epc.empty()) return UsageError("protect set: the HID reader needs the tag's EPC");
    Reader r(g);
    if (!r) return r.failure();
    qm900::Field field;
    if (!a->force) {
      const int status = Guard(r, "protect set", epc, "name the tag by its EPC", &field);
      if (status != kExitOk) return status;
    }
    // Without an EPC the reader's own command takes the tag in the field.
    const std::vector<uint8_t> tag = epc.empty() ? epc : Aimed(r, field, epc, a->force);
    // An absent EPC is passed as a null pointer with length 0, which asks for the reader's own
    // command on the tag in the field.
    const int code =
        qm_read_protect(r.get(), r.address(), tag.empty() ? nullptr : tag.data(), tag.size(), a->Password());
    return Finish(code, "setting read protection", "read protection set");
  });
  // The same helper as elsewhere, with the requirement lifted, so the length and hex checks still
  // apply to an EPC that is given.
  AddEpc(set, *a)->required(false);
  // Bound to the same field as the parent's option, so whichever place the user chooses sets one
  // password.
  AddPasswordOption(set, *a);
  AddForce(set, *a);

  // No Guard here: a read-protected tag is hidden from inventories, so looking first could not
  // find it. The call takes no EPC either, just the password.
  CLI::App* unlock = c.Add(protect, "unlock", "lift read protection (serial)", [&g, a] {
    if (IsHid(g)) return UsageError("protect unlock: not available on the HID reader");
    Reader r(g);
    if (!r) return r.failure();
    const int code = qm_read_unprotect(r.get(), r.address(), a->Password());
    return Finish(code, "lifting read protection", "read protection lifted");
  });
  AddPasswordOption(unlock, *a);

  c.Add(protect, "test", "whether the tag in the field is read-protected (serial)", [&g] {
    if (IsHid(g)) return UsageError("protect test: not available on the HID reader");
    Reader r(g);
    if (!r) return r.failure();
    int value = 0;
    const int code = qm_test_read_protect(r.get(), r.address(), &value);
    // The raw value is shown beside the wording, as any nonzero answer counts as protected.
    return Finish(
        code, "testing read protection",
        std::string(value != 0 ? "protected" : "not protected") + " (" + std::to_string(value) + ")");
  });
}

void AddEas(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  // Holds the state as typed, used both for the value sent and for the success line.
  auto on = std::make_shared<std::string>();
  CLI::App* eas = c.Add(nullptr, "eas", "the EAS alarm bit: set, test", nullptr);
  eas->group(kGroup);
  eas->footer(
      "set: raise or clear the tag's EAS alarm bit; test: ask whether any tag in\n"
      "the field raises the alarm (the reader's answer bytes in hex). set first\n"
      "takes the field's inventory and goes ahead only when EPC reaches exactly\n"
      "one tag; --force sends it without looking.");
  AddPasswordOption(eas, *a);

  CLI::App* set = c.Add(eas, "set", "raise (on) or clear (off) the tag's alarm bit", [&g, a, on] {
    const std::vector<uint8_t> epc = a->Epc();
    Reader r(g);
    if (!r) return r.failure();
    qm900::Field field;
    if (!a->force) {
      const int status = Guard(r, "eas set", epc, {}, &field);
      if (status != kExitOk) return status;
    }
    const std::vector<uint8_t> tag = Aimed(r, field, epc, a->force);
    // Anything other than "on" is sent as 0, which can only be "off" because IsMember admits just
    // these two words.
    const int code =
        qm_set_eas(r.get(), r.address(), tag.data(), tag.size(), a->Password(), *on == "on" ? 1 : 0);
    return Finish(code, "setting EAS", "EAS " + *on);
  });
  AddEpc(set, *a);
  set->add_option("STATE", *on, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  AddPasswordOption(set, *a);
  AddForce(set, *a);

  c.Add(eas, "test", "whether a tag in the field raises the alarm", [&g] {
    Reader r(g);
    if (!r) return r.failure();
    std::vector<uint8_t> data(QM_DATA_MAX);
    size_t n = 0;
    const int code = qm_test_eas(r.get(), r.address(), data.data(), data.size(), &n);
    // The length is tested before the first byte is looked at. A nonzero first byte is an alarm;
    // an empty answer or a leading zero is none. On an error `n` may be 0, and Finish then ignores
    // this text.
    return Finish(code, "testing EAS",
                  n > 0 && data[0] != 0 ? "alarm (" + ToHex(data.data(), 1) + ")" : "no alarm");
  });
}

void AddLockUser(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<TagArgs>();
  // Lives outside TagArgs because no other command takes a block number.
  auto block = std::make_shared<int>(0);
  CLI::App* cmd = c.Add(nullptr, "lock-user", "permanently lock a user-memory block", [&g, a, block] {
    const std::vector<uint8_t> epc = a->Epc();
    Reader r(g);
    if (!r) return r.failure();
    qm900::Field field;
    if (!a->force) {
      // The lock is permanent, so a tag hit by mistake could not be restored; hence the same check
      // as for kill.
      const int status = Guard(r, "lock-user", epc, {}, &field);
      if (status != kExitOk) return status;
    }
    const std::vector<uint8_t> tag = Aimed(r, field, epc, a->force);
    const int code = qm_lock_user(r.get(), r.address(), tag.data(), tag.size(), a->Password(), *block);
    return Finish(code, "locking the user block",
                  "user block " + std::to_string(*block) + " locked for good");
  });
  cmd->group(kGroup);
  cmd->footer(kGuardHelp);
  AddEpc(cmd, *a);
  cmd->add_option("BLOCK", *block, "user-memory block, 0..255")->required()->transform(Number(0, 255));
  AddPasswordOption(cmd, *a);
  AddForce(cmd, *a);
}

}  // namespace

// Makes the internal WriteEpc, which has no linkage outside this file, available to other
// commands. `command` is the name shown in messages, so a caller's errors carry its own name; an
// empty `current` means that no tag was named.
int WriteNewEpc(Reader& r, const std::string& command, const std::vector<uint8_t>& epc,
                const std::vector<uint8_t>& current, uint32_t password, bool force) {
  return WriteEpc(r, command, epc, current, password, force);
}

// Registers only; the readers are opened later, in the lambda of the command that was chosen.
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
