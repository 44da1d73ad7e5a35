// Serial port input and output, over the platform layer.
#include "transport/Pccomm.h"

#include <algorithm>

#include "platform/clock.h"
#include "transport/Network.h"

namespace qm900 {
namespace {

// COM n's link names a network reader: its URI as the link holds it, opened
// at the rate the caller asked for (the 42 give one with every open).
std::unique_ptr<platform::SerialPort> OpenLinkedNetwork(const std::string& uri, int32_t baud,
                                                        platform::SerialOpenError* error) {
  NetTarget net;
  if (ParseNetUri(uri, &net) != nullptr) {
    *error = platform::SerialOpenError::kSetup;  // a link made by hand, malformed
    return nullptr;
  }
  if (net.kind == NetTarget::kRfc2217) net.baud = baud;
  NetOpenError e = NetOpenError::kNone;
  std::unique_ptr<platform::SerialPort> port = NetOpen(net, kNetOpenMs, &e);
  switch (e) {
    case NetOpenError::kNone:
      *error = platform::SerialOpenError::kNone;
      break;
    case NetOpenError::kNoHost:
    case NetOpenError::kRefused:
    case NetOpenError::kUnreachable:
      *error = platform::SerialOpenError::kNoDevice;
      break;
    case NetOpenError::kClosed:
      *error = platform::SerialOpenError::kBusy;
      break;
    default:
      *error = platform::SerialOpenError::kSetup;
      break;
  }
  return port;
}

}  // namespace

std::unique_ptr<platform::SerialPort> ComOpen(const platform::SerialTarget& target, int32_t baud,
                                              platform::SerialOpenError* error) {
  if ((target.path.empty() && target.com < 1) || baud <= 0) {
    *error = baud <= 0 ? platform::SerialOpenError::kSetup : platform::SerialOpenError::kNoDevice;
    return nullptr;
  }
  if (target.path.empty()) {
    const std::string uri = platform::NetworkComUri(target.com);
    if (!uri.empty()) return OpenLinkedNetwork(uri, baud, error);
  }
  return platform::OpenSerial(target, baud, error);
}

int32_t ComWrite(platform::SerialPort* port, const uint8_t* bytes, int32_t count) {
  if (port == nullptr || count < 0) return -1;
  // Every request starts on an empty input queue: leftovers of an earlier
  // answer, late ones included, go before the new request does.
  port->PurgeInput();
  port->PurgeOutput();
  const int written = port->Write(bytes, count);
  return written == count ? written : -1;
}

int32_t ComRead(platform::SerialPort* port, uint8_t* dest, int32_t room) {
  if (port == nullptr || room <= 0) return 0;
  const int waiting = port->BytesWaiting();
  if (waiting <= 0) return 0;
  if (waiting > kComReadMax) {
    port->PurgeInput();
    return 0;
  }
  const int want = std::min({waiting, room, kComReadMax});
  const int got = port->Read(dest, want);
  return got > 0 ? std::min(got, want) : 0;
}

int32_t ComReceiveFrame(platform::SerialPort* port, uint8_t* buf, int32_t room, int32_t units, bool* gone) {
  if (port == nullptr || room <= 0) return 0;
  const uint32_t limit = units > 0 ? static_cast<uint32_t>(units) * kTimeoutUnitMs : 0u;
  int32_t n = ComRead(port, buf, room);
  const uint32_t t0 = platform::TickMs();
  for (;;) {
    if (n > 0 && n > buf[0]) break;  // length byte + 1 bytes are in
    if (n >= room) break;            // nothing more can be stored
    // Wait on the port for the rest instead of polling in a loop; the
    // completion test above and the time test below keep their order.
    const uint32_t elapsed = platform::TickMs() - t0;
    const int wait_ms = elapsed < limit ? static_cast<int>(limit - elapsed) : 0;
    if (port->WaitReadable(wait_ms) < 0) {
      n += ComRead(port, buf + n, room - n);
      if (gone != nullptr) *gone = true;
      break;  // the port is gone: no more bytes will come
    }
    n += ComRead(port, buf + n, room - n);
    if (platform::TickMs() - t0 >= limit) break;
  }
  return n;
}

}  // namespace qm900
