// What a check of qm900 doctor finds: one verdict on one thing (a device, a
// directory, a COM number), with the fix. Checks return their findings as
// values, so that a test can run one check on a staged system and look at
// what it found.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cli::doctor {

using Json = nlohmann::ordered_json;

enum class Verdict { kOk, kInfo, kWarn, kFail };

// "ok", "info", "warn", "fail": the verdict as --json names it.
const char* VerdictName(Verdict v);

struct Finding {
  Finding(std::string id_, Verdict verdict_, std::string subject_, std::string message_,
          std::string fix_ = {}, Json details_ = Json::object(), bool usable_ = false)
      : id(std::move(id_)),
        verdict(verdict_),
        subject(std::move(subject_)),
        message(std::move(message_)),
        fix(std::move(fix_)),
        details(std::move(details_)),
        usable(usable_) {}

  std::string id;  // the check: hid-reader, serial-port, modemmanager, userdir, com-link
  Verdict verdict;
  std::string subject;  // the device, directory or COM number concerned
  std::string message;
  std::string fix;  // what to do, one or more lines; empty when nothing is to be done
  Json details;
  bool usable;  // a port or reader this user may open
};

using Findings = std::vector<Finding>;

}  // namespace cli::doctor
