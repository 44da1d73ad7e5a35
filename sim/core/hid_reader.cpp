// The USB HID-model reader's own commands and request routing.
#include "hid_reader.h"

namespace sim {
namespace {

constexpr size_t kChunk = 63;
// Longer than any request the library can build (4099 bytes); a run of full
// chunks past it is noise, not a request.
constexpr size_t kMaxMessage = 4200;

constexpr uint8_t kSetId = 0x02;
constexpr uint8_t kGetId = 0x03;
constexpr uint8_t kVersion = 0x04;
constexpr uint8_t kSerial = 0x05;
constexpr uint8_t kBuzzer = 0x06;
constexpr uint8_t kLed = 0x07;
constexpr uint8_t kReaderInfo = 0x21;
constexpr uint8_t kSettings = 0xF8;
constexpr uint8_t kSubPower = 0x01;
constexpr uint8_t kSubThreshold = 0x02;

// Each value is printed in decimal with a space before it, so the result joins straight onto a
// name: "buzzer" and {1, 1, 1} give "buzzer 1 1 1".
std::string Values(const Bytes& data) {
  std::string s;
  for (uint8_t b : data) s += " " + std::to_string(b);
  return s;
}

}  // namespace

bool HidMessageAssembler::Feed(const uint8_t* report, size_t n, Bytes* out) {
  // The size test must come first: it keeps report[1] from being read when absent and n - 2 from
  // wrapping below zero.
  if (n < 2 || report[1] > kChunk || report[1] > n - 2) {
    ++rejected;
    pending_.clear();
    return false;
  }
  const size_t chunk = report[1];
  pending_.insert(pending_.end(), report + 2, report + 2 + chunk);
  // A full chunk always means more follows, so a message of 126 bytes takes chunks of 63, 63 and
  // 0. The limit is tested only here: 66 full chunks (4158 bytes) are kept, the 67th (4221) drops
  // the message.
  if (chunk == kChunk) {
    if (pending_.size() > kMaxMessage) {
      ++rejected;
      pending_.clear();
    }
    return false;
  }
  *out = std::move(pending_);
  // A moved-from vector has unspecified contents; clearing it makes the next message start empty.
  pending_.clear();
  return true;
}

HidReader::HidReader(World& w) : world(w) {
  Register(kSetId, [](HidReader& h, const Request& r) {
    if (r.data.size() < 2) return Answer{kStatusBadParameter, {}};
    // High byte first: 0x12, 0x34 gives 0x1234. Handle reads reader_id after the handler has run,
    // so the answer to this request already carries the new ID.
    h.reader_id = static_cast<uint16_t>(r.data[0] << 8 | r.data[1]);
    if (h.trace) h.trace("reader ID set to " + std::to_string(h.reader_id));
    return Answer{0, {}};
  });
  Register(kGetId, [](HidReader& h, const Request&) {
    return Answer{0, {static_cast<uint8_t>(h.reader_id >> 8), static_cast<uint8_t>(h.reader_id)}};
  });
  Register(kVersion, [](HidReader& h, const Request&) {
    return Answer{0, {h.version_major, h.version_minor}};
  });
  Register(kSerial, [](HidReader& h, const Request&) { return Answer{0, h.serial_number}; });
  // Reader information: version, reader number, reader type ('H').
  Register(kReaderInfo, [](HidReader& h, const Request&) {
    return Answer{0, {h.version_major, h.version_minor, h.reader_no, 0x48}};
  });
  // Builds a handler that accepts exactly count data bytes and logs them. It keeps the what
  // pointer, not a copy of the text, so pass a string literal.
  auto signal = [](const char* what, size_t count) {
    return [what, count](HidReader& h, const Request& r) {
      if (r.data.size() != count) return Answer{kStatusBadParameter, {}};
      h.signals.push_back(what + Values(r.data));
      if (h.trace) h.trace(h.signals.back());
      return Answer{0, {}};
    };
  };
  Register(kBuzzer, signal("buzzer", 3));
  Register(kLed, signal("led", 5));
  Register(kSettings, [](HidReader& h, const Request& r) {
    const Bytes& d = r.data;
    if (d.size() == 3 && d[0] == kSubPower) {
      const uint16_t p = static_cast<uint16_t>(d[1] << 8 | d[2]);
      // Both limits are accepted; a refused value leaves the old power in force.
      if (p < kMinPower || p > kMaxPower) return Answer{kStatusBadParameter, {}};
      h.power = p;
      if (h.trace) h.trace("power set to " + std::to_string(p));
      return Answer{0, {}};
    }
    if (d.size() == 3 && d[0] == kSubThreshold) {
      // Any 16-bit value is taken. LevelPasses compares it with a one-byte level, so a threshold
      // above 255 refuses every tag.
      h.threshold = static_cast<uint16_t>(d[1] << 8 | d[2]);
      if (h.trace) h.trace("inventory threshold set to " + std::to_string(h.threshold));
      return Answer{0, {}};
    }
    // The sub-command alone reads the threshold back: 300 is answered as 02 01 2C. Power has no
    // such query and falls through to the refusal.
    if (d.size() == 1 && d[0] == kSubThreshold) {
      return Answer{
          0, {kSubThreshold, static_cast<uint8_t>(h.threshold >> 8), static_cast<uint8_t>(h.threshold)}};
    }
    return Answer{kStatusBadParameter, {}};
  });
  InstallModuleCommands(*this);
}

std::vector<Bytes> HidReader::HandleMessage(const Bytes& message) {
  Request r;
  if (!ParseHidRequest(message, r)) {
    if (trace) trace("ignored: not a HID frame (" + Hex(message) + ")");
    return {};
  }
  return Handle(r);
}

std::vector<Bytes> HidReader::Handle(const Request& r) {
  // One reader per USB device: it answers whatever address the request
  // names, and signs the answer with its own reader ID.
  auto multi = multi_handlers_.find(r.command);
  // A multi-frame handler wins over a single-answer one registered for the same command.
  if (multi != multi_handlers_.end()) {
    std::vector<Bytes> out;
    for (const Answer& a : multi->second(*this, r)) {
      if (!a.silent) out.push_back(HidAnswer(reader_id, r.command, a.status, a.data));
    }
    return out;
  }
  auto it = handlers_.find(r.command);
  Answer a = it != handlers_.end() ? it->second(*this, r) : Answer{kStatusUnknownCommand, {}};
  if (a.silent) return {};
  return {HidAnswer(reader_id, r.command, a.status, a.data)};
}

}  // namespace sim
