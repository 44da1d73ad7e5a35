// The serial-model reader's parameter commands and request routing.
#include "serial_reader.h"

namespace sim {
namespace {
constexpr int kBaudRates[7] = {9600, 19200, 38400, 0, 0, 57600, 115200};
constexpr uint8_t kBroadcast = 0xFF;
}  // namespace

SerialReader::SerialReader(World& w) : world(w) {
  // 0x21 reader information: version, reader type, protocols, frequency
  // band edges, power, scan time.
  Register(0x21, [](SerialReader& s, const Request&) {
    return Answer{0, {s.version_major, s.version_minor, 0x09, 0x03, 0x4E, 0x00, s.power, 0x0A}};
  });
  Register(0x24, [](SerialReader& s, const Request& r) {
    if (r.data.size() != 1) return Answer{kStatusBadParameter, {}};
    s.address = r.data[0];
    return Answer{0, {}};
  });
  Register(0x28, [](SerialReader& s, const Request& r) {
    if (r.data.size() != 1 || r.data[0] > 6 || kBaudRates[r.data[0]] == 0) {
      return Answer{kStatusBadParameter, {}};
    }
    s.baud_index = r.data[0];
    return Answer{0, {}};
  });
  Register(0x2F, [](SerialReader& s, const Request& r) {
    if (r.data.size() != 1 || r.data[0] > 30) return Answer{kStatusBadParameter, {}};
    s.power = r.data[0];
    return Answer{0, {}};
  });
  Register(0x35, [](SerialReader& s, const Request& r) {
    if (r.data.size() != 6) return Answer{kStatusBadParameter, {}};
    s.work_mode[0] = r.data[0];
    s.work_mode[1] = r.data[1];
    return Answer{0, {}};
  });
  Register(0x36, [](SerialReader& s, const Request&) {
    return Answer{0, Bytes(s.work_mode.begin(), s.work_mode.end())};
  });
  InstallGen2SerialCommands(*this);
  Install6BSerialCommands(*this);
}

int SerialReader::BaudRate() const { return baud_index < 7 ? kBaudRates[baud_index] : 0; }

int SerialReader::BaudIndexOf(int rate) {
  for (int i = 0; i < 7; ++i) {
    if (rate != 0 && kBaudRates[i] == rate) return i;
  }
  return -1;
}

std::vector<Bytes> SerialReader::Feed(const uint8_t* p, size_t n) {
  std::vector<Bytes> out;
  for (const Request& r : assembler_.Feed(p, n)) {
    for (Bytes& b : Handle(r)) out.push_back(std::move(b));
  }
  return out;
}

std::vector<Bytes> SerialReader::Handle(const Request& r) {
  if (r.address != address && r.address != kBroadcast) {
    if (trace) trace("ignored: addressed to " + std::to_string(r.address));
    return {};
  }
  // The answer carries the reader's own address, whatever the request said.
  const uint8_t answered_by = address;
  auto it = handlers_.find(r.command);
  Answer a = it != handlers_.end() ? it->second(*this, r) : Answer{kStatusUnknownCommand, {}};
  if (a.silent) return {};
  return {SerialAnswer(answered_by, r.command, a.status, a.data)};
}

}  // namespace sim
