// qm900: the reader from the command line, through the public C interface.
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "qm900.h"

namespace {

using cli::GlobalOptions;
using Args = std::vector<std::string>;

const char kUsage[] =
    "usage: qm900 [--com N] [--baud B] [--hid] [--address A] COMMAND [ARGS]\n"
    "\n"
    "Talks to a QM-900 reader: a serial model on COM port N (default COM1 at\n"
    "19200 baud), or with --hid the USB HID model. --address names the reader\n"
    "(default 255 on serial readers, 0 on the HID reader).\n"
    "\n"
    "Reader:\n"
    "  info                     version, reader ID, power, work mode / threshold\n"
    "  set-id ID                set the reader ID\n"
    "  set-power P              set the RF power (serial 0..30, HID 1200..2000)\n"
    "  set-baud RATE            ask a serial reader to change its baud rate\n"
    "  work-mode [HEX2]         show, or set from two bytes, the work mode (serial)\n"
    "  threshold [VALUE]        show or set the inventory threshold (HID)\n"
    "  buzzer V1 V2 V3          drive the buzzer (HID)\n"
    "  led V1 V2 V3 V4 V5       drive the LEDs (HID)\n"
    "Gen2 tags (see 'qm900 COMMAND --help'):\n"
    "  inventory, read, write, write-epc, erase, kill, lock, protect, eas, lock-user\n"
    "ISO 18000-6B tags:\n"
    "  6b inventory|read|write|lock|test-lock ...\n"
    "Ciphers (no reader needed):\n"
    "  des|des3|des3-cbc --encrypt|--decrypt --key HEX --in HEX [--iv HEX]\n"
    "Ports:\n"
    "  ports                    the COM table (~/.qm900/com<n>) and serial devices\n"
    "  ports link N DEVICE      make COM N name DEVICE (e.g. /dev/ttyUSB0)\n"
    "  ports unlink N           remove COM N from the table\n"
    "Other:\n"
    "  version                  the library's interface version\n"
    "\n"
    "Exit status: 0 success, 1 the reader or port failed, 2 usage error.\n";

#ifndef _WIN32
std::string HomeQm900() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return std::string(home) + "/.qm900";
}
#endif

int Info(const GlobalOptions& g, const Args& args) {
  if (cli::HasHelp(args)) {
    std::printf("usage: qm900 [--com N|--hid] info\n  Shows what the reader reports about itself.\n");
    return 0;
  }
  if (!cli::OpenReader(g)) return 1;
  const int a = cli::Address(g);
  int status = 0;
  const int32_t version = QM_GetReaderVersion(a);
  if (version <= 0) {
    status = cli::Fail("reading the version", version);
  } else {
    std::printf("model:      %s\n", g.hid ? "USB HID (QM-900-H)" : "serial");
    std::printf("version:    %d.%d\n", version >> 8, version & 0xFF);
    const int32_t id = QM_GetReaderID(a);
    if (id >= 0) std::printf("reader ID:  %d\n", id); else status = cli::Fail("reading the reader ID", id);
    const int32_t power = QM_GetPower(a);
    if (power >= 0) std::printf("power:      %d\n", power); else status = cli::Fail("reading the power", power);
    if (g.hid) {
      unsigned char serial[1024] = {};  // a refusal reports a length but writes nothing
      const int32_t n = QM_GetReaderSerial(a, serial);
      if (n >= 0) {
        std::printf("serial:     %s\n", cli::ToHex(serial, static_cast<size_t>(n)).c_str());
      } else {
        status = cli::Fail("reading the serial number", n);
      }
      unsigned char number = 0;
      const int32_t r = QM_GetReaderNo(a, &number);
      if (r >= 0) std::printf("reader no:  %u\n", number); else status = cli::Fail("reading the reader number", r);
      const int32_t t = QM_GetInventoryThreshold(a);
      if (t >= 0) std::printf("threshold:  %d\n", t); else status = cli::Fail("reading the threshold", t);
    } else {
      unsigned char mode[6] = {};
      const int32_t r = QM_GetWorkMode(a, mode);
      if (r == 1) std::printf("work mode:  %s\n", cli::ToHex(mode, 6).c_str()); else status = cli::Fail("reading the work mode", r);
    }
  }
  cli::CloseReader(g);
  return status;
}

