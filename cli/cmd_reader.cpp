// qm900 info | set-id | set-power | set-baud | work-mode | threshold | buzzer |
// led | version: the reader itself.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "qm900.h"

namespace cli {
namespace {

const char kGroup[] = "Reader";

int Info(const GlobalOptions& g) {
  if (!OpenReader(g)) return kExitFailed;
  const int a = Address(g);
  int status = kExitOk;
  const int32_t version = QM_GetReaderVersion(a);
  if (version <= 0) {
    status = Fail("reading the version", version);
  } else {
    std::printf("model:      %s\n", g.hid ? "USB HID (QM-900-H)" : "serial");
    std::printf("version:    %d.%d\n", version >> 8, version & 0xFF);
    const int32_t id = QM_GetReaderID(a);
    if (id >= 0) std::printf("reader ID:  %d\n", id); else status = Fail("reading the reader ID", id);
    const int32_t power = QM_GetPower(a);
    if (power >= 0) std::printf("power:      %d\n", power); else status = Fail("reading the power", power);
    if (g.hid) {
      unsigned char serial[1024] = {};  // a refusal reports a length but writes nothing
      const int32_t n = QM_GetReaderSerial(a, serial);
      if (n >= 0) {
        std::printf("serial:     %s\n", ToHex(serial, static_cast<size_t>(std::min(n, 1024))).c_str());
      } else {
        status = Fail("reading the serial number", n);
      }
      unsigned char number = 0;
      const int32_t r = QM_GetReaderNo(a, &number);
      if (r >= 0) std::printf("reader no:  %u\n", number); else status = Fail("reading the reader number", r);
      const int32_t t = QM_GetInventoryThreshold(a);
      if (t >= 0) std::printf("threshold:  %d\n", t); else status = Fail("reading the threshold", t);
    } else {
      unsigned char mode[6] = {};
      const int32_t r = QM_GetWorkMode(a, mode);
      if (r == 1) std::printf("work mode:  %s\n", ToHex(mode, 6).c_str()); else status = Fail("reading the work mode", r);
    }
  }
  CloseReader(g);
  return status;
}

// set-id / set-power / threshold VALUE: one number, one call. The value's
// width depends on the model (--hid), which parsing cannot know yet.
int SetValue(const GlobalOptions& g, const char* what, long long value, long long serial_max,
             int32_t(QM_CALL* call)(int32_t, int32_t)) {
  const long long max = g.hid ? 65535 : serial_max;
  if (value > max) {
    return UsageError(std::string(what) + ": " + std::to_string(value) + " is past " +
                      std::to_string(max) + " on the " + (g.hid ? "HID" : "serial") + " reader");
  }
  if (!OpenReader(g)) return kExitFailed;
  const int32_t r = call(Address(g), static_cast<int32_t>(value));
  CloseReader(g);
  if (r != 1) return Fail(std::string("setting the ") + what, r);
  std::printf("%s set to %lld\n", what, value);
  return kExitOk;
}

void AddSetValue(Commands& c, const char* name, const char* about, const char* what,
                 long long serial_max, int32_t(QM_CALL* call)(int32_t, int32_t)) {
  auto value = std::make_shared<long long>(0);
  const GlobalOptions& g = c.global();
  CLI::App* cmd = c.Add(nullptr, name, about, [&g, what, value, serial_max, call] {
    return SetValue(g, what, *value, serial_max, call);
  });
  cmd->group(kGroup);
  cmd->add_option("VALUE", *value,
                  "0.." + std::to_string(serial_max) + " on a serial reader, 0..65535 with --hid")
      ->required()
      ->transform(Number(0, 65535));
}

int SetBaud(const GlobalOptions& g, long long rate) {
  if (!OpenReader(g)) return kExitFailed;
  const int32_t r = QM_ChangeBaud(Address(g), static_cast<int32_t>(rate));
  CloseReader(g);
  if (r != 1) return Fail("changing the baud rate", r);
  std::printf("reader asked to switch to %lld baud; use --baud %lld from now on\n", rate, rate);
  return kExitOk;
}

int WorkMode(const GlobalOptions& g, const std::string& hex) {
  std::vector<uint8_t> rec;
  if (!hex.empty() && (!ParseHex(hex, &rec) || rec.size() != 2)) {
    return UsageError("work-mode: '" + hex + "' is not two hex bytes");
  }
  if (!OpenReader(g)) return kExitFailed;
  int32_t r;
  unsigned char mode[6] = {};
  if (rec.empty()) {
    r = QM_GetWorkMode(Address(g), mode);
  } else {
    r = QM_SetWorkMode(Address(g), rec.data());
  }
  CloseReader(g);
  if (r != 1) return Fail(rec.empty() ? "reading the work mode" : "setting the work mode", r);
  if (rec.empty()) std::printf("%s\n", ToHex(mode, 6).c_str());
  return kExitOk;
}

int ShowThreshold(const GlobalOptions& g) {
  if (!OpenReader(g)) return kExitFailed;
  const int32_t r = QM_GetInventoryThreshold(Address(g));
  CloseReader(g);
  if (r < 0) return Fail("reading the threshold", r);
  std::printf("%d\n", r);
  return kExitOk;
}

// buzzer / led: a fixed number of byte values.
template <size_t N>
void AddSignal(Commands& c, const char* name, const char* about) {
  auto values = std::make_shared<std::array<int, N>>();
  const GlobalOptions& g = c.global();
  CLI::App* cmd = c.Add(nullptr, name, about, [&g, name, values] {
    const std::array<int, N>& v = *values;
    if (!OpenReader(g)) return kExitFailed;
    const int a = Address(g);
    int32_t r;
    if constexpr (N == 3) {
      r = QM_Buzzer(a, v[0], v[1], v[2]);
    } else {
      r = QM_Led(a, v[0], v[1], v[2], v[3], v[4]);
    }
    CloseReader(g);
    if (r != 1) return Fail(name, r);
    return kExitOk;
  });
  cmd->group(kGroup);
  cmd->footer("The values' meaning is the reader's.");
  for (size_t i = 0; i < N; ++i) {
    cmd->add_option("V" + std::to_string(i + 1), (*values)[i], "0..255")->required()->transform(Number(0, 255));
  }
}

}  // namespace

void AddReaderCommands(Commands& c) {
  const GlobalOptions& g = c.global();

  c.Add(nullptr, "info", "version, reader ID, power, work mode / threshold", [&g] { return Info(g); })
      ->group(kGroup);
  AddSetValue(c, "set-id", "set the reader ID", "reader ID", 254, QM_SetReaderID);
  AddSetValue(c, "set-power", "set the RF power (serial 0..30, HID 1200..2000 usually)", "power", 255,
              QM_SetPower);

  auto rate = std::make_shared<long long>(0);
  CLI::App* baud = c.Add(nullptr, "set-baud", "ask a serial reader to change its baud rate",
                         [&g, rate] { return SetBaud(g, *rate); });
  baud->group(kGroup);
  baud->footer("The reader switches; reconnect with --baud RATE afterwards.");
  baud->add_option("RATE", *rate, "9600, 19200, 38400, 57600 or 115200")
      ->required()
      ->transform(Number(1, INT32_MAX))
      ->check(CLI::IsMember({"9600", "19200", "38400", "57600", "115200"}));

  auto record = std::make_shared<std::string>();
  CLI::App* mode = c.Add(nullptr, "work-mode", "show, or set from two bytes, the work mode (serial)",
                         [&g, record] { return WorkMode(g, *record); });
  mode->group(kGroup);
  mode->add_option("HEX", *record, "two bytes of hex to set; without it the 6-byte record is shown");

  auto threshold = std::make_shared<long long>(-1);
  CLI::App* t = c.Add(nullptr, "threshold", "show or set the inventory threshold (HID)",
                      [&g, threshold] {
                        if (*threshold < 0) return ShowThreshold(g);
                        return SetValue(g, "threshold", *threshold, 65535, QM_SetInventoryThreshold);
                      });
  t->group(kGroup);
  t->add_option("VALUE", *threshold, "the new threshold, 0..65535")->transform(Number(0, 65535));

  AddSignal<3>(c, "buzzer", "drive the buzzer (HID)");
  AddSignal<5>(c, "led", "drive the LEDs (HID)");

  c.Add(nullptr, "version", "the library's interface version", [] {
     std::printf("%d\n", QM_GetDLLVersion());
     return kExitOk;
   })->group("Other");
}

}  // namespace cli
