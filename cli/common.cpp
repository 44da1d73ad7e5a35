// Shared pieces of the qm900 tool.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "baud.h"
#include "cli.h"
#include "qm900_reader.h"
#include "userdir/com_name.h"
#ifndef _WIN32
#include <unistd.h>

#include "userdir/hid_dir.h"
#include "userdir/links.h"
#include "doctor/permissions.h"
#include "doctor/system.h"
#endif

namespace cli {
namespace {

// Whether anything at all has come from a reader in this run: a time-out
// before that is most often a wrong rate or address, not a reader gone.
std::atomic<bool> g_heard{false};

void QM_CALL Heard(void* /*user*/, const qm_trace_frame* frame) {
  if (frame->direction == QM_TRACE_RECEIVED) g_heard.store(true, std::memory_order_relaxed);
}

const char kProbeHint[] =
    "nothing has come from the reader since it was opened: a wrong baud rate or reader address is the "
    "usual cause, and 'qm900 doctor --probe' finds the rate and address a reader answers on";

}  // namespace

CLI::Validator DeviceValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return text.empty() ? "an empty URI names no reader" : std::string();
      },
      "");
}

CLI::App* Commands::Add(CLI::App* parent, const std::string& name, const std::string& about, Action action) {
  CLI::App* sub = (parent != nullptr ? parent : &root_)->add_subcommand(name, about);
  if (action) {
    actions_[sub] = std::move(action);
  } else {
    sub->require_subcommand(1);
  }
  sub->add_option("--device", global_.device,
                  "the reader's URI (com:N, serial:PATH, hid:, hid:PATH, tcp://HOST:PORT, "
                  "rfc2217://HOST:PORT; see 'qm900 ports')")
      ->check(DeviceValidator())
      ->type_name("URI");
  return sub;
}

void Commands::NoReader(CLI::App* cmd) { cmd->remove_option(cmd->get_option("--device")); }

const Action* Commands::Chosen() const {
  const CLI::App* app = &root_;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  const auto it = actions_.find(app);
  return it == actions_.end() ? nullptr : &it->second;
}

bool ParseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
  size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    at = 2;
    base = 16;
  }
  if (at >= text.size()) return false;
  uint64_t v = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    unsigned d;
    if (std::isdigit(c)) {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

CLI::Validator Number(uint64_t lo, uint64_t hi) {
  const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& text) -> std::string {
        uint64_t v = 0;
        if (!ParseNumber(text, lo, hi, &v)) {
          return "'" + text + "' is not a number in " + range + " (decimal, or hex as 0x...)";
        }
        text = std::to_string(v);
        return {};
      },
      range);
}

CLI::Validator Choice(const std::vector<std::string>& names) {
  std::string desc;
  for (const std::string& n : names) desc += (desc.empty() ? "" : "|") + n;
  desc += "|0.." + std::to_string(names.size() - 1);
  return CLI::Validator(
      [names, desc](std::string& text) -> std::string {
        for (size_t i = 0; i < names.size(); ++i) {
          if (text == names[i]) {
            text = std::to_string(i);
            return {};
          }
        }
        uint64_t v = 0;
        if (!ParseNumber(text, 0, names.size() - 1, &v)) return "'" + text + "' is none of " + desc;
        text = std::to_string(v);
        return {};
      },
      desc);
}

CLI::Validator HexBytes(size_t min, size_t max, bool words) {
  const std::string desc =
      std::to_string(min) + ".." + std::to_string(max) + " bytes of hex" + (words ? ", whole words" : "");
  return CLI::Validator(
      [min, max, words, desc](std::string& text) -> std::string {
        std::vector<uint8_t> bytes;
        if (!ParseHex(text, &bytes) || bytes.size() < min || bytes.size() > max ||
            (words && bytes.size() % 2 != 0)) {
          return "'" + text + "' is not " + desc;
        }
        return {};
      },
      "HEX");
}

bool ParsePassword(const std::string& text, uint32_t* out) {
  const size_t at = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  const std::string digits = text.substr(at);
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const unsigned char u = static_cast<unsigned char>(c);
    const int d = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

CLI::Validator Password() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint32_t v = 0;
        if (!ParsePassword(text, &v)) return "'" + text + "' is not a password (1 to 8 hex digits)";
        return {};
      },
      "HEX");
}

std::string DeviceUri(const GlobalOptions& g) {
  if (!g.device.empty()) return g.device;
  if (g.hid) return "hid:";
  return "com:" + std::to_string(g.com > 0 ? g.com : 1) +
         "?baud=" + std::to_string(g.baud > 0 ? g.baud : qm900::baud::kDefault);
}

bool IsHidUri(const std::string& uri) {
  if (uri.size() < 4 || uri[3] != ':') return false;
  for (size_t i = 0; i < 3; ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != "hid"[i]) return false;
  }
  return true;
}

