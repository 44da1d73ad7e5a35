// Frames, checksum, the exchange every command performs, and the module-wide
// connection state.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/serial.h"

namespace qm900 {

enum Mode : int32_t { kModeClosed = 0, kModeSerial = 1, kModeHid = 2 };

// Every command routine receives into and parses into buffers of this size.
constexpr int kBufSize = 1024;
// SendCommand's frame buffer: a HID request carries at most 4093 data bytes.
constexpr int kFrameBufSize = 4099;
// The largest HID response ParseFrame accepts.
constexpr int kMaxHidResponse = 4096;
// A command's receive time-out, in 200 ms units.
constexpr int kCommandTimeoutUnits = 1;

struct ModuleState {
  int32_t mode = kModeClosed;
  std::unique_ptr<platform::SerialPort> port;  // serial model, or null
  int32_t threshold = 0;  // mirrors the HID reader's inventory threshold
};

// The one connection. Touch only while holding ModuleMutex().
ModuleState& State();
// Every export holds this for its whole call.
std::mutex& ModuleMutex();

uint16_t CalcCrc16(const uint8_t* bytes, uint8_t count);

// Builds the request frame of the current mode and writes it. Mode 1: the
// bytes written or -1; mode 2: 1 or -1; mode 0: 0, nothing written. A request
// whose data does not fit its frame (more than 251 bytes on a serial reader,
// 4093 on the HID reader, or a negative count) is refused with -1.
int32_t SendCommand(uint8_t command, int32_t address, int32_t count, const uint8_t* data);

// Collects one response into buf (room bytes at most) with a time-out of
// `units` x 200 ms; returns the bytes received, 0 when nothing came or no
// connection is open. The address is not used.
int32_t ReceiveFrame(int32_t address, uint8_t* buf, int32_t room, int32_t units);

// Tests and splits a response received in the current mode (see ParseFrameIn).
int32_t ParseFrame(int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                   const uint8_t* frame, uint8_t* data, int32_t data_room);

// ParseFrame for an explicit mode (the HID open query parses before the mode
// is 2). Returns the data length m >= 0, with address, command, status and
// data stored; or a negative number with nothing stored:
//   mode 1: -1 short or bad CRC, -2 length byte below 5
//   mode 2: -2 bad XOR, received - 7 when under 7 bytes
// A data field longer than data_room is not a frame this library can hold:
// -1 (mode 1) / -2 (mode 2), nothing stored.
int32_t ParseFrameIn(int32_t mode, int32_t* address, uint8_t* command, uint8_t* status,
                     int32_t received, const uint8_t* frame, uint8_t* data, int32_t data_room);

// A parsed response of one exchange.
static_assert(kBufSize == 1024, "qm900.h promises callers 1024-byte output buffers");

struct Reply {
  int32_t address = 0;
  uint8_t command = 0;
  uint8_t status = 0;
  int32_t length = 0;  // data bytes in `data`, never more than kBufSize
  // Exports that hand the caller "all data bytes" copy at most this much:
  // qm900.h promises that 1024-byte output buffers always suffice.
  uint8_t data[kBufSize] = {};
};

// SendCommand, ReceiveFrame (1 unit), ParseFrame. Returns 0 with `reply`
// filled, or -1 when nothing was written, nothing came or the frame failed.
int32_t Exchange(uint8_t command, int32_t address, const uint8_t* data, int32_t count,
                 Reply& reply);

// Writes the n bytes of src to dst in reverse order (dst[n-1-i] = src[i]).
void ReverseBytes(uint8_t* dst, const uint8_t* src, int n);
// A 32-bit password as sent on the wire: most significant byte first.
void PutPassword(uint8_t* dst, int32_t password);

// Open and close wrappers of the connection exports.
int32_t ComInitial(int32_t port, int32_t baud);
int32_t ComFree();
int32_t UsbHidInitial();
int32_t UsbHidFree();

}  // namespace qm900
