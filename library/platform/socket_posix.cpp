// POSIX TCP sockets: a non-blocking connect bounded by poll, name resolution
// on a thread of its own so that a slow resolver cannot outlast the time-out.
#include "platform/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix_write.h"
#include "platform/socket_common.h"

namespace qm900::platform {
namespace {

constexpr int kWriteStallMs = 2000;

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { close(fd_); }
  PosixSocket(const PosixSocket&) = delete;
  PosixSocket& operator=(const PosixSocket&) = delete;

  int Write(const uint8_t* bytes, int n) override {
    // MSG_NOSIGNAL: a peer that is gone is an error here, not a SIGPIPE
    // that ends the caller's process.
    return WriteAll(fd_, bytes, n, kWriteStallMs,
                    [](int fd, const uint8_t* p, size_t k) { return ::send(fd, p, k, MSG_NOSIGNAL); });
  }

  int Read(uint8_t* dest, int n) override {
    if (n <= 0) return 0;
    for (;;) {
      const ssize_t r = recv(fd_, dest, static_cast<size_t>(n), 0);
      if (r > 0) return static_cast<int>(r);
      if (r == 0) return -1;  // the peer closed
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;  // reset, keep-alive gave up, ...
    }
  }

  int WaitReadable(int ms) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const int r = poll(&p, 1, ms < 0 ? 0 : ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) return 0;
      // A close or a reset is readable too: the read that follows says so.
      return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : -1;
    }
  }

 private:
  int fd_;
};

void SetOptions(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  const int idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, count = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#ifdef TCP_USER_TIMEOUT
  // Data written and never acknowledged ends the connection too, without
  // waiting for the retransmissions' own minutes.
  const unsigned int user_timeout = kUnacknowledgedMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
#endif
}

ConnectError FromErrno(int e) {
  switch (e) {
    case ECONNREFUSED:
      return ConnectError::kRefused;
    case ETIMEDOUT:
      return ConnectError::kTimeout;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ConnectError::kUnreachable;
    default:
      return ConnectError::kOther;
  }
}

// One address: the descriptor, connected, or -1 with *error.
int ConnectOne(const addrinfo& a, int timeout_ms, ConnectError* error) {
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) {
    *error = FromErrno(errno);
    return -1;
  }
  int e = 0;
  if (connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    e = errno;
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = poll(&p, 1, timeout_ms);
      } while (r < 0 && errno == EINTR);
      socklen_t len = sizeof e;
      if (r == 0) {
        e = ETIMEDOUT;
      } else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) {
        e = errno;
      }
    }
  }
  if (e != 0) {
    close(fd);
    *error = FromErrno(e);
    return -1;
  }
  SetOptions(fd);
  return fd;
}

}  // namespace

bool StartSockets() { return true; }

std::unique_ptr<Socket> ConnectAddress(const addrinfo& a, int timeout_ms, ConnectError* error) {
  const int fd = ConnectOne(a, timeout_ms, error);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixSocket>(fd);
}

}  // namespace qm900::platform
