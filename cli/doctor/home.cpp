// The doctor's look at the home directory: ~/.qm900 and ~/.qm900/hid by the
// library's own trust rules (userdir/checks.h), and each entry of the COM
// table (userdir/links.h) with what to do about it.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "doctor/checks.h"
#include "userdir/hid_dir.h"
#include "userdir/links.h"

namespace cli::doctor {
namespace {

namespace p = qm900::platform;

// DirCheck::Explain says "<what>; fix with: <command>": split the two.
void SplitFix(const std::string& text, std::string* message, std::string* fix) {
  // Only the first marker splits the text: "X; fix with: chmod 700 D" gives the message "X" and
  // the fix "chmod 700 D", with the marker itself dropped.
  static const char kMarker[] = "; fix with: ";
  const size_t at = text.find(kMarker);
  if (at == std::string::npos) {
    *message = text;
    // Clearing matters because the caller's string may still hold an earlier fix, which would then
    // be printed under a message that has none.
    fix->clear();
  } else {
    *message = text.substr(0, at);
    *fix = text.substr(at + std::strlen(kMarker));
  }
}

}  // namespace

// Only a directory without a problem gets past the switch to the look at hid; every other case
// returns at once, since hid lies inside ~/.qm900 and could add nothing to a missing or refused
// parent.
Findings CheckUserDir() {
  Findings found;
  p::DirCheck check;
  // The verdict comes from `check` alone, so the descriptor is closed straight away and a negative
  // one is not an error here.
  const int fd = p::OpenQm900Dir(false, &check);
  if (fd >= 0) close(fd);
  std::string message, fix;
  switch (check.problem) {
    case p::DirProblem::kNone:
      // 077 selects the group and other bits: mode 0700 leaves 0 and is private, while 0755 leaves
      // 055 and gets the warning below.
      if ((check.mode & 077) == 0) {
        found.push_back({"userdir", Verdict::kOk, "~/.qm900",
                         "~/.qm900 is yours and private (mode " + Octal(check.mode) + ")"});
      } else {
        // Usable (nobody else may write into it), but not private.
        found.push_back(
            {"userdir", Verdict::kWarn, "~/.qm900",
             "~/.qm900 is yours and nobody else may write into it, but other users may read it (mode " +
                 Octal(check.mode) +
                 "): they can see which ports your COM links name and which "
                 "emulated readers run",
             "chmod 700 ~/.qm900"});
      }
      break;
    // A missing directory is information and not a fault, so on its own it does not make Judge
    // report a problem.
    case p::DirProblem::kMissing:
      found.push_back({"userdir", Verdict::kInfo, "~/.qm900",
                       "~/.qm900 does not exist yet (qm900 ports link and qm900-sim make it)"});
      return found;
    case p::DirProblem::kNoHome:
      found.push_back(
          {"userdir", Verdict::kWarn, "~/.qm900", check.Explain(), "set HOME to your home directory"});
      return found;
    default:
      // Every remaining problem ends here as a failure. Explain() carries both the reason and the
      // command, so it is split, and the consequence is added to the message half only.
      SplitFix(check.Explain(), &message, &fix);
      found.push_back({"userdir", Verdict::kFail, "~/.qm900",
                       message + "; the library uses no COM link until this is fixed", fix,
                       Json{{"owner", OwnerName(check.owner)}, {"mode", Octal(check.mode)}}});
      return found;
  }
  p::DirCheck hid;
  const int hid_fd = p::OpenVirtualHidDir(false, &hid);
  if (hid_fd >= 0) close(hid_fd);
  // A hid directory that is missing or in order adds no finding; only one that exists and is
  // refused is reported.
  if (!hid.ok() && hid.problem != p::DirProblem::kMissing) {
    SplitFix(hid.Explain(), &message, &fix);
    found.push_back(
        {"userdir", Verdict::kFail, "~/.qm900/hid", message + "; virtual HID readers are not used", fix});
  }
  return found;
}

// Entries marked usable (the last argument, true) are a live emulator, a device link this user may
// open and a network link. Report::Usable counts them, and with a count of zero Judge says that
// nothing can be opened.
Findings CheckComLinks(const System& sys, const User& user) {
  Findings found;
  p::DirCheck dir;
  for (const p::ComPortInfo& com : p::ListComPorts(&dir)) {
    const std::string subject = p::ComDisplayName(com.number);
    const std::string n = std::to_string(com.number);
    switch (com.state) {
      case p::ComState::kLiveEmulator:
        found.push_back({"com-link", Verdict::kOk, subject, com.Explain(), "", Json::object(), true});
        break;
      case p::ComState::kDeviceLink: {
        struct stat st {};
        // stat follows a symbolic link, so a link whose device node has gone fails here although
        // the link itself is still in the table. On success `st` describes the device, which is
        // what GroupAdvice needs below.
        if (stat(com.link.c_str(), &st) != 0) {
          found.push_back(
              {"com-link", Verdict::kWarn, subject,
               com.Explain() + ", which is not there (unplugged, or it came back under another name)",
               "plug it in, or link the name that stays with the adapter:\nqm900 ports link " + n +
                   " /dev/serial/by-id/<adapter>"});
        } else if (sys.MayOpen(com.link)) {
          found.push_back({"com-link", Verdict::kOk, subject, com.Explain() + ": you may open it", "",
                           Json::object(), true});
        } else {
          // `st` holds the target's owner, group and mode, so the advice names the target and not
          // the link. The fix can come back empty, and the finding then prints without one.
          auto [why, fix] = GroupAdvice(user, st, com.target);
          found.push_back({"com-link", Verdict::kFail, subject, com.Explain() + ": " + why, fix});
        }
        break;
      }
      // Nothing is connected here: the entry counts as usable because it names a network address,
      // and whether a reader answers there is left to the --probe command in the message.
      case p::ComState::kNetworkLink:
        found.push_back({"com-link", Verdict::kOk, subject,
                         com.Explain() + " (try it: qm900 doctor --probe " + com.target + ")", "",
                         Json::object(), true});
        break;
      case p::ComState::kStaleEmulator:
        // The emulator behind the entry is not running, so the fix removes the entry by its
        // number, for example "qm900 ports unlink 5" for number 5.
        found.push_back({"com-link", Verdict::kFail, subject, com.Explain(), "qm900 ports unlink " + n});
        break;
      case p::ComState::kUntrustedLink:
        // The suggested command lists the entry before removing it, and the && keeps rm from
        // running when ls fails.
        found.push_back({"com-link", Verdict::kFail, subject, com.Explain(),
                         "see what it is, then remove it: ls -l " + com.link + " && rm " + com.link});
        break;
      case p::ComState::kNone:
      case p::ComState::kUntrustedDir:
        break;  // nothing in the table; a refused ~/.qm900 is its own finding
    }
  }
  return found;
}

}  // namespace cli::doctor
#endif  // !_WIN32
