// qm900 info | set-id | set-power | set-baud | work-mode | threshold | buzzer |
// led | version: the reader itself.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "baud.h"
#include "cli.h"
#include "qm900.h"
#include "qm900_reader.h"

namespace cli {
namespace {

const char kGroup[] = "Reader";

int Info(const GlobalOptions& g) {
  Reader r(g);
  if (!r) return r.failure();
  qm_reader* h = r.get();
  const int32_t a = r.address();
  int major = 0, minor = 0;
  int code = qm_get_version(h, a, &major, &minor);
  if (code != QM_OK) return Fail("reading the version", code);
  int status = kExitOk;
  std::printf("model:      %s\n", r.hid() ? "USB HID (QM-900-H)" : "serial");
  std::printf("version:    %d.%d\n", major, minor);
  // One number asked of the reader: printed, or its failure counted.
  const auto show = [&](int(QM_CALL * get)(qm_reader*, int32_t, int*), const char* label, const char* what) {
    int value = 0;
    const int c = get(h, a, &value);
    if (c == QM_OK) {
      std::printf("%s%d\n", label, value);
    } else {
      status = Fail(what, c);
    }
  };
  show(qm_get_reader_id, "reader ID:  ", "reading the reader ID");
  show(qm_get_power, "power:      ", "reading the power");
  if (r.hid()) {
    std::vector<uint8_t> serial(QM_DATA_MAX);
    size_t n = 0;
    if ((code = qm_get_serial_number(h, a, serial.data(), serial.size(), &n)) == QM_OK) {
      std::printf("serial:     %s\n", ToHex(serial.data(), n).c_str());
    } else {
      status = Fail("reading the serial number", code);
    }
    uint8_t number = 0;
    if ((code = qm_get_reader_no(h, a, &number)) == QM_OK) {
      std::printf("reader no:  %u\n", number);
    } else {
      status = Fail("reading the reader number", code);
    }
    show(qm_get_threshold, "threshold:  ", "reading the threshold");
  } else {
    uint8_t mode[6] = {};
    if ((code = qm_get_work_mode(h, a, mode)) == QM_OK) {
      std::printf("work mode:  %s\n", ToHex(mode, sizeof mode).c_str());
    } else {
      status = Fail("reading the work mode", code);
    }
  }
  return status;
}

using SetFn = int(QM_CALL*)(qm_reader*, int32_t, int);

// set-id / set-power / threshold VALUE: one number, one call. The value's
// width depends on the model, which parsing cannot know yet.
int SetValue(const GlobalOptions& g, const char* what, long long value, long long serial_max, SetFn call,
             const std::string& range) {
  const bool hid = IsHid(g);
  const long long max = hid ? 65535 : serial_max;
  if (value > max) {
    return UsageError(std::string(what) + ": " + std::to_string(value) + " is past " + std::to_string(max) +
                      " on the " + (hid ? "HID" : "serial") + " reader");
  }
  Reader r(g);
  if (!r) return r.failure();
  const int code = call(r.get(), r.address(), static_cast<int>(value));
  if (code != QM_OK) return Fail(std::string("setting the ") + what, code, range);
  std::printf("%s set to %lld\n", what, value);
  return kExitOk;
}

// `range`, when given, is what the readers take; said again when one refuses.
void AddSetValue(Commands& c, const char* name, const std::string& about, const char* what,
                 long long serial_max, SetFn call, const std::string& range = {}) {
  auto value = std::make_shared<long long>(0);
  const GlobalOptions& g = c.global();
  CLI::App* cmd = c.Add(nullptr, name, about, [&g, what, value, serial_max, call, range] {
    return SetValue(g, what, *value, serial_max, call, range);
  });
  cmd->group(kGroup);
  cmd->add_option("VALUE", *value,
                  range.empty()
                      ? "0.." + std::to_string(serial_max) + " on a serial reader, 0..65535 with --hid"
                      : range + " (the library sends up to " + std::to_string(serial_max) +
                            ", 65535 on the HID reader, and the reader decides)")
      ->required()
      ->transform(Number(0, 65535));
}

const std::string& PowerRange() {
  static const std::string text = "power is " + std::to_string(QM_POWER_SERIAL_MIN) + ".." +
                                  std::to_string(QM_POWER_SERIAL_MAX) + " on a serial reader, " +
                                  std::to_string(QM_POWER_HID_MIN) + ".." + std::to_string(QM_POWER_HID_MAX) +
                                  " on the HID reader (dBm on a serial reader, hundredths of a dBm on the "
                                  "HID reader: 2000 is 20 dBm)";
  return text;
}

int SetBaud(const GlobalOptions& g, long long rate) {
  Reader r(g);
  if (!r) return r.failure();
  const int code = qm_change_baud(r.get(), r.address(), static_cast<int>(rate));
  if (code != QM_OK) return Fail("changing the baud rate", code);
  if (g.device.empty()) {
    std::printf("reader asked to switch to %lld baud; use --baud %lld from now on\n", rate, rate);
  } else {
    std::printf("reader asked to switch to %lld baud; use --device %s from now on\n", rate, r.uri().c_str());
  }
  return kExitOk;
}

int WorkMode(const GlobalOptions& g, const std::string& hex) {
  std::vector<uint8_t> rec;
  if (!hex.empty() && (!ParseHex(hex, &rec) || rec.size() != 2)) {
    return UsageError("work-mode: '" + hex + "' is not two hex bytes");
  }
  Reader r(g);
  if (!r) return r.failure();
  uint8_t mode[6] = {};
  if (rec.empty()) {
    const int code = qm_get_work_mode(r.get(), r.address(), mode);
    if (code != QM_OK) return Fail("reading the work mode", code);
    std::printf("%s\n", ToHex(mode, sizeof mode).c_str());
    return kExitOk;
  }
  // The reader takes the first two bytes of the record.
  mode[0] = rec[0];
  mode[1] = rec[1];
  const int code = qm_set_work_mode(r.get(), r.address(), mode);
  if (code != QM_OK) return Fail("setting the work mode", code);
  return kExitOk;
}

int ShowThreshold(const GlobalOptions& g) {
  Reader r(g);
  if (!r) return r.failure();
  int threshold = 0;
  const int code = qm_get_threshold(r.get(), r.address(), &threshold);
  if (code != QM_OK) return Fail("reading the threshold", code);
  std::printf("%d\n", threshold);
  return kExitOk;
}

// buzzer / led: a fixed number of byte values.
template <size_t N>
void AddSignal(Commands& c, const char* name, const char* about) {
  auto values = std::make_shared<std::array<int, N>>();
  const GlobalOptions& g = c.global();
  CLI::App* cmd = c.Add(nullptr, name, about, [&g, name, values] {
    const std::array<int, N>& v = *values;
    Reader r(g);
    if (!r) return r.failure();
    int code;
    if constexpr (N == 3) {
      code = qm_buzzer(r.get(), r.address(), v[0], v[1], v[2]);
    } else {
      code = qm_led(r.get(), r.address(), v[0], v[1], v[2], v[3], v[4]);
    }
    if (code != QM_OK) return Fail(name, code);
    return kExitOk;
  });
  cmd->group(kGroup);
  cmd->footer("The values' meaning is the reader's.");
  for (size_t i = 0; i < N; ++i) {
    cmd->add_option("V" + std::to_string(i + 1), (*values)[i], "0..255")
        ->required()
        ->transform(Number(0, 255));
  }
}

}  // namespace

void AddReaderCommands(Commands& c) {
  const GlobalOptions& g = c.global();

  c.Add(nullptr, "info", "version, reader ID, power, work mode / threshold", [&g] {
     return Info(g);
   })->group(kGroup);
  AddSetValue(c, "set-id", "set the reader ID", "reader ID", 254, qm_set_reader_id);
  AddSetValue(c, "set-power", "set the RF power (" + PowerRange() + ")", "power", 255, qm_set_power,
              PowerRange());

  auto rate = std::make_shared<long long>(0);
  CLI::App* baud = c.Add(nullptr, "set-baud", "ask a serial reader to change its baud rate",
                         [&g, rate] { return SetBaud(g, *rate); });
  baud->group(kGroup);
  baud->footer("The reader switches; reconnect at the new rate afterwards.");
  baud->add_option("RATE", *rate, qm900::baud::List())
      ->required()
      ->transform(Number(1, INT32_MAX))
      ->check(CLI::IsMember(qm900::baud::Texts()));

  auto record = std::make_shared<std::string>();
  CLI::App* mode = c.Add(nullptr, "work-mode", "show, or set from two bytes, the work mode (serial)",
                         [&g, record] { return WorkMode(g, *record); });
  mode->group(kGroup);
  mode->add_option("HEX", *record, "two bytes of hex to set; without it the 6-byte record is shown");

  auto threshold = std::make_shared<long long>(-1);
  CLI::App* t = c.Add(nullptr, "threshold", "show or set the inventory threshold (HID)", [&g, threshold] {
    if (*threshold < 0) return ShowThreshold(g);
    return SetValue(g, "threshold", *threshold, 65535, qm_set_threshold, {});
  });
  t->group(kGroup);
  t->add_option("VALUE", *threshold,
                "the new threshold: the least signal level a tag needs to be reported, on the\n"
                "scale of the level 'inventory' shows (the reader's level byte, 0..255; 0 takes\n"
                "every tag); 0..65535 is sent")
      ->transform(Number(0, 65535));

  AddSignal<3>(c, "buzzer", "drive the buzzer (HID)");
  AddSignal<5>(c, "led", "drive the LEDs (HID)");

  CLI::App* version = c.Add(nullptr, "version", "the library's interface version", [] {
    std::printf("%d\n", QM_GetDLLVersion());
    return kExitOk;
  });
  version->group("Other");
  Commands::NoReader(version);
}

}  // namespace cli
