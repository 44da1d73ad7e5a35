// Frames, checksum, the exchange, and the module-wide connection state.
#include "Untfunction.h"

#include <cstring>

#include "Pccomm.h"

namespace qm900 {

ModuleState& State() {
  static ModuleState state;
  return state;
}

std::mutex& ModuleMutex() {
  static std::mutex mutex;
  return mutex;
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

int32_t SendCommand(uint8_t command, int32_t address, int32_t count, const uint8_t* data) {
  const int32_t mode = State().mode;
  if (mode != kModeSerial && mode != kModeHid) return 0;
  if (count < 0 || (count > 0 && data == nullptr)) return -1;
  uint8_t frame[kFrameBufSize];
  if (mode == kModeSerial) {
    // The length byte and the CRC count are 8 bits wide: 251 data bytes at most.
    if (count > 251) return -1;
    frame[0] = static_cast<uint8_t>(count + 4);
    frame[1] = static_cast<uint8_t>(address);
    frame[2] = command;
    if (count > 0) std::memcpy(frame + 3, data, static_cast<size_t>(count));
    const uint16_t crc = CalcCrc16(frame, static_cast<uint8_t>(count + 3));
    frame[3 + count] = static_cast<uint8_t>(crc & 0xFF);
    frame[4 + count] = static_cast<uint8_t>(crc >> 8);
    return ComWrite(State().port.get(), frame, count + 5);
  }
  if (count > kFrameBufSize - 6) return -1;
  frame[0] = static_cast<uint8_t>((count + 4) >> 8);
  frame[1] = static_cast<uint8_t>(count + 4);
  frame[2] = static_cast<uint8_t>(address >> 8);
  frame[3] = static_cast<uint8_t>(address);
  frame[4] = command;
  if (count > 0) std::memcpy(frame + 5, data, static_cast<size_t>(count));
  uint8_t x = 0;
  for (int i = 0; i < count + 5; ++i) x ^= frame[i];
  frame[count + 5] = x;
  return HidWrite(frame, count + 6);
}

int32_t ReceiveFrame(int32_t /*address*/, uint8_t* buf, int32_t room, int32_t units) {
  switch (State().mode) {
    case kModeSerial:
      return ComReceiveFrame(State().port.get(), buf, room, units);
    case kModeHid: {
      int32_t got = 0;
      if (HidRead(buf, room, &got, units) < 0) return 0;
      return got;
    }
    default:
      return 0;
  }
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

int32_t ParseFrame(int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                   const uint8_t* frame, uint8_t* data, int32_t data_room) {
  return ParseFrameIn(State().mode, address, command, status, received, frame, data, data_room);
}

int32_t Exchange(uint8_t command, int32_t address, const uint8_t* data, int32_t count,
                 Reply& reply) {
  if (SendCommand(command, address, count, data) <= 0) return -1;
  uint8_t rx[kBufSize];
  const int32_t received = ReceiveFrame(address, rx, kBufSize, kCommandTimeoutUnits);
  if (received <= 0) return -1;
  const int32_t m = ParseFrame(&reply.address, &reply.command, &reply.status, received, rx,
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
  if (s.port) {
    ComClose(std::move(s.port));
    s.mode = kModeClosed;
  }
  auto opened = ComOpen(port, baud);
  if (!opened) return 0;
  s.port = std::move(opened);
  s.mode = kModeSerial;
  return 1;
}

int32_t ComFree() {
  ModuleState& s = State();
  if (s.port) ComClose(std::move(s.port));
  s.mode = kModeClosed;
  return 1;
}

int32_t UsbHidInitial() {
  // An earlier HID connection is released first rather than leaked.
  HidClose();
  const int32_t r = HidOpen(0x0471, 0x124A);
  if (r > 0) State().mode = kModeHid;
  return r;
}

int32_t UsbHidFree() {
  HidClose();
  State().mode = kModeClosed;
  return 0;
}

}  // namespace qm900
