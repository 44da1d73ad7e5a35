// qm900 doctor: what stands between this user and a real reader, each
// finding with its fix; with --probe, which port, rate and address a reader
// answers on. The checks, the probe and the report are in cli/doctor/; this
// is the command that runs them.
//
// QM900_DOCTOR_ROOT=DIR makes the checks read /sys, /dev, /proc, /run/udev
// and the udev rules directories under DIR instead of /, so that tests can
// stage a system (a reader present but not accessible, ModemManager
// running). ~/.qm900, the device list and the probe stay those of the real
// system.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "doctor/checks.h"
#include "doctor/probe.h"
#include "doctor/report.h"
#include "qm900_reader.h"

namespace cli {
namespace {

std::vector<qm_device> ListDevices() {
  size_t count = 0;
  if (qm_list(nullptr, 0, &count) != QM_OK || count == 0) return {};
  std::vector<qm_device> devices(count + 8);  // room for a device plugged in meanwhile
  if (qm_list(devices.data(), devices.size(), &count) != QM_OK) return {};
  devices.resize(std::min(count, devices.size()));
  return devices;
}

int Run(bool json, bool probe, const std::string& target) {
  doctor::Report report;
  const std::vector<qm_device> devices = ListDevices();
#ifndef _WIN32
  System sys;
  if (const char* root = std::getenv("QM900_DOCTOR_ROOT")) {
    if (root[0] != '/') return UsageError("QM900_DOCTOR_ROOT must be an absolute path");
    sys.root = root;
    while (sys.root.size() > 1 && sys.root.back() == '/') sys.root.pop_back();
    if (sys.root == "/") sys.root.clear();
  }
  const User user = CurrentUser();
  report.user = user.name;
  report.findings = doctor::RunChecks(sys, user, devices);
#else
  report.findings = doctor::RunChecks(devices);
#endif

  if (!json) {
    std::printf("qm900 doctor%s\n", report.user.empty() ? "" : (" (user " + report.user + ")").c_str());
    for (const doctor::Finding& f : report.findings) doctor::PrintFinding(f);
    std::fflush(stdout);
  }

  if (probe) {
    report.probed = true;
    if (!json && target.compare(0, 6, "tcp://") == 0) {
      std::printf("probe: the connect, then the version query at the server's rate to address %d\n",
                  doctor::kProbeAddress);
    } else if (!json) {
      std::printf("probe: the version query at %s baud to address %d\n", qm900::baud::List(" and ").c_str(),
                  doctor::kProbeAddress);
    }
    if (!target.empty()) {
      report.probes.push_back(doctor::ProbeNetwork(target));
      if (!json) doctor::PrintProbe(report.probes.back());
    } else {
      report.probes = doctor::ProbeAll(devices, [json](const doctor::ProbeResult& p) {
        if (!json) doctor::PrintProbe(p);
      });
    }
    if (!json && report.probes.empty()) std::printf("  no port or reader to probe\n");
  }

  const doctor::Outcome outcome = doctor::Judge(report);
  const int status = outcome.ok ? kExitOk : kExitFailed;
  if (json) {
    std::printf("%s\n", doctor::ReportJson(report, outcome, status).dump().c_str());
  } else {
    std::printf("result: %s\n", outcome.sentence.c_str());
  }
  return status;
}

}  // namespace

void AddDoctorCommands(Commands& c) {
  auto json = std::make_shared<bool>(false);
  auto probe = std::make_shared<bool>(false);
  auto target = std::make_shared<std::string>();
  const GlobalOptions& g = c.global();
  CLI::App* doctor = c.Add(nullptr, "doctor", "why a reader cannot be reached, and the fix for each finding",
                           [json, probe, target, &g] { return Run(*json || g.json, *probe, *target); });
  doctor->group("Ports");
  Commands::NoReader(doctor);  // it looks at every port and reader itself
  doctor
      ->add_option_function<std::string>(
          "--probe",
          [probe, target](const std::string& uri) {
            *probe = true;
            *target = uri;
          },
          "ask every port you may open for a reader: the version query at each rate (" + qm900::baud::List() +
              ") to the broadcast address, and every HID reader; --probe tcp://HOST:PORT or "
              "rfc2217://HOST:PORT asks that network reader alone (RFC 2217 at each rate)")
      ->expected(0, 1)
      ->type_name("[URI]")
      ->check(CLI::Validator(
          [](std::string& uri) -> std::string {
            if (uri.empty()) return {};
            if (uri.compare(0, 6, "tcp://") != 0 && uri.compare(0, 10, "rfc2217://") != 0) {
              return "--probe takes a network reader's URI: tcp://HOST:PORT or rfc2217://HOST:PORT";
            }
            return qm_check_uri(uri.c_str()) == QM_OK ? std::string() : qm_uri_reason(uri.c_str());
          },
          ""));
  doctor->add_flag("--json", *json, "one JSON object instead of text");
  doctor->footer(
      "Checks: the USB HID reader (0471:124A) present but its hidraw node not yours to open;\n"
      "USB serial adapters and on-board ports, and whether your groups let you open them;\n"
      "ModemManager, which probes new serial adapters (the udev rule that keeps it off is printed);\n"
      "~/.qm900 ownership and mode (others may not write into it, and readable by others\n"
      "is not private); COM links left by an emulator that is gone, or naming nothing.\n"
      "Nothing is opened without --probe; the probe leaves the system console alone and\n"
      "puts each port's line settings back afterwards.\n"
      "Exit status: with --probe 0 when a reader answered, else 1; without, 0 when no check\n"
      "failed and there is a port or reader you may open, else 1.\n"
      "QM900_DOCTOR_ROOT=DIR reads /sys, /dev, /proc and /run/udev under DIR (for tests).");
}

}  // namespace cli