bool IsHid(const GlobalOptions& g) { return IsHidUri(DeviceUri(g)); }

int32_t Address(const GlobalOptions& g) { return g.address >= 0 ? g.address : QM_ADDRESS_DEFAULT; }

Reader::Reader(const GlobalOptions& g, bool quiet) : uri_(DeviceUri(g)) {
  if (!g.device.empty() && (g.com > 0 || g.baud > 0 || g.hid)) {
    failure_ = UsageError("--device names the reader; --com, --baud and --hid do not go with it");
    return;
  }
  hid_ = IsHid(g);
  if (!hid_ && g.address > 0xFF) {
    failure_ = UsageError("--address " + std::to_string(g.address) +
                          " is past 255, the last address of a serial reader");
    return;
  }
  address_ = Address(g);
  Open(quiet);
}

bool Reader::Open(bool quiet) {
  const int code = qm_open(uri_.c_str(), &handle_);
  if (code == QM_OK) {
    hid_ = qm_model(handle_) == QM_MODEL_HID;
    // The HID reader answered a query to be opened at all.
    if (hid_) g_heard.store(true, std::memory_order_relaxed);
    qm_set_trace(handle_, &Heard, nullptr);
    return true;
  }
  handle_ = nullptr;
  failure_ = code == QM_E_URI ? kExitUsage : kExitFailed;
  if (!quiet) std::fprintf(stderr, "qm900: %s\n", ExplainOpenFailure(uri_, code).c_str());
  return false;
}

std::string Reader::uri() const { return handle_ != nullptr ? qm_uri(handle_) : uri_; }

void Reader::Close() {
  if (handle_ == nullptr) return;
  // A rate change moved the reader: reopening must ask for the new rate.
  uri_ = qm_uri(handle_);
  qm_close(handle_);
  handle_ = nullptr;
}

bool Reader::Reopen(bool quiet) { return handle_ != nullptr || Open(quiet); }

namespace {

// "com:N?baud=B" -> N and B; 0 when `uri` is not a COM URI.
int ComNumber(const std::string& uri, int* baud) {
  unsigned n = 0, b = qm900::baud::kDefault;
  char tail = 0;
  if (std::sscanf(uri.c_str(), "com:%3u%c", &n, &tail) == 1) {
    *baud = static_cast<int>(b);
    return static_cast<int>(n);
  }
  if (std::sscanf(uri.c_str(), "com:%3u?baud=%6u%c", &n, &b, &tail) == 2) {
    *baud = static_cast<int>(b);
    return static_cast<int>(n);
  }
  return 0;
}

}  // namespace

#ifndef _WIN32
namespace {

// The device node `uri` names, where that can be told: serial:PATH, COM n's
// link or /dev/ttyS<n-1>, hid:PATH, or for hid: the first HID reader listed
// that this user may not open.
std::string NodeOf(const std::string& uri, int com, bool hid) {
  namespace p = qm900::platform;
  if (com > 0) {
    const p::ComPortInfo info = p::DescribeComPort(com);
    if (info.state == p::ComState::kNone) return p::OnboardComPath(com);
    const bool linked = info.state == p::ComState::kDeviceLink || info.state == p::ComState::kLiveEmulator;
    return linked ? info.target : std::string();
  }
  const size_t colon = uri.find(':');
  std::string path = colon == std::string::npos ? std::string() : uri.substr(colon + 1);
  path = path.substr(0, path.find('?'));
  if (!hid) return uri.compare(0, 7, "serial:") == 0 ? path : std::string();
  if (!path.empty()) return path;
  size_t count = 0;
  if (qm_list(nullptr, 0, &count) != QM_OK || count == 0) return {};
  std::vector<qm_device> devices(count);
  if (qm_list(devices.data(), devices.size(), &count) != QM_OK) return {};
  for (size_t i = 0; i < count && i < devices.size(); ++i) {
    if (devices[i].model == QM_MODEL_HID && devices[i].accessible == 0) return devices[i].path;
  }
  return {};
}

}  // namespace
#endif

#ifndef _WIN32
namespace {

// Why the directory `open` opens (~/.qm900 or its hid/) is refused; empty
// when it is fine or simply missing.
std::string DirRefusal(int (*open)(bool create, qm900::platform::DirCheck* why)) {
  qm900::platform::DirCheck why;
  const int fd = open(false, &why);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  return why.problem == qm900::platform::DirProblem::kMissing ? std::string() : why.Explain();
}

}  // namespace
#endif

