// Frames, checksum and the exchange. Which framing a record speaks is decided
// once, when its model is set (Connection::SetModel); the exchange below goes
// through the record's Framing and never asks for the model itself.
#include "protocol/Untfunction.h"

#include <cstring>

#include "protocol/Trace.h"
#include "transport/Pccomm.h"
#include "transport/PccommHid.h"

namespace qm900 {

// One model's frames and the link that carries them.
struct Framing {
  int request_data_at;  // where a request's data starts
  int answer_data_at;   // where an answer's data starts
  int checksum_bytes;   // at a frame's end
  int32_t max_request_data;
  // Builds a request of `count` data bytes (at most max_request_data) into
  // `frame` (kFrameBufSize bytes); its length.
  int32_t (*build)(uint8_t* frame, uint8_t command, int32_t address, int32_t count, const uint8_t* data);
  // Whether the record has the link this framing writes to.
  bool (*linked)(const Connection& c);
  // Writes a whole frame; the transport's result. Records kGone when the
  // device went away.
  int32_t (*write)(Connection& c, const uint8_t* frame, int32_t length);
  // Receives one answer; `gone` becomes true when the device went away.
  int32_t (*receive)(Connection& c, uint8_t* buf, int32_t room, int32_t units, bool* gone);
  // ParseFrameIn's test and split for this framing.
  int32_t (*parse)(int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                   const uint8_t* frame, uint8_t* data, int32_t data_room);
  // Why a received frame failed the parse, told apart the way the parse
  // tests; `so_far` is what the receive found.
  Fault (*why_refused)(int32_t received, const uint8_t* frame, Fault so_far);
};

namespace {

uint8_t Xor(const uint8_t* bytes, int32_t count) {
  uint8_t x = 0;
  for (int32_t i = 0; i < count; ++i) x ^= bytes[i];
  return x;
}

// ---- Serial readers: length byte, address, command, data, CRC-16 (low byte first)

int32_t SerialBuild(uint8_t* frame, uint8_t command, int32_t address, int32_t count, const uint8_t* data) {
  frame[0] = static_cast<uint8_t>(count + 4);
  frame[1] = static_cast<uint8_t>(address);
  frame[2] = command;
  if (count > 0) std::memcpy(frame + 3, data, static_cast<size_t>(count));
  const uint16_t crc = CalcCrc16(frame, static_cast<uint8_t>(count + 3));
  frame[3 + count] = static_cast<uint8_t>(crc & 0xFF);
  frame[4 + count] = static_cast<uint8_t>(crc >> 8);
  return count + 5;
}

bool SerialLinked(const Connection& c) { return c.port != nullptr; }

int32_t SerialWrite(Connection& c, const uint8_t* frame, int32_t length) {
  const int32_t written = ComWrite(c.port.get(), frame, length);
  if (written < 0) c.outcome.fault = Fault::kGone;
  return written;
}

int32_t SerialReceive(Connection& c, uint8_t* buf, int32_t room, int32_t units, bool* gone) {
  const int32_t got = ComReceiveFrame(c.port.get(), buf, room, units, gone);
  if (!c.port) *gone = true;
  return got;
}

int32_t SerialParse(int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                    const uint8_t* frame, uint8_t* data, int32_t data_room) {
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

Fault SerialWhyRefused(int32_t received, const uint8_t* frame, Fault so_far) {
  if (received < 1 || received < frame[0] + 1) return so_far == Fault::kGone ? Fault::kGone : Fault::kTimeout;
  if (CalcCrc16(frame, static_cast<uint8_t>(frame[0] + 1)) != 0) return Fault::kChecksum;
  return Fault::kMalformed;
}

// ---- USB HID reader: length and address (16 bits, high byte first), command,
// data, XOR of every byte before it

int32_t HidBuild(uint8_t* frame, uint8_t command, int32_t address, int32_t count, const uint8_t* data) {
  frame[0] = static_cast<uint8_t>((count + 4) >> 8);
  frame[1] = static_cast<uint8_t>(count + 4);
  frame[2] = static_cast<uint8_t>(address >> 8);
  frame[3] = static_cast<uint8_t>(address);
  frame[4] = command;
  if (count > 0) std::memcpy(frame + 5, data, static_cast<size_t>(count));
  frame[count + 5] = Xor(frame, count + 5);
  return count + 6;
}

bool HidLinked(const Connection& c) { return c.hid && c.hid->io; }

int32_t HidFrameWrite(Connection& c, const uint8_t* frame, int32_t length) {
  const int32_t r = HidWrite(c.hid.get(), frame, length);
  if (r < 0 || c.hid->gone) c.outcome.fault = Fault::kGone;
  return r;
}

int32_t HidReceive(Connection& c, uint8_t* buf, int32_t room, int32_t units, bool* gone) {
  int32_t got = 0;
  if (HidRead(c.hid.get(), buf, room, &got, units) < 0) got = 0;
  *gone = !HidLinked(c) || c.hid->gone;
  return got;
}

int32_t HidParse(int32_t* address, uint8_t* command, uint8_t* status, int32_t received, const uint8_t* frame,
                 uint8_t* data, int32_t data_room) {
  if (received > kMaxHidResponse) return -2;
  if (Xor(frame, received) != 0) return -2;
  if (received < 7) return received - 7;
  const int32_t m = received - 7;
  if (m > data_room) return -2;
  *address = frame[2] * 256 + frame[3];
  *command = frame[4];
  *status = frame[5];
  if (m > 0) std::memcpy(data, frame + 6, static_cast<size_t>(m));
  return m;
}

Fault HidWhyRefused(int32_t received, const uint8_t* frame, Fault /*so_far*/) {
  const bool bad_xor = received <= kMaxHidResponse && Xor(frame, received) != 0;
  return bad_xor ? Fault::kChecksum : Fault::kMalformed;
}

constexpr Framing kSerialFraming = {3,           4,
                                    2,           kMaxSerialRequestData,
                                    SerialBuild, SerialLinked,
                                    SerialWrite, SerialReceive,
                                    SerialParse, SerialWhyRefused};
// A HID request's data: what the frame buffer holds past head and XOR.
constexpr Framing kHidFraming = {
    5, 6, 1, kFrameBufSize - 6, HidBuild, HidLinked, HidFrameWrite, HidReceive, HidParse, HidWhyRefused};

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
    const int data_at = c.framing()->answer_data_at;
    mask.Add(data_at, received - data_at);
  }
  return mask;
}

}  // namespace

