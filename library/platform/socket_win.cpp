// Winsock TCP sockets: a non-blocking connect bounded by select, keep-alive
// timing through SIO_KEEPALIVE_VALS, WSAStartup once per process.
// platform/win32.h first: <windows.h> lean, so that it brings no winsock.h.
#include "platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <mutex>

#include "platform/socket.h"
#include "platform/socket_common.h"

namespace qm900::platform {
namespace {

constexpr int kWriteStallMs = 2000;

// select() on one socket for reading or writing; 1 ready, 0 time-out, -1 failed.
int WaitOn(SOCKET s, bool write, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(s, &errors);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int r = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
  if (r < 0) return -1;
  if (r == 0) return 0;
  return FD_ISSET(s, &errors) && !FD_ISSET(s, &set) ? -1 : 1;
}

class WinSocket final : public Socket {
 public:
  explicit WinSocket(SOCKET s) : s_(s) {}
  ~WinSocket() override { closesocket(s_); }
  WinSocket(const WinSocket&) = delete;
  WinSocket& operator=(const WinSocket&) = delete;

  int Write(const uint8_t* bytes, int n) override {
    int done = 0;
    while (done < n) {
      const int w = send(s_, reinterpret_cast<const char*>(bytes) + done, n - done, 0);
      if (w > 0) {
        done += w;
        continue;
      }
      if (w == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK && WaitOn(s_, true, kWriteStallMs) > 0) {
        continue;
      }
      return -1;
    }
    return done;
  }

  int Read(uint8_t* dest, int n) override {
    if (n <= 0) return 0;
    const int r = recv(s_, reinterpret_cast<char*>(dest), n, 0);
    if (r > 0) return r;
    if (r == 0) return -1;  // the peer closed
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }

  int WaitReadable(int ms) override { return WaitOn(s_, false, ms < 0 ? 0 : ms); }

 private:
  SOCKET s_;
};

void SetOptions(SOCKET s) {
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows takes the idle time and the interval; the probe count is the
  // system's (10 since Vista), so a dead peer shows within idle + 10 x 5 s.
  tcp_keepalive k{1, kKeepAliveIdleS * 1000u, kKeepAliveIntervalS * 1000u};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
}

ConnectError FromWsa(int e) {
  switch (e) {
    case WSAECONNREFUSED:
      return ConnectError::kRefused;
    case WSAETIMEDOUT:
      return ConnectError::kTimeout;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
      return ConnectError::kUnreachable;
    default:
      return ConnectError::kOther;
  }
}

SOCKET ConnectOne(const addrinfo& a, int timeout_ms, ConnectError* error) {
  SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) {
    *error = FromWsa(WSAGetLastError());
    return INVALID_SOCKET;
  }
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  int e = 0;
  if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) == SOCKET_ERROR) {
    e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      const int r = WaitOn(s, true, timeout_ms);
      int len = sizeof e;
      if (r == 0) {
        e = WSAETIMEDOUT;
      } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) {
        e = WSAGetLastError();
      } else if (r < 0 && e == 0) {
        e = WSAECONNREFUSED;
      }
    }
  }
  if (e != 0) {
    closesocket(s);
    *error = FromWsa(e);
    return INVALID_SOCKET;
  }
  SetOptions(s);
  return s;
}

}  // namespace

bool StartSockets() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

std::unique_ptr<Socket> ConnectAddress(const addrinfo& a, int timeout_ms, ConnectError* error) {
  const SOCKET s = ConnectOne(a, timeout_ms, error);
  if (s == INVALID_SOCKET) return nullptr;
  return std::make_unique<WinSocket>(s);
}

}  // namespace qm900::platform