// set-id / set-power / threshold VALUE: one integer argument, one call.
int SetValue(const GlobalOptions& g, const Args& args, const char* what, long long lo,
             long long hi, int32_t(QM_CALL* call)(int32_t, int32_t)) {
  if (cli::HasHelp(args) || args.size() != 2) {
    std::printf("usage: qm900 [--com N|--hid] %s VALUE   (%lld..%lld)\n", args[0].c_str(), lo, hi);
    return args.size() == 2 ? 0 : 2;
  }
  long long v = 0;
  if (!cli::ParseInt(args[1], lo, hi, &v)) {
    return cli::UsageError(std::string(what) + ": '" + args[1] + "' is not a number in " +
                           std::to_string(lo) + ".." + std::to_string(hi));
  }
  if (!cli::OpenReader(g)) return 1;
  const int32_t r = call(cli::Address(g), static_cast<int32_t>(v));
  cli::CloseReader(g);
  if (r != 1) return cli::Fail(std::string("setting the ") + what, r);
  std::printf("%s set to %lld\n", what, v);
  return 0;
}

int SetBaud(const GlobalOptions& g, const Args& args) {
  if (cli::HasHelp(args) || args.size() != 2) {
    std::printf("usage: qm900 [--com N] set-baud RATE   (9600, 19200, 38400, 57600, 115200)\n"
                "  The reader switches; reconnect with --baud RATE afterwards.\n");
    return args.size() == 2 ? 0 : 2;
  }
  long long v = 0;
  static const long long kRates[] = {9600, 19200, 38400, 57600, 115200};
  if (!cli::ParseInt(args[1], 1, INT32_MAX, &v) ||
      std::find(std::begin(kRates), std::end(kRates), v) == std::end(kRates)) {
    return cli::UsageError("set-baud: '" + args[1] + "' is not one of 9600, 19200, 38400, 57600, 115200");
  }
  if (!cli::OpenReader(g)) return 1;
  const int32_t r = QM_ChangeBaud(cli::Address(g), static_cast<int32_t>(v));
  cli::CloseReader(g);
  if (r != 1) return cli::Fail("changing the baud rate", r);
  std::printf("reader asked to switch to %lld baud; use --baud %lld from now on\n", v, v);
  return 0;
}

int WorkMode(const GlobalOptions& g, const Args& args) {
  if (cli::HasHelp(args) || args.size() > 2) {
    std::printf("usage: qm900 [--com N] work-mode [HEX]\n"
                "  Without HEX shows the 6-byte work-mode record; with two bytes of HEX sets it.\n");
    return args.size() <= 2 ? 0 : 2;
  }
  std::vector<uint8_t> rec;
  if (args.size() == 2 && (!cli::ParseHex(args[1], &rec) || rec.size() != 2)) {
    return cli::UsageError("work-mode: '" + args[1] + "' is not two hex bytes");
  }
  if (!cli::OpenReader(g)) return 1;
  int32_t r;
  unsigned char mode[6] = {};
  if (rec.empty()) {
    r = QM_GetWorkMode(cli::Address(g), mode);
  } else {
    r = QM_SetWorkMode(cli::Address(g), rec.data());
  }
  cli::CloseReader(g);
  if (r != 1) return cli::Fail(rec.empty() ? "reading the work mode" : "setting the work mode", r);
  if (rec.empty()) std::printf("%s\n", cli::ToHex(mode, 6).c_str());
  return 0;
}

