// Hosts put a reader model on a device the library can open: a pseudo-
// terminal for the serial reader, a virtual HID socket for the HID reader.
// main() polls every host's descriptors and runs their timers.
#pragma once
#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace sim {

// Faults injected into answers, for testing how the library copes.
enum class Fault { kNone, kDrop, kCorrupt, kSplit, kLate, kGarbage, kDouble, kHangup };
bool ParseFault(const std::string& name, Fault* out);
const char* FaultNames();  // for --help

struct HostOptions {
  int delay_ms = 0;    // before each answer
  bool pace = false;   // send no faster than the wire at the reader's baud rate
  Fault fault = Fault::kNone;
  int fault_every = 1;  // apply the fault to every n-th answer
  bool trace = false;
};

uint64_t NowMs();

class Host {
 public:
  virtual ~Host() = default;
  // Descriptors to poll for input (may change between calls).
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  // Called after poll with the same descriptors' results.
  virtual void OnPoll(const std::vector<pollfd>& fds) = 0;
  // Milliseconds until the next timed send, or -1 for none.
  virtual int NextTimeoutMs() = 0;
  virtual void OnTimer() = 0;
  // Where the host listens, for the start-up message.
  virtual std::string Describe() const = 0;
};

struct World;
class SerialReader;

// Serial reader on a pseudo-terminal linked as ~/.qm900/com<com>. Null with
// a message in *error when it cannot be set up.
std::unique_ptr<Host> MakePtyHost(SerialReader& reader, int com, const HostOptions& options,
                                  std::string* error);

// HID reader on a virtual HID socket ~/.qm900/hid/0471_124a_<name>.sock.
std::unique_ptr<Host> MakeHidHost(World& world, const std::string& name,
                                  const HostOptions& options, std::string* error);

// Removes the links and sockets of every host that still has them (each
// removes only what is still its own). Hosts also do so when destroyed.
void RemoveAllEndpoints();
// Remembers how a host removes its endpoint; the id unregisters it.
int RegisterEndpoint(std::function<void()> remove);
void UnregisterEndpoint(int id);

void Trace(const std::string& line);

}  // namespace sim
