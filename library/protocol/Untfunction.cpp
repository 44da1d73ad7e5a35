// Frames, checksum, the exchange, and the module-wide default records.
#include "protocol/Untfunction.h"

#include <cstring>

#include "transport/Pccomm.h"
#include "transport/PccommHid.h"
#include "protocol/Trace.h"
#include "protocol/Untreader.h"

namespace qm900 {
namespace {

// Where a request's data starts in its frame, and the checksum's place.
constexpr int kSerialDataAt = 3;
constexpr int kHidDataAt = 5;

// The mask of a request frame of `total` bytes whose data starts at data_at.
FrameMask RequestMask(const Secrets& s, int data_at, int total, int checksum_bytes) {
  FrameMask mask;
  for (int i = 0; i < s.count; ++i) mask.Add(data_at + s.ranges[i].at, s.ranges[i].length);
  if (s.count > 0) mask.Add(total - checksum_bytes, checksum_bytes);
  return mask;
}

// An answer whose data is secret shows only its head (length, address,
// command, status).
FrameMask AnswerMask(const Connection& c, int received) {
  FrameMask mask;
  if (c.answer_secret) {
    const int data_at = c.model == kModeSerial ? 4 : 6;
    mask.Add(data_at, received - data_at);
  }
  return mask;
}

}  // namespace

ModuleState& State() {
  static ModuleState state;
  return state;
}

std::mutex& ModuleMutex() {
  static std::mutex mutex;
  return mutex;
}

Connection& ModuleRecord() {
  ModuleState& s = State();
  switch (s.mode) {
    case kModeSerial: return s.serial;
    case kModeHid: return s.usb;
    default: return s.none;
  }
}

uint16_t CalcCrc16(const uint8_t* bytes, uint8_t count) {
  uint16_t crc = 0xFFFF;
  for (unsigned i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408u)
                            : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

int32_t SendCommand(Connection& c, uint8_t command, int32_t address, int32_t count,
                    const uint8_t* data) {
  // Every exchange starts afresh: its outcome and its masks are its own.
  c.outcome.Reset();
  const Secrets secrets = c.secrets;
  c.secrets = Secrets();
  c.answer_secret = secrets.answer;
  if (c.model != kModeSerial && c.model != kModeHid) {
    c.outcome.fault = Fault::kNotOpen;
    return 0;
  }
  if (count < 0 || (count > 0 && data == nullptr)) {
    c.outcome.fault = Fault::kArgument;
    return -1;
  }
  uint8_t frame[kFrameBufSize];
  if (c.model == kModeSerial) {
    if (count > kMaxSerialRequestData) {
      c.outcome.fault = Fault::kArgument;
      return -1;
    }
    frame[0] = static_cast<uint8_t>(count + 4);
    frame[1] = static_cast<uint8_t>(address);
    frame[2] = command;
    if (count > 0) std::memcpy(frame + kSerialDataAt, data, static_cast<size_t>(count));
    const uint16_t crc = CalcCrc16(frame, static_cast<uint8_t>(count + 3));
    frame[3 + count] = static_cast<uint8_t>(crc & 0xFF);
    frame[4 + count] = static_cast<uint8_t>(crc >> 8);
    if (!c.port) {
      c.outcome.fault = Fault::kNotOpen;
      return -1;
    }
    if (TraceWanted(c)) {
      TraceFrame(c, QM_TRACE_SENT, frame, static_cast<size_t>(count + 5),
                 RequestMask(secrets, kSerialDataAt, count + 5, 2));
    }
    const int32_t written = ComWrite(c.port.get(), frame, count + 5);
    if (written < 0) c.outcome.fault = Fault::kGone;
    return written;
  }
  if (count > kFrameBufSize - 6) {
    c.outcome.fault = Fault::kArgument;
    return -1;
  }
  frame[0] = static_cast<uint8_t>((count + 4) >> 8);
  frame[1] = static_cast<uint8_t>(count + 4);
  frame[2] = static_cast<uint8_t>(address >> 8);
  frame[3] = static_cast<uint8_t>(address);
  frame[4] = command;
  if (count > 0) std::memcpy(frame + kHidDataAt, data, static_cast<size_t>(count));
  uint8_t x = 0;
  for (int i = 0; i < count + 5; ++i) x ^= frame[i];
  frame[count + 5] = x;
  if (!c.hid || !c.hid->io) {
    c.outcome.fault = Fault::kNotOpen;
    return -1;
  }
  if (TraceWanted(c)) {
    TraceFrame(c, QM_TRACE_SENT, frame, static_cast<size_t>(count + 6),
               RequestMask(secrets, kHidDataAt, count + 6, 1));
  }
  const int32_t r = HidWrite(c.hid.get(), frame, count + 6);
  if (r < 0 || c.hid->gone) c.outcome.fault = Fault::kGone;
  return r;
}

int32_t ReceiveFrame(Connection& c, int32_t /*address*/, uint8_t* buf, int32_t room, int32_t units) {
  int32_t got = 0;
  bool gone = false;
  switch (c.model) {
    case kModeSerial:
      got = ComReceiveFrame(c.port.get(), buf, room, units, &gone);
      if (!c.port) gone = true;
      break;
    case kModeHid:
      if (HidRead(c.hid.get(), buf, room, &got, units) < 0) got = 0;
      gone = !c.hid || !c.hid->io || c.hid->gone;
      break;
    default:
      c.outcome.fault = Fault::kNotOpen;
      return 0;
  }
  if (got > 0 && TraceWanted(c)) {
    TraceFrame(c, QM_TRACE_RECEIVED, buf, static_cast<size_t>(got), AnswerMask(c, got));
  }
  // Until a parse says otherwise, a receive that ends short is a time-out
  // (or the device going away).
  c.outcome.fault = gone ? Fault::kGone : got > 0 ? Fault::kNone : Fault::kTimeout;
  return got;
}

int32_t ParseFrameIn(int32_t mode, int32_t* address, uint8_t* command, uint8_t* status,
                     int32_t received, const uint8_t* frame, uint8_t* data, int32_t data_room) {
  if (mode == kModeSerial) {
    if (received < 1) return -1;
    const int length = frame[0];
    if (received < length + 1) return -1;
    // The count is 8 bits wide: a length byte of 255 checks no bytes and fails.
    if (CalcCrc16(frame, static_cast<uint8_t>(length + 1)) != 0) return -1;
    if (length < 5) return -2;
    const int m = length - 5;
    if (m > data_room) return -1;
    *address = frame[1];
    *command = frame[2];
    *status = frame[3];
    if (m > 0) std::memcpy(data, frame + 4, static_cast<size_t>(m));
    return m;
  }
  if (mode == kModeHid) {
    if (received > kMaxHidResponse) return -2;
    uint8_t x = 0;
    for (int32_t i = 0; i < received; ++i) x ^= frame[i];
    if (x != 0) return -2;
    if (received < 7) return received - 7;
    const int32_t m = received - 7;
    if (m > data_room) return -2;
    *address = frame[2] * 256 + frame[3];
    *command = frame[4];
    *status = frame[5];
    if (m > 0) std::memcpy(data, frame + 6, static_cast<size_t>(m));
    return m;
  }
  return -1;
}

int32_t ParseFrame(Connection& c, int32_t* address, uint8_t* command, uint8_t* status,
                   int32_t received, const uint8_t* frame, uint8_t* data, int32_t data_room) {
  const int32_t m =
      ParseFrameIn(c.model, address, command, status, received, frame, data, data_room);
  if (m >= 0) {
    c.outcome.fault = Fault::kNone;
    c.outcome.status = *status;
    c.outcome.address = *address;
    return m;
  }
  // Why it failed, told apart the way the parse itself tests.
  if (c.model == kModeSerial) {
    if (received < 1 || received < frame[0] + 1) {
      c.outcome.fault = c.outcome.fault == Fault::kGone ? Fault::kGone : Fault::kTimeout;
    } else if (CalcCrc16(frame, static_cast<uint8_t>(frame[0] + 1)) != 0) {
      c.outcome.fault = Fault::kChecksum;
    } else {
      c.outcome.fault = Fault::kMalformed;
    }
  } else {
    uint8_t x = 0;
    for (int32_t i = 0; i < received && i < kMaxHidResponse; ++i) x ^= frame[i];
    c.outcome.fault = received <= kMaxHidResponse && x != 0 ? Fault::kChecksum : Fault::kMalformed;
  }
  return m;
}

int32_t Exchange(Connection& c, uint8_t command, int32_t address, const uint8_t* data,
                 int32_t count, Reply& reply) {
  if (SendCommand(c, command, address, count, data) <= 0) return -1;
  uint8_t rx[kBufSize];
  const int32_t received = ReceiveFrame(c, address, rx, kBufSize, kCommandTimeoutUnits);
  if (received <= 0) return -1;
  const int32_t m = ParseFrame(c, &reply.address, &reply.command, &reply.status, received, rx,
                               reply.data, kBufSize);
  if (m < 0) return -1;
  // The echoed command is not compared with the request's: readers are not
  // consistent in what they echo, and an answer is taken as it comes. Stale
  // answers are dealt with by the purge before every request instead.
  reply.length = m;
  return 0;
}

void ReverseBytes(uint8_t* dst, const uint8_t* src, int n) {
  for (int i = 0; i < n; ++i) dst[n - 1 - i] = src[i];
}

void PutPassword(uint8_t* dst, int32_t password) {
  const uint32_t v = static_cast<uint32_t>(password);
  const uint8_t little[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                             static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  ReverseBytes(dst, little, 4);
}

int32_t ComInitial(int32_t port, int32_t baud) {
  ModuleState& s = State();
  if (s.serial.port) {
    s.serial.port.reset();
    s.mode = kModeClosed;
  }
  platform::SerialOpenError ignored = platform::SerialOpenError::kNone;
  auto opened = ComOpen(platform::SerialTarget::Com(port), baud, &ignored);
  if (!opened) return 0;
  s.serial.port = std::move(opened);
  s.serial.trace.uri = "com:" + std::to_string(port) + "?baud=" + std::to_string(baud);
  s.mode = kModeSerial;
  return 1;
}

int32_t ComFree() {
  ModuleState& s = State();
  s.serial.port.reset();
  s.mode = kModeClosed;
  return 1;
}

int32_t UsbHidInitial() {
  ModuleState& s = State();
  // An earlier HID connection is released first rather than leaked.
  s.usb.hid.reset();
  auto link = HidOpen(kHidVendorId, kHidProductId);
  if (!link) return -1;
  s.usb.trace.uri = "hid:" + HidPublicPath(link->path);
  s.usb.hid = std::move(link);
  s.usb.threshold = reader::HidQueryThreshold(s.usb);
  s.mode = kModeHid;
  return 1;
}

int32_t UsbHidFree() {
  ModuleState& s = State();
  s.usb.hid.reset();
  s.mode = kModeClosed;
  return 0;
}

}  // namespace qm900
