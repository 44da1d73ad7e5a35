// The field schedule: parsing "<ms> <+|-><EPC>" lines (a file anybody may
// hand the emulator: every line, count and number is bounded) and applying
// the changes to the world as time passes.
#include "schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim {
namespace {

constexpr size_t kMaxEpcWords = 31;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one line of at most kScheduleMaxLine characters into *line. False at
// the end of the input; *too_long when the line went past the bound (the
// rest of it is not read: a file without line breaks is not slurped).
bool ReadLine(std::istream& in, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') return true;
    if (line->size() == kScheduleMaxLine) {
      *too_long = true;
      return true;
    }
    line->push_back(c);
  }
  return any;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r') ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

bool SameEpc(const Gen2Tag& t, const TagBytes& epc) { return t.Epc() == epc; }

std::string HexWord(const TagBytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

}  // namespace

bool ParseSchedule(std::istream& in, std::vector<ScheduleChange>* out, std::string* error) {
  std::vector<ScheduleChange> changes;
  std::string line;
  bool too_long = false;
  int number = 0;
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = "line " + std::to_string(number) + ": " + what;
    return false;
  };
  while (ReadLine(in, &line, &too_long)) {
    ++number;
    if (too_long) return fail("longer than " + std::to_string(kScheduleMaxLine) + " characters");
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (words.size() != 2) return fail("expected <milliseconds> <+|-><EPC hex>, e.g. \"1500 +E2001234\"");
    ScheduleChange change;
    change.line = number;
    const std::string& ms = words[0];
    if (ms.size() > 10 || ms.find_first_not_of("0123456789") != std::string::npos) {
      return fail("'" + ms + "' is not a time in milliseconds (0 to " + std::to_string(kScheduleMaxMs) + ")");
    }
    change.at_ms = std::stoull(ms);
    if (change.at_ms > kScheduleMaxMs) {
      return fail("'" + ms + "' is past " + std::to_string(kScheduleMaxMs) + " ms");
    }
    const std::string& tag = words[1];
    if (tag[0] != '+' && tag[0] != '-')
      return fail("'" + tag + "' does not start with + (enters) or - (leaves)");
    change.enter = tag[0] == '+';
    const std::string hex = tag.substr(1);
    if (hex.empty() || hex.size() % 4 != 0) {
      return fail("EPC '" + hex + "' is not whole 16-bit words of hex (4 digits each)");
    }
    if (hex.size() / 4 > kMaxEpcWords) return fail("EPC longer than 31 words");
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) return fail("EPC '" + hex + "' is not hex");
      change.epc.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (changes.size() == kScheduleMaxChanges) {
      return fail("more than " + std::to_string(kScheduleMaxChanges) + " changes");
    }
    changes.push_back(std::move(change));
  }
  if (in.bad()) {
    if (error != nullptr) *error = "read error after line " + std::to_string(number);
    return false;
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const ScheduleChange& a, const ScheduleChange& b) { return a.at_ms < b.at_ms; });
  *out = std::move(changes);
  return true;
}

bool LoadSchedule(const std::string& path, std::vector<ScheduleChange>* out, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error != nullptr) *error = "is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  return ParseSchedule(in, out, error);
}

Gen2Tag ScheduledTag(const TagBytes& epc) {
  // FNV-1a over the EPC, stretched to 8 bytes: the same EPC always gets the
  // same TID, different EPCs (almost surely) different ones.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : epc) h = (h ^ b) * 1099511628211ull;
  TagBytes tid = {0xE2, 0x80, 0x11, 0x05};
  for (int k = 0; k < 8; ++k) {
    h = (h ^ static_cast<uint64_t>(k)) * 1099511628211ull;
    tid.push_back(static_cast<uint8_t>(h >> 56));
  }
  return Gen2Tag::Make(epc, tid, TagBytes(64, 0));
}

std::vector<std::string> FieldSchedule::Advance(World& world, uint64_t elapsed_ms) {
  std::vector<std::string> applied;
  std::vector<Gen2Tag>& field = world.gen2.tags;
  for (; next_ < changes_.size() && changes_[next_].at_ms <= elapsed_ms; ++next_) {
    const ScheduleChange& c = changes_[next_];
    const std::string name = HexWord(c.epc);
    const auto in_field =
        std::find_if(field.begin(), field.end(), [&](const Gen2Tag& t) { return SameEpc(t, c.epc); });
    if (c.enter) {
      if (in_field != field.end()) {
        applied.push_back("+" + name + " is in the field already (line " + std::to_string(c.line) + ")");
        continue;
      }
      const auto away =
          std::find_if(away_.begin(), away_.end(), [&](const Gen2Tag& t) { return SameEpc(t, c.epc); });
      if (away != away_.end()) {
        field.push_back(std::move(*away));
        away_.erase(away);
      } else {
        field.push_back(ScheduledTag(c.epc));
      }
      applied.push_back("+" + name + " enters the field (tags in it: " + std::to_string(field.size()) + ")");
    } else {
      if (in_field == field.end()) {
        applied.push_back("-" + name + " is not in the field (line " + std::to_string(c.line) + ")");
        continue;
      }
      away_.push_back(std::move(*in_field));
      field.erase(in_field);
      applied.push_back("-" + name + " leaves the field (tags in it: " + std::to_string(field.size()) + ")");
    }
  }
  return applied;
}

uint64_t FieldSchedule::NextDue() const {
  return next_ < changes_.size() ? changes_[next_].at_ms : UINT64_MAX;
}

}  // namespace sim
