// The connection record: one reader's link and everything the library keeps
// about it. Every family routine takes one; each handle holds one, the 42
// exports' module-wide default handles included.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Limits.h"
#include "transport/Pccomm.h"
#include "transport/PccommHid.h"
#include "qm900_reader.h"

namespace qm900 {

// The framing a record speaks; kModeClosed sends nothing.
enum Mode : int32_t { kModeClosed = 0, kModeSerial = 1, kModeHid = 2 };

// How a model builds, sends, receives and checks its frames (Untfunction.cpp);
// null for kModeClosed. A record takes its model's with the model, so no
// exchange asks which model it is on.
struct Framing;
const Framing* FramingOf(int32_t model);

// What went wrong in the last exchange, for callers that report more than
// the 42 exports' result codes can (the handles). Families keep their own
// results; this only records the cause beside them.
enum class Fault {
  kNone,            // the exchange went through (see status, module_error)
  kArgument,        // refused before sending: the request makes no sense or does not fit
  kNotOpen,         // no link
  kTimeout,         // nothing, or not all of a frame, within the time-out
  kGone,            // the device went away
  kChecksum,        // CRC or XOR check failed
  kMalformed,       // too short, no module frame, another command's answer
  kBelowThreshold,  // HID inventory: the level lies below the threshold
};

struct Outcome {
  Fault fault = Fault::kNone;
  int status = 0;         // the answer's status byte (0 success)
  int module_error = -1;  // an RF-module error answer's code, -1 none
  int32_t address = 0;    // the address the answer came from
  void Reset() { *this = Outcome(); }
};

// Byte ranges of a request's data that hold a password, so that the trace
// can mask them; and whether the answer's data is secret too (a read of
// reserved memory returns the passwords).
struct Secrets {
  static constexpr int kMaxRanges = 4;
  struct Range {
    int at = 0;
    int length = 0;
  };
  Range ranges[kMaxRanges];
  int count = 0;
  bool answer = false;
  void Add(int at, int length) {
    if (count < kMaxRanges) ranges[count++] = Range{at, length};
  }
  bool Any() const { return count > 0 || answer; }
};

struct TraceSink {
  qm_trace_fn fn = nullptr;
  void* user = nullptr;
  std::string uri;  // shown with every frame
};

struct Connection {
  explicit Connection(int32_t m = kModeClosed) { SetModel(m); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // kModeSerial, kModeHid, or closed; set at open, with its framing.
  int32_t model() const { return model_; }
  const Framing* framing() const { return framing_; }
  void SetModel(int32_t m) {
    model_ = m;
    framing_ = FramingOf(m);
  }

  std::unique_ptr<platform::SerialPort> port;  // serial link
  std::unique_ptr<HidLink> hid;                // HID link
  int32_t threshold = 0;                       // the HID reader's inventory threshold
  std::mutex lock;                             // serialises calls on a handle
  TraceSink trace;
  Outcome outcome;
  // The device the last open reached: a COM link's target, the serial path,
  // the HID path as qm_list shows it; "" before that.
  std::string device;
  // Set by a family routine just before its exchange; SendCommand takes the
  // request ranges, and the answer flag holds until the next request.
  Secrets secrets;
  bool answer_secret = false;

 private:
  int32_t model_ = kModeClosed;
  const Framing* framing_ = nullptr;
};

}  // namespace qm900