int Threshold(const GlobalOptions& g, const Args& args) {
  if (args.size() == 2 && !cli::HasHelp(args)) {
    return SetValue(g, args, "threshold", INT32_MIN, INT32_MAX, QM_SetInventoryThreshold);
  }
  if (cli::HasHelp(args) || args.size() > 2) {
    std::printf("usage: qm900 --hid threshold [VALUE]\n  Shows or sets the inventory threshold.\n");
    return args.size() <= 2 ? 0 : 2;
  }
  if (!cli::OpenReader(g)) return 1;
  const int32_t r = QM_GetInventoryThreshold(cli::Address(g));
  cli::CloseReader(g);
  if (r < 0) return cli::Fail("reading the threshold", r);
  std::printf("%d\n", r);
  return 0;
}

// buzzer / led: a fixed number of byte values.
int Signal(const GlobalOptions& g, const Args& args, size_t count) {
  if (cli::HasHelp(args) || args.size() != count + 1) {
    std::printf("usage: qm900 --hid %s", args[0].c_str());
    for (size_t i = 1; i <= count; ++i) std::printf(" V%zu", i);
    std::printf("   (values 0..255, meaning is the reader's)\n");
    return args.size() == count + 1 ? 0 : 2;
  }
  int32_t v[5] = {};
  for (size_t i = 0; i < count; ++i) {
    long long x = 0;
    if (!cli::ParseInt(args[i + 1], 0, 255, &x)) {
      return cli::UsageError(args[0] + ": '" + args[i + 1] + "' is not a value 0..255");
    }
    v[i] = static_cast<int32_t>(x);
  }
  if (!cli::OpenReader(g)) return 1;
  const int a = cli::Address(g);
  const int32_t r = count == 3 ? QM_Buzzer(a, v[0], v[1], v[2]) : QM_Led(a, v[0], v[1], v[2], v[3], v[4]);
  cli::CloseReader(g);
  if (r != 1) return cli::Fail(args[0], r);
  return 0;
}

