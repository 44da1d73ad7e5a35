// What qm900 doctor says: its findings and probe results as text (a line a
// finding, its fix indented below) or as one JSON object, and the outcome
// the exit status follows.
#pragma once
#include <string>
#include <vector>

#include "doctor/finding.h"
#include "doctor/probe.h"

namespace cli::doctor {

struct Report {
  std::string user;  // the user the checks were for ("" where not known)
  Findings findings;
  bool probed = false;
  std::vector<ProbeResult> probes;

  int Count(Verdict v) const;
  int Usable() const;    // ports and readers this user may open
  int Answered() const;  // probes a reader answered
};

// Whether the doctor is content, and the sentence that says why: with a
// probe, when a reader answered; without, when no check failed and there is
// a port or reader this user may open.
struct Outcome {
  bool ok = false;
  std::string sentence;
};
Outcome Judge(const Report& r);

// "FAIL  <message>" and its fix below, indented.
void PrintFinding(const Finding& f);
// A probe result as one line, flushed: they come one by one.
void PrintProbe(const ProbeResult& p);
// The whole report as one JSON object, with the exit status.
Json ReportJson(const Report& r, const Outcome& outcome, int status);

}  // namespace cli::doctor
