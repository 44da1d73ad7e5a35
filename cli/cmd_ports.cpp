// qm900 ports [link N DEVICE [--force] | unlink N]: what a reader may be on
// (qm_list: serial ports and HID readers, each with the URI --device takes)
// and, on POSIX, the COM table ~/.qm900/com<n> with the state of each link.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "qm900_reader.h"
#include "userdir/com_name.h"
#ifndef _WIN32
#include "userdir/links.h"
#endif

namespace cli {
namespace {

const char kGroup[] = "Ports";

// Everything qm_list finds, one a line: the URI, then what it is.
int ListDevices() {
  size_t count = 0;
  std::vector<qm_device> devices;
  int code = qm_list(nullptr, 0, &count);
  // Devices may come between the two calls: ask again while they do.
  for (int attempt = 0; code == QM_OK && count > devices.size() && attempt < 3; ++attempt) {
    devices.resize(count + 4);
    code = qm_list(devices.data(), devices.size(), &count);
  }
  if (code != QM_OK) return Fail("listing the devices", code);
  if (count < devices.size()) devices.resize(count);
  std::printf("Devices (the URI is what --device takes):\n");
  if (devices.empty()) std::printf("  (none)\n");
  for (const qm_device& d : devices) {
    std::string about = d.description;
    if (d.vendor_id != 0 || d.product_id != 0) {
      char ids[24];
      std::snprintf(ids, sizeof ids, " [%04x:%04x]", d.vendor_id, d.product_id);
      about += ids;
    }
    if (d.serial_number[0] != '\0') about += std::string(" serial ") + d.serial_number;
    if (d.accessible == 0) about += " (no permission: a serial port usually needs the group dialout)";
    std::printf("  %-28s %s\n", d.uri, about.c_str());
  }
  return kExitOk;
}

#ifdef _WIN32
// COM n is the system's own COMn on Windows: there is no table to keep.
int List() {
  std::printf("COM n is the system's port COMn (Device Manager, \"Ports (COM & LPT)\", lists them).\n");
  return ListDevices();
}
int NoTable() { return UsageError("ports: no table to change on Windows"); }
int Link(long long, const std::string&, bool) { return NoTable(); }
int Unlink(long long) { return NoTable(); }
#else
namespace p = qm900::platform;

// "COM3 -> /dev/ttyUSB0" with the number padded, so the arrows line up.
void PrintEntry(const p::ComPortInfo& info) {
  const std::string com = p::ComDisplayName(info.number);
  std::string text = info.Explain();
  if (text.compare(0, com.size() + 3, com + " ->") != 0) {
    std::printf("  %s\n", text.c_str());
    return;
  }
  std::printf("  %-6s%s\n", com.c_str(), text.c_str() + com.size());
}

int List() {
  p::DirCheck dir;
  const std::vector<p::ComPortInfo> table = p::ListComPorts(&dir);
  const std::string shown = p::Qm900Dir().empty() ? std::string("~/.qm900") : p::Qm900Dir();
  std::printf("COM table (%s):\n", shown.c_str());
  if (!dir.ok() && dir.problem != p::DirProblem::kMissing) {
    std::printf("  not used: %s\n", dir.Explain().c_str());
  } else if (table.empty()) {
    std::printf("  (empty: COM n means /dev/ttyS<n-1>)\n");
  }
  for (const p::ComPortInfo& info : table) PrintEntry(info);
  return ListDevices();
}

int Link(long long n, const std::string& device, bool force) {
  // A network reader's URI is kept as given: the library judges its form,
  // and the same reasons come back here before anything is linked.
  if (p::IsNetworkTarget(device) && qm_check_uri(device.c_str()) != QM_OK) {
    std::fprintf(stderr, "qm900: ports link: '%s' is not a reader URI: %s\n", device.c_str(),
                 qm_uri_reason(device.c_str()));
    return kExitUsage;
  }
  std::string error;
  if (!p::LinkComPort(static_cast<int>(n), device, force, &error)) {
    std::fprintf(stderr, "qm900: ports link: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("%s\n", p::DescribeComPort(static_cast<int>(n)).Explain().c_str());
  return kExitOk;
}

int Unlink(long long n) {
  std::string error;
  if (!p::UnlinkComPort(static_cast<int>(n), &error)) {
    std::fprintf(stderr, "qm900: ports unlink: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("%s removed\n", p::ComDisplayName(static_cast<int>(n)).c_str());
  return kExitOk;
}
#endif

}  // namespace

void AddPortCommands(Commands& c) {
  CLI::App* ports = c.Add(nullptr, "ports", "what a reader may be on, and the COM table (~/.qm900/com<n>)",
                          [] { return List(); });
  ports->group(kGroup);
  Commands::NoReader(ports);
  ports->footer(
      "Lists the COM table (COM N is ~/.qm900/comN when that link exists and is\n"
      "yours, else /dev/ttyS<N-1>), telling a running qm900-sim's link from one a\n"
      "stopped emulator left behind, then every serial port and HID reader found,\n"
      "each with the URI that --device takes.");

  auto n = std::make_shared<long long>(0);
  auto device = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  CLI::App* link =
      c.Add(ports, "link",
            "make COM N name DEVICE (e.g. /dev/ttyUSB0), or a reader on the network (tcp://HOST:PORT, "
            "rfc2217://HOST:PORT), so that programs on the 42 functions reach it as COM N",
            [n, device, force] { return Link(*n, *device, *force); });
  Commands::NoReader(link);
  link->footer(
      "DEVICE must be a character device (a serial port) or a network reader's\n"
      "URI (qm900 ports link 3 rfc2217://10.0.0.7:4001); an existing COM N\n"
      "is replaced only with --force, and never while a qm900-sim serves it.");
  link->add_option("N", *n, "COM number")->required()->transform(Number(1, qm900::platform::kMaxComNumber));
  link->add_option("DEVICE", *device, "the serial device, or tcp://HOST:PORT / rfc2217://HOST:PORT")
      ->required();
  link->add_flag("--force", *force, "replace the link COM N has now");

  auto m = std::make_shared<long long>(0);
  CLI::App* unlink = c.Add(ports, "unlink", "remove COM N from the table", [m] { return Unlink(*m); });
  Commands::NoReader(unlink);
  unlink->add_option("N", *m, "COM number")->required()->transform(Number(1, qm900::platform::kMaxComNumber));
}

}  // namespace cli
