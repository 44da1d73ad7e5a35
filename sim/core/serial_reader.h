// The serial-model reader: answers request frames from its own state.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wire.h"
#include "world.h"

namespace sim {

// What a command handler decides. A silent answer sends nothing.
struct Answer {
  uint8_t status = 0;
  Bytes data;
  bool silent = false;
};

// Status bytes this reader uses for its own refusals.
constexpr uint8_t kStatusBadParameter = 0xFD;  // a value out of the reader's range
constexpr uint8_t kStatusUnknownCommand = 0xFE;

class SerialReader;
using SerialHandler = std::function<Answer(SerialReader&, const Request&)>;

class SerialReader {
 public:
  explicit SerialReader(World& world);

  // Bytes from the host; returns the answer frames to send, in order.
  std::vector<Bytes> Feed(const uint8_t* p, size_t n);
  // Answers one request (nothing when it is not addressed to this reader).
  std::vector<Bytes> Handle(const Request& r);
  // Forgets a request heard in part (a new client, a purge of the line).
  void ClearInput() { assembler_.Clear(); }

  void Register(uint8_t command, SerialHandler handler) { handlers_[command] = std::move(handler); }

  World& world;
  uint8_t address = 0;
  uint8_t version_major = 1;
  uint8_t version_minor = 5;
  uint8_t power = 20;
  uint8_t baud_index = 1;  // 19200
  std::array<uint8_t, 6> work_mode{};
  std::function<void(const std::string&)> trace;  // one line per event

  // The rate in bits per second that baud_index stands for (0 when none).
  int BaudRate() const;
  // The index of `rate` in the reader's table, or -1 when it has none.
  static int BaudIndexOf(int rate);

 private:
  SerialAssembler assembler_;
  std::map<uint8_t, SerialHandler> handlers_;
};

// Command families register their handlers with these.
void InstallGen2SerialCommands(SerialReader& reader);
void Install6BSerialCommands(SerialReader& reader);

}  // namespace sim
