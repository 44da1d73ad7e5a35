// Serial port and HID device input and output, over the platform layer.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/serial.h"

namespace qm900 {

// ---- Serial models -------------------------------------------------------

// ComRead moves at most this many bytes; more waiting than this are discarded.
constexpr int kComReadMax = 1024;

std::unique_ptr<platform::SerialPort> ComOpen(int32_t port, int32_t baud);
// Purges input and output, then writes; the count written or -1.
int32_t ComWrite(platform::SerialPort* port, const uint8_t* bytes, int32_t count);
// Bytes already waiting, at most `room` and at most 1024; 0 when none, on a
// read failure, or when more than 1024 were waiting (those are discarded).
int32_t ComRead(platform::SerialPort* port, uint8_t* dest, int32_t room);
// 0 when a port was closed, -1 when there was none.
int32_t ComClose(std::unique_ptr<platform::SerialPort> port);
// Collects one serial frame: stops when length byte + 1 bytes are in, when
// units x 200 ms have passed, or when the port is gone. Never stores more
// than `room` bytes. Returns the bytes received.
int32_t ComReceiveFrame(platform::SerialPort* port, uint8_t* buf, int32_t room, int32_t units);

// ---- USB HID model ---------------------------------------------------------

constexpr int kHidReportLen = 65;  // report ID, chunk length, 63 bytes
constexpr int kHidChunk = 63;
constexpr int kHidReportWaitMs = 2000;

// Finds the first HID device with this vendor and product ID and opens it;
// 1 when one matched, -1 otherwise.
int32_t HidOpen(int32_t vendor_id, int32_t product_id);
// The open query (00 07 00 00 F8 02 FD): the threshold, 0 on refusal, -1 on
// no valid answer.
int32_t HidQueryThreshold();
// Sends a message as 63-byte report chunks; 1, or -1 when nothing is open.
int32_t HidWrite(const uint8_t* bytes, int32_t count);
// Joins report chunks until the first short one; stores at most `room`
// bytes. Returns the bytes collected (also in *out_count), -1 when nothing
// is open.
int32_t HidRead(uint8_t* buf, int32_t room, int32_t* out_count, int32_t units);
// Closes whatever is open; always 1.
int32_t HidClose();

}  // namespace qm900
