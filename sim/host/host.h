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

// The reader goes away (the pty and its link, the HID socket) `after_ms`
// after the start and comes back as a fresh device `back_ms` later (never
// when back_ms < 0); with `repeat`, again `after_ms` after each return.
struct UnplugPlan {
  int after_ms = -1;  // -1: never unplugged
  int back_ms = -1;
  bool repeat = false;
};
// "unplug-after=MS[,back-after=MS[,repeat]]"; false with a message in *error.
bool ParseUnplug(const std::string& text, UnplugPlan* out, std::string* error);
bool IsUnplugOption(const std::string& text);  // starts with "unplug-after="

struct HostOptions {
  int delay_ms = 0;          // before each answer
  bool pace = false;         // send no faster than the wire at the reader's baud rate
  bool strict_baud = false;  // serial: hear only what is sent at the reader's baud rate
  Fault fault = Fault::kNone;
  int fault_every = 1;  // apply the fault to every n-th answer
  UnplugPlan unplug;
  bool trace = false;
};

// When an unplug plan takes the device away and brings it back: one per
// host, driven by the host's timer.
class UnplugTimer {
 public:
  UnplugTimer(const UnplugPlan& plan, uint64_t start_ms);
  // When the next step is due (ms, NowMs clock) for a device that is
  // present (its unplugging) or not (its return); UINT64_MAX for never.
  uint64_t NextDue(bool present) const { return present ? unplug_at_ : back_at_; }
  // True once when the device is to go away now.
  bool UnplugDue(uint64_t now);
  // True when the device is to come back now (until Returned is called).
  bool ReturnDue(uint64_t now) const;
  // The device is back (at `now`): schedules the next outage if repeating.
  void Returned(uint64_t now);
  // The device could not come back: try again later.
  void RetryAt(uint64_t at) { back_at_ = at; }

 private:
  UnplugPlan plan_;
  uint64_t unplug_at_ = UINT64_MAX;
  uint64_t back_at_ = UINT64_MAX;
};

uint64_t NowMs();

// Counts an answer and gives the fault it gets: options.fault on every
// fault_every-th answer, kNone on the others. A corrupted answer has its
// last byte flipped here (it then travels as any other); a dropped one is
// traced here, as it leaves no other trace. The other faults are the
// host's to carry out: they depend on how its device moves bytes.
Fault DueFault(const HostOptions& options, uint64_t& answers, Bytes& answer);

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

// Serial reader behind a TCP listener on `address` (numeric) and `port` (0:
// a free one), raw or, with `rfc2217`, as a Telnet COM-PORT server; one
// client at a time. Null with a message in *error when it cannot listen.
std::unique_ptr<Host> MakeTcpHost(SerialReader& reader, const std::string& address, int port, bool rfc2217,
                                  const HostOptions& options, std::string* error);

// HID reader on a virtual HID socket ~/.qm900/hid/0471_124a_<name>.sock.
std::unique_ptr<Host> MakeHidHost(World& world, const std::string& name, const HostOptions& options,
                                  std::string* error);

// Tags entering and leaving the field as the schedule file says, timed from
// now. Null with a message in *error when the file cannot be used.
std::unique_ptr<Host> MakeScheduleHost(World& world, const std::string& path, bool trace, std::string* error);

// Removes the links and sockets of every host that still has them (each
// removes only what is still its own). Hosts also do so when destroyed.
void RemoveAllEndpoints();
// Remembers how a host removes its endpoint; the id unregisters it.
int RegisterEndpoint(std::function<void()> remove);
void UnregisterEndpoint(int id);

void Trace(const std::string& line);

}  // namespace sim
