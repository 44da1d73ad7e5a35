// Serial port input and output over the platform layer: bytes, no commands.
#pragma once
#include <cstdint>
#include <memory>

#include "Limits.h"
#include "platform/serial.h"

namespace qm900 {

// Opens a serial reader's port (the one way both the 42 and the handles
// take); null with *error saying why. A COM number below 1 and a rate of 0 or
// less name nothing and are refused before the system is asked. A COM number
// whose link names a reader on the network opens that (transport/Network.h;
// rfc2217 at `baud`).
std::unique_ptr<platform::SerialPort> ComOpen(const platform::SerialTarget& target, int32_t baud,
                                              platform::SerialOpenError* error);
// Purges input and output, then writes; the count written or -1.
int32_t ComWrite(platform::SerialPort* port, const uint8_t* bytes, int32_t count);
// Bytes already waiting, at most `room` and at most kComReadMax; 0 when none,
// on a read failure, or when more than kComReadMax were waiting (those are
// discarded).
int32_t ComRead(platform::SerialPort* port, uint8_t* dest, int32_t room);
// Collects one serial frame: stops when length byte + 1 bytes are in, when
// units x 200 ms have passed, or when the port is gone (then *gone, when
// given, becomes true). Never stores more than `room` bytes. Returns the
// bytes received.
int32_t ComReceiveFrame(platform::SerialPort* port, uint8_t* buf, int32_t room, int32_t units,
                        bool* gone = nullptr);

}  // namespace qm900