#ifdef _WIN32
// COM n is the system's own COMn on Windows: there is no table to keep.
int Ports(const Args& args) {
  if (args.size() != 1 && !cli::HasHelp(args)) return cli::UsageError("ports: no table to change on Windows");
  std::printf("COM n is the system's port COMn (Device Manager, \"Ports (COM & LPT)\", lists them).\n");
  return 0;
}
#else
int Ports(const Args& args) {
  if (cli::HasHelp(args)) {
    std::printf("usage: qm900 ports [link N DEVICE | unlink N]\n"
                "  COM N is ~/.qm900/comN when that link exists, else /dev/ttyS<N-1>.\n");
    return 0;
  }
  const std::string dir = HomeQm900();
  if (dir.empty()) {
    std::fprintf(stderr, "qm900: HOME is not set\n");
    return 1;
  }
  long long n = 0;
  if (args.size() >= 2 && args[1] == "link") {
    if (args.size() != 4 || !cli::ParseInt(args[2], 1, 255, &n)) {
      return cli::UsageError("ports link N DEVICE: N is a COM number 1..255");
    }
    char real[PATH_MAX];
    if (realpath(args[3].c_str(), real) == nullptr) {
      std::fprintf(stderr, "qm900: %s: %s\n", args[3].c_str(), std::strerror(errno));
      return 1;
    }
    mkdir(dir.c_str(), 0700);
    const std::string link = dir + "/com" + std::to_string(n);
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "qm900: %s exists and is not a link; not replacing it\n", link.c_str());
        return 1;
      }
      unlink(link.c_str());
    }
    if (symlink(real, link.c_str()) != 0) {
      std::fprintf(stderr, "qm900: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("COM%lld -> %s\n", n, real);
    return 0;
  }
  if (args.size() >= 2 && args[1] == "unlink") {
    if (args.size() != 3 || !cli::ParseInt(args[2], 1, 255, &n)) {
      return cli::UsageError("ports unlink N: N is a COM number 1..255");
    }
    const std::string link = dir + "/com" + std::to_string(n);
    struct stat st{};
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "qm900: COM%lld is not in the table (%s)\n", n, link.c_str());
      return 1;
    }
    unlink(link.c_str());
    std::printf("COM%lld removed\n", n);
    return 0;
  }
  if (args.size() != 1) return cli::UsageError("ports: unknown arguments");

  std::printf("COM table (%s):\n", dir.c_str());
  std::vector<std::pair<int, std::string>> table;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      long long com = 0;
      if (std::strncmp(e->d_name, "com", 3) != 0 || !cli::ParseInt(e->d_name + 3, 1, 255, &com)) continue;
      char target[PATH_MAX];
      const std::string link = dir + "/" + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len < 0) continue;
      target[len] = '\0';
      struct stat st{};
      const bool present = stat(link.c_str(), &st) == 0;
      table.emplace_back(static_cast<int>(com), std::string(target) + (present ? "" : "  (missing)"));
    }
    closedir(d);
  }
  std::sort(table.begin(), table.end());
  if (table.empty()) std::printf("  (empty: COM n means /dev/ttyS<n-1>)\n");
  for (const auto& [com, target] : table) std::printf("  COM%-3d -> %s\n", com, target.c_str());

  std::printf("Serial devices:\n");
  std::vector<std::string> devices;
  if (DIR* d = opendir("/dev")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0 || name.rfind("ttyS", 0) == 0) {
        devices.push_back("/dev/" + name);
      }
    }
    closedir(d);
  }
  std::sort(devices.begin(), devices.end());
  if (devices.empty()) std::printf("  (none)\n");
  for (const std::string& dev : devices) std::printf("  %s\n", dev.c_str());
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  GlobalOptions g;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    long long v = 0;
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--com") {
      if (!cli::ParseInt(next(), 1, 255, &v)) return cli::UsageError("--com needs a COM port number 1..255");
      g.com = static_cast<int>(v);
    } else if (a == "--baud") {
      if (!cli::ParseInt(next(), 1, INT32_MAX, &v)) return cli::UsageError("--baud needs a rate in bits per second");
      g.baud = static_cast<int>(v);
    } else if (a == "--address") {
      if (!cli::ParseInt(next(), 0, 65535, &v)) return cli::UsageError("--address needs a reader address 0..65535");
      g.address = static_cast<int>(v);
    } else if (a == "--hid") {
      g.hid = true;
    } else if (a == "--json") {
      g.json = true;
    } else if (!a.empty() && a[0] == '-') {
      return cli::UsageError("unknown option '" + a + "'");
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Args args(argv + i, argv + argc);
  const std::string& cmd = args[0];
  if (cmd == "info") return Info(g, args);
  if (cmd == "set-id") return SetValue(g, args, "reader ID", 0, g.hid ? 65535 : 254, QM_SetReaderID);
  if (cmd == "set-power") return SetValue(g, args, "power", 0, g.hid ? 65535 : 255, QM_SetPower);
  if (cmd == "set-baud") return SetBaud(g, args);
  if (cmd == "work-mode") return WorkMode(g, args);
  if (cmd == "threshold") return Threshold(g, args);
  if (cmd == "buzzer") return Signal(g, args, 3);
  if (cmd == "led") return Signal(g, args, 5);
  if (cmd == "ports") return Ports(args);
  if (cmd == "version") {
    std::printf("%d\n", QM_GetDLLVersion());
    return 0;
  }
  if (cmd == "des" || cmd == "des3" || cmd == "des3-cbc") return RunDesCommand(args);
  if (cmd == "6b") return cli::Run6BCommand(g, args);
  static const char* const kGen2[] = {"inventory", "read", "write", "write-epc", "erase",
                                      "kill", "lock", "protect", "eas", "lock-user"};
  for (const char* name : kGen2) {
    if (cmd == name) return cli::RunGen2Command(g, args);
  }
  return cli::UsageError("unknown command '" + cmd + "'");
}