const Framing* FramingOf(int32_t model) {
  switch (model) {
    case kModeSerial:
      return &kSerialFraming;
    case kModeHid:
      return &kHidFraming;
    default:
      return nullptr;
  }
}

uint16_t CalcCrc16(const uint8_t* bytes, uint8_t count) {
  uint16_t crc = 0xFFFF;
  for (unsigned i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408u) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

int32_t SendCommand(Connection& c, uint8_t command, int32_t address, int32_t count, const uint8_t* data) {
  // Every exchange starts afresh: its outcome and its masks are its own.
  c.outcome.Reset();
  const Secrets secrets = c.secrets;
  c.secrets = Secrets();
  c.answer_secret = secrets.answer;
  const Framing* const f = c.framing();
  if (f == nullptr) {
    c.outcome.fault = Fault::kNotOpen;
    return 0;
  }
  if (count < 0 || (count > 0 && data == nullptr) || count > f->max_request_data) {
    c.outcome.fault = Fault::kArgument;
    return -1;
  }
  uint8_t frame[kFrameBufSize];
  const int32_t length = f->build(frame, command, address, count, data);
  if (!f->linked(c)) {
    c.outcome.fault = Fault::kNotOpen;
    return -1;
  }
  if (TraceWanted(c)) {
    TraceFrame(c, QM_TRACE_SENT, frame, static_cast<size_t>(length),
               RequestMask(secrets, f->request_data_at, length, f->checksum_bytes));
  }
  return f->write(c, frame, length);
}

int32_t SendFrame(Connection& c, const uint8_t* frame, int32_t length) {
  const Framing* const f = c.framing();
  if (f == nullptr || !f->linked(c)) {
    c.outcome.fault = Fault::kNotOpen;
    return -1;
  }
  if (TraceWanted(c)) TraceFrame(c, QM_TRACE_SENT, frame, static_cast<size_t>(length), FrameMask());
  return f->write(c, frame, length);
}

int32_t ReceiveFrame(Connection& c, int32_t /*address*/, uint8_t* buf, int32_t room, int32_t units) {
  const Framing* const f = c.framing();
  if (f == nullptr) {
    c.outcome.fault = Fault::kNotOpen;
    return 0;
  }
  bool gone = false;
  const int32_t got = f->receive(c, buf, room, units, &gone);
  if (got > 0 && TraceWanted(c)) {
    TraceFrame(c, QM_TRACE_RECEIVED, buf, static_cast<size_t>(got), AnswerMask(c, got));
  }
  // Until a parse says otherwise, a receive that ends short is a time-out
  // (or the device going away).
  c.outcome.fault = gone ? Fault::kGone : got > 0 ? Fault::kNone : Fault::kTimeout;
  return got;
}

int32_t ParseFrameIn(int32_t mode, int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                     const uint8_t* frame, uint8_t* data, int32_t data_room) {
  const Framing* const f = FramingOf(mode);
  return f == nullptr ? -1 : f->parse(address, command, status, received, frame, data, data_room);
}

int32_t ParseFrame(Connection& c, int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                   const uint8_t* frame, uint8_t* data, int32_t data_room) {
  const Framing* const f = c.framing();
  if (f == nullptr) {
    c.outcome.fault = Fault::kNotOpen;
    return -1;
  }
  const int32_t m = f->parse(address, command, status, received, frame, data, data_room);
  if (m >= 0) {
    c.outcome.fault = Fault::kNone;
    c.outcome.status = *status;
    c.outcome.address = *address;
    return m;
  }
  c.outcome.fault = f->why_refused(received, frame, c.outcome.fault);
  return m;
}

int32_t Exchange(Connection& c, uint8_t command, int32_t address, const uint8_t* data, int32_t count,
                 Reply& reply) {
  if (SendCommand(c, command, address, count, data) <= 0) return -1;
  uint8_t rx[kBufSize];
  const int32_t received = ReceiveFrame(c, address, rx, kBufSize, kCommandTimeoutUnits);
  if (received <= 0) return -1;
  const int32_t m =
      ParseFrame(c, &reply.address, &reply.command, &reply.status, received, rx, reply.data, kBufSize);
  if (m < 0) return -1;
  // The echoed command is not compared with the request's: readers are not
  // consistent in what they echo, and an answer is taken as it comes. Stale
  // answers are dealt with by the purge before every request instead.
  reply.length = m;
  return 0;
}

int32_t RefuseRequest(Connection& c) {
  c.outcome.Reset();
  c.outcome.fault = Fault::kArgument;
  return -1;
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

}  // namespace qm900