std::string ExplainOpenFailure(const std::string& uri, int code) {
  if (code == QM_E_URI) {
    return "'" + uri + "' is not a reader URI: " + qm_uri_reason(uri.c_str());
  }
  int baud = 0;
  const int com = ComNumber(uri, &baud);
  const bool hid = IsHidUri(uri);
  std::string text;
  if (com > 0) {
    text = "cannot open " + qm900::platform::ComDisplayName(com) + " at " + std::to_string(baud) +
           " baud: " + qm_strerror(code);
  } else if (hid && uri.size() == 4 && code == QM_E_NO_DEVICE) {
    text = "no USB HID reader found (VID 0471, PID 124A); is it plugged in, or is qm900-sim --hid running?";
  } else {
    text = "cannot open " + uri + ": " + qm_strerror(code);
  }
#ifndef _WIN32
  // Why the library refused: the same rules, asked again for their reason.
  namespace p = qm900::platform;
  if (com > 0 && (code == QM_E_UNTRUSTED || code == QM_E_NO_DEVICE)) {
    const p::ComPortInfo info = p::DescribeComPort(com);
    if (info.state == p::ComState::kUntrustedDir) return text + "\nqm900: " + info.dir.Explain();
    if (info.state == p::ComState::kUntrustedLink || info.state == p::ComState::kStaleEmulator) {
      return text + "\nqm900: " + info.Explain();
    }
  }
  if (hid) {
    // A refused ~/.qm900 or hid/ hides every virtual reader.
    const std::string why = DirRefusal(p::OpenVirtualHidDir);
    if (!why.empty()) return text + "\nqm900: virtual readers are not used: " + why;
  }
  if (code == QM_E_UNTRUSTED) {
    const std::string why = DirRefusal(p::OpenQm900Dir);
    if (!why.empty()) return text + "\nqm900: " + why;
  }
  if (code == QM_E_BUSY || code == QM_E_PERMISSION) {
    const std::string node = NodeOf(uri, com, hid);
    if (!node.empty() && code == QM_E_BUSY) {
      const std::vector<Holder> holders = HoldersOf(System{}, node);
      if (holders.empty()) {
        return text + "\nqm900: which program holds " + node +
               " is not for you to see (another user's or a service's); 'sudo fuser -v " + node +
               "' names it";
      }
      return text + "\nqm900: " + node + " is held by " + DescribeHolders(holders) +
             "; stop it, or let it finish, and try again";
    }
    if (!node.empty()) {
      const auto [why, fix] = AccessAdvice(System{}, CurrentUser(), node, hid);
      std::string lines = text + "\nqm900: " + why;
      if (!fix.empty()) {
        lines += "\nqm900: fix: ";
        for (const char c : fix) lines += c == '\n' ? std::string("\nqm900:      ") : std::string(1, c);
      }
      return lines;
    }
  }
#endif
  if (code == QM_E_TIMEOUT) {
    return text + "\nqm900: " +
           (hid ? "the reader did not answer the first query: 'qm900 doctor --probe' asks every port and "
                  "reader"
                : kProbeHint);
  }
  return text + "; see 'qm900 ports'";
}

bool Silent(int code) {
  return code == QM_E_TIMEOUT || code == QM_E_CHECKSUM || code == QM_E_MALFORMED || code == QM_E_GONE;
}

std::string Explain(int code) {
  if (code == QM_E_TIMEOUT && !g_heard.load(std::memory_order_relaxed)) {
    return std::string(qm_strerror(code)) + " (library error " + std::to_string(code) + "); " + kProbeHint;
  }
  char hex[8];
  if (QM_IS_STATUS(code) || QM_IS_MODULE(code)) {
    const bool status = QM_IS_STATUS(code);
    std::snprintf(hex, sizeof hex, "0x%02X", status ? QM_STATUS_OF(code) : QM_MODULE_OF(code));
    // What the byte means is the reader's to say; qm900-sim's are in the README.
    return std::string(status ? "the reader refused with status "
                              : "the reader's RF module refused with error code ") +
           hex + ", the reader's own code";
  }
  return std::string(qm_strerror(code)) + " (library error " + std::to_string(code) + ")";
}

int Fail(const std::string& what, int code, const std::string& on_refusal) {
  if (code == QM_E_ARG) {
    std::fprintf(stderr,
                 "qm900: %s: a value is beyond what this reader model takes; nothing was sent (see --help)\n",
                 what.c_str());
    return kExitUsage;
  }
  const bool refused = QM_IS_STATUS(code) || QM_IS_MODULE(code);
  std::fprintf(stderr, "qm900: %s failed: %s%s%s\n", what.c_str(), Explain(code).c_str(),
               refused && !on_refusal.empty() ? "; " : "", refused ? on_refusal.c_str() : "");
  return kExitFailed;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qm900: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string IsoTime(int64_t us) {
  // Floor division: a time before 1970 still rounds toward the past.
  int64_t seconds = us / 1000000;
  int64_t rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) return {};
#else
  if (gmtime_r(&t, &tm) == nullptr) return {};
#endif
  char text[96];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rest / 1000));
  return text;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) return false;
  *out = std::move(bytes);
  return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace cli
