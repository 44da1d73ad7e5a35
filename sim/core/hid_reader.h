// The USB HID-model reader (QM-900-H): joins report chunks into request
// messages and answers HID frames from its own state. The RF module behind
// its tunnel command 0xF7 is installed by InstallModuleCommands.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serial_reader.h"  // Answer and the refusal status bytes
#include "wire.h"
#include "world.h"

namespace sim {

// Joins 65-byte reports (ID, chunk length, 63 bytes) into messages: a
// message ends with the first report whose chunk length is below 63.
class HidMessageAssembler {
 public:
  // One report; true with the message in *out when it completed one. A
  // report that breaks the format (too short, chunk length above 63) throws
  // the message under way away, as a real reader would ignore it.
  bool Feed(const uint8_t* report, size_t n, Bytes* out);
  size_t rejected = 0;

 private:
  Bytes pending_;
};

class HidReader;
using HidHandler = std::function<Answer(HidReader&, const Request&)>;
// A command whose answer may take several frames (the RF-module tunnel): one
// answer frame per element, in order.
using HidMultiHandler = std::function<std::vector<Answer>(HidReader&, const Request&)>;

struct RfModuleState;  // the RF module's own state, defined with its commands

class HidReader {
 public:
  explicit HidReader(World& world);

  // One request message; the answer message, or nothing when the frame is
  // broken or the handler stays silent. The request's length field is not
  // checked: the library's open query carries 7 there where every other
  // request carries n + 4, and the reader answers it like any other.
  std::vector<Bytes> HandleMessage(const Bytes& message);
  // One parsed request; the answer message (nothing when silent).
  std::vector<Bytes> Handle(const Request& r);

  void Register(uint8_t command, HidHandler handler) { handlers_[command] = std::move(handler); }
  void RegisterMulti(uint8_t command, HidMultiHandler handler) {
    multi_handlers_[command] = std::move(handler);
  }

  // Whether a tag read at `level` is reported under the reader's inventory
  // threshold: a level below the threshold is refused.
  bool LevelPasses(uint8_t level) const { return level >= threshold; }

  World& world;
  uint16_t reader_id = 0;
  Bytes serial_number = {0x51, 0x4D, 0x39, 0x30, 0x30, 0x48, 0x00, 0x01};  // "QM900H" 0001
  uint8_t version_major = 2;
  uint8_t version_minor = 1;
  uint8_t reader_no = 1;
  uint16_t power = 1800;
  uint16_t threshold = 0;
  // Every buzzer and LED call, as "buzzer 1 1 1" / "led 2 1 0 1 1".
  std::vector<std::string> signals;
  std::function<void(const std::string&)> trace;  // one line per event
  std::shared_ptr<RfModuleState> module;          // set by InstallModuleCommands

  // The power range the reader accepts (its unit belongs to the RF module).
  static constexpr uint16_t kMinPower = 1200;
  static constexpr uint16_t kMaxPower = 2000;

 private:
  std::map<uint8_t, HidHandler> handlers_;
  std::map<uint8_t, HidMultiHandler> multi_handlers_;
};

// The RF-module tunnel (command 0xF7) and its module commands.
void InstallModuleCommands(HidReader& reader);

}  // namespace sim
