// A TCP connection to a serial device server, as the network transports need
// it: a bounded connect, writes that cannot stall for ever, reads that never
// block, and a wait on the socket. One implementation per system.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qm900::platform {

class Socket {
 public:
  virtual ~Socket() = default;
  // Sends all n bytes; n, or -1 when the connection is gone or stayed full
  // for longer than a write may stall.
  virtual int Write(const uint8_t* bytes, int n) = 0;
  // Bytes already received, at most n, never blocking: the count, 0 when
  // none are waiting, -1 when the peer closed or reset the connection.
  virtual int Read(uint8_t* dest, int n) = 0;
  // Blocks until bytes (or the peer's close) arrive, or ms milliseconds
  // pass: 1 readable, 0 time-out, -1 failed.
  virtual int WaitReadable(int ms) = 0;
};

// Why a connect failed.
enum class ConnectError {
  kNone,
  kNoHost,       // the name does not resolve
  kRefused,      // nothing listens there (the peer answered with a reset)
  kTimeout,      // no answer within the time given
  kUnreachable,  // no route, network down
  kOther,
};

// Connects to HOST:PORT (a name, an IPv4 or an IPv6 address), trying each
// address the name has, all within timeout_ms, name resolution included.
// The connection has TCP_NODELAY (a request leaves at once) and keep-alive
// probes that notice a dead peer within a minute of silence. Null with
// *error (when given) saying why.
std::unique_ptr<Socket> ConnectTcp(const std::string& host, int port, int timeout_ms,
                                   ConnectError* error = nullptr);

}  // namespace qm900::platform
