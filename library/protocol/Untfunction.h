// Frames, checksum, and the exchange every command performs. Each record
// frames by its model's Framing, taken with the model: the serial readers'
// (length byte, address, command, data, CRC-16) or the HID reader's (16-bit
// length and address, command, data, XOR).
#pragma once
#include <cstdint>

#include "protocol/Connection.h"

namespace qm900 {

uint16_t CalcCrc16(const uint8_t* bytes, uint8_t count);

// Builds the request frame of the record's framing and writes it. Serial: the
// bytes written or -1; HID: 1 or -1; closed: 0, nothing written. A request
// whose data does not fit its frame (more than 251 bytes on a serial reader,
// 4093 on the HID reader, or a negative count) is refused with -1.
int32_t SendCommand(Connection& c, uint8_t command, int32_t address, int32_t count, const uint8_t* data);

// Writes a frame that is already built, as it is (the HID reader's open
// query, whose length field SendCommand would not write), to the trace and
// the link. The link's result; -1 with nothing written when there is none.
int32_t SendFrame(Connection& c, const uint8_t* frame, int32_t length);

// Collects one response into buf (room bytes at most) with a time-out of
// `units` x 200 ms; returns the bytes received, 0 when nothing came or no
// link is open. The address is not used.
int32_t ReceiveFrame(Connection& c, int32_t address, uint8_t* buf, int32_t room, int32_t units);

// Tests and splits a response received on the record (see ParseFrameIn).
int32_t ParseFrame(Connection& c, int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                   const uint8_t* frame, uint8_t* data, int32_t data_room);

// ParseFrame for an explicit framing. Returns the data length m >= 0, with
// address, command, status and data stored; or a negative number with
// nothing stored:
//   serial: -1 short or bad CRC, -2 length byte below 5
//   HID:    -2 bad XOR, received - 7 when under 7 bytes
// A data field longer than data_room is not a frame this library can hold:
// -1 (serial) / -2 (HID), nothing stored.
int32_t ParseFrameIn(int32_t mode, int32_t* address, uint8_t* command, uint8_t* status, int32_t received,
                     const uint8_t* frame, uint8_t* data, int32_t data_room);

// A request refused before anything is sent (it makes no sense, or does not
// fit): the record's outcome says so. Returns -1, what such a routine gives.
int32_t RefuseRequest(Connection& c);

// A parsed response of one exchange.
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
// The record's outcome says which.
int32_t Exchange(Connection& c, uint8_t command, int32_t address, const uint8_t* data, int32_t count,
                 Reply& reply);

// Writes the n bytes of src to dst in reverse order (dst[n-1-i] = src[i]).
void ReverseBytes(uint8_t* dst, const uint8_t* src, int n);
// A 32-bit password as sent on the wire: most significant byte first.
void PutPassword(uint8_t* dst, int32_t password);

}  // namespace qm900
