// What the systems' socket files share: the keep-alive timing and the
// bounded name resolution (getaddrinfo is the same call on both).
#pragma once
#include <memory>
#include <string>

#include "platform/socket.h"

struct addrinfo;

namespace qm900::platform {

// An idle connection is probed after 20 s of silence, then every 5 s; 4
// probes unanswered end it: a dead server is noticed within 40 s of the last
// byte, well inside the minute a watch may be blind.
constexpr int kKeepAliveIdleS = 20;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 4;
// Written bytes that stay unacknowledged this long end the connection.
constexpr int kUnacknowledgedMs = 30000;

struct AddressesFree {
  void operator()(addrinfo* a) const;
};
using Addresses = std::unique_ptr<addrinfo, AddressesFree>;

// HOST's stream addresses with PORT, within timeout_ms: a numeric address
// at once, a name on a thread of its own that is left to finish alone when
// the time runs out (a resolver can take far longer than any time-out).
ConnectError ResolveWithin(const std::string& host, int port, int timeout_ms, Addresses* out);

// One address, connected within timeout_ms with the options ConnectTcp
// promises (one implementation per OS); null with *error.
std::unique_ptr<Socket> ConnectAddress(const addrinfo& a, int timeout_ms, ConnectError* error);

// Makes the system's sockets usable in this process (WSAStartup on Windows,
// nothing elsewhere); false when they cannot be.
bool StartSockets();

}  // namespace qm900::platform
