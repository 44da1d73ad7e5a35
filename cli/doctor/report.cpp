// qm900 doctor's output (report.h).
#include "doctor/report.h"

#include <algorithm>
#include <cstdio>

namespace cli::doctor {
namespace {

// `rest` follows every newline, so later lines align when both prefixes are equally wide.
// PrintFinding passes two of 11 characters: "a\nb" becomes "      fix: a" with b directly under a.
std::string Indented(const std::string& text, const char* first, const char* rest) {
  std::string out = first;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out;
}

// The order of the branches matters: a raw network port has baud 0 even when it answered, so it
// must be caught before the branches that print a rate.
std::string ProbeLine(const ProbeResult& p) {
  // Only fixed wording and integers go into this buffer; the URI, description and error, whose
  // length is not bounded, are joined as strings.
  char text[160];
  const std::string name = p.uri + (p.what.compare(0, 3, "COM") == 0 ? " (" + p.what + ")" : "");
  if (!p.answered) return name + ": " + p.error;
  if (p.model == QM_MODEL_HID) {
    std::snprintf(text, sizeof text, ": the HID reader answered, firmware %d.%d, reader ID %d", p.major,
                  p.minor, p.address);
  } else if (p.baud == 0) {
    // A raw network port: the rate is the device server's own.
    std::snprintf(text, sizeof text, ": reader address %d answered at the server's rate, firmware %d.%d",
                  p.address, p.major, p.minor);
  } else if (p.address >= 0) {
    std::snprintf(text, sizeof text, ": reader address %d answered at %d baud, firmware %d.%d", p.address,
                  p.baud, p.major, p.minor);
  } else {
    std::snprintf(text, sizeof text,
                  ": a reader answered at %d baud, firmware %d.%d (its address did not say)", p.baud, p.major,
                  p.minor);
  }
  return name + text;
}

// Which keys appear depends on the result: an answer brings open_uri and version, a failure brings
// error instead, and `tried` is there for serial models only.
Json ToJson(const ProbeResult& p) {
  Json j{{"uri", p.uri},
         {"description", p.what},
         {"model", p.model == QM_MODEL_HID ? "hid" : "serial"},
         {"answered", p.answered}};
  if (p.model == QM_MODEL_SERIAL) j["tried"] = p.tried;
  if (p.answered) {
    if (p.model == QM_MODEL_SERIAL) {
      j["baud"] = p.baud > 0 ? Json(p.baud) : Json(nullptr);  // null: a raw port's, the server's
      j["address"] = p.address >= 0 ? Json(p.address) : Json(nullptr);
      // This is the URI to open the reader with directly. A probe of serial:/dev/ttyUSB0 answered
      // at 9600 gives "serial:/dev/ttyUSB0?baud=9600"; with rate 0 nothing is added.
      j["open_uri"] = p.baud > 0 ? p.uri + "?baud=" + std::to_string(p.baud) : p.uri;
    } else {
      // For HID the address field holds the reader ID, and -1 means that the ID query failed
      // although the version query succeeded.
      j["reader_id"] = p.address >= 0 ? Json(p.address) : Json(nullptr);
      j["open_uri"] = p.uri;
    }
    j["version"] = std::to_string(p.major) + "." + std::to_string(p.minor);
  } else {
    j["error"] = p.error;
  }
  return j;
}

}  // namespace

int Report::Count(Verdict v) const {
  return static_cast<int>(
      std::count_if(findings.begin(), findings.end(), [v](const Finding& f) { return f.verdict == v; }));
}

int Report::Usable() const {
  return static_cast<int>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.usable; }));
}

int Report::Answered() const {
  return static_cast<int>(
      std::count_if(probes.begin(), probes.end(), [](const ProbeResult& p) { return p.answered; }));
}

// After a probe only the answers count: two readers that answered give success even beside a
// failed finding. Without a probe, failures are weighed first, then whether anything can be
// opened; warnings never change the outcome.
Outcome Judge(const Report& r) {
  if (r.probed) {
    const int n = r.Answered();
    if (n > 0) return {true, std::to_string(n) + (n == 1 ? " reader answered" : " readers answered")};
    return {false, r.probes.empty() ? "no port or reader to probe" : "no reader answered"};
  }
  const int fails = r.Count(Verdict::kFail);
  if (fails > 0) return {false, std::to_string(fails) + (fails == 1 ? " problem" : " problems") + " found"};
  if (r.Usable() == 0)
    return {false, "no reader and no serial port found that you may open: is the reader plugged in?"};
  return {true, "nothing found that stops a reader from working; qm900 doctor --probe asks the ports"};
}

void PrintFinding(const Finding& f) {
  // Indexed by the number of the Verdict, so the tags must stay in the order of the enum, and a
  // new verdict needs an entry here.
  static const char* const kTags[] = {"ok   ", "info ", "WARN ", "FAIL "};
  std::printf("%s %s\n", kTags[static_cast<int>(f.verdict)], f.message.c_str());
  if (!f.fix.empty()) std::printf("%s\n", Indented(f.fix, "      fix: ", "           ").c_str());
}

// Probe lines appear as they come: a port that does not answer takes a
// second (five rates, 200 ms each).
void PrintProbe(const ProbeResult& p) {
  std::printf("  %s\n", ProbeLine(p).c_str());
  // When stdout is a pipe or a file it is fully buffered, and without the flush the lines would
  // arrive together at the end.
  std::fflush(stdout);
}

// Json is the ordered kind, so keys come out in the order they are added here. The outcome and
// exit status are passed in and copied, not worked out again.
Json ReportJson(const Report& r, const Outcome& outcome, int status) {
  Json out{{"user", r.user}, {"findings", Json::array()}, {"usable", r.Usable()}};
  for (const Finding& f : r.findings) {
    Json j{{"check", f.id},
           {"level", VerdictName(f.verdict)},
           {"subject", f.subject},
           {"message", f.message},
           {"fix", f.fix.empty() ? Json(nullptr) : Json(f.fix)}};
    // Left out when empty, unlike `fix`, which is always present and null when there is nothing to
    // do.
    if (!f.details.empty()) j["details"] = f.details;
    out["findings"].push_back(j);
  }
  // Without a probe both keys are absent, which lets a reader of the output tell "not probed" from
  // "probed, nothing answered" (answered is 0).
  if (r.probed) {
    out["probe"] = Json::array();
    for (const ProbeResult& p : r.probes) out["probe"].push_back(ToJson(p));
    out["answered"] = r.Answered();
  }
  out["result"] = outcome.sentence;
  out["exit"] = status;
  return out;
}

}  // namespace cli::doctor
