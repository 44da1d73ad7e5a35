// A TCP proxy for tests, between the library and a network reader: passes
// bytes both ways and, on command, drops the server's answers, delays them,
// splits them into one segment a byte, or closes the connection halfway
// through the next one. A client that comes back after a close is served
// again (a new connection upstream).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

// Relays one client connection at a time to a loopback server and disturbs the server's answers on
// request. A single background thread polls the listening socket, a wake pipe and both ends of the
// connection, and it alone handles those sockets and the queue while it runs. Client bytes go
// straight upstream, while server bytes become timed queue entries that the same loop sends once
// due. Other threads reach it through the mutex-guarded fault settings and the atomics.
class FaultProxy {
 public:
  enum class Fault { kNone, kDrop, kDelay, kSplit, kCloseMidFrame };

  // Listens on a free loopback port for clients of 127.0.0.1:upstream.
  explicit FaultProxy(int upstream) : upstream_(upstream) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel pick a free port, which getsockname then writes back into
    // `a`. If a step fails, port_ stays 0 and no thread starts.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 2) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && pipe(wake_) == 0) {
      port_ = ntohs(a.sin_port);
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~FaultProxy() {
    // Set before the wake-up write, so the loop finds it true when poll returns. Without that byte
    // an idle loop would sit in poll with no time-out and the join would hang.
    stop_ = true;
    if (wake_[1] >= 0) {
      [[maybe_unused]] const ssize_t woken = write(wake_[1], "x", 1);
    }
    if (thread_.joinable()) thread_.join();
    // Only after the join, since the thread uses these sockets and the queue without a lock.
    CloseBoth();
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }  // 0 when it could not listen
  // What happens to the server's bytes from now on; kCloseMidFrame acts on
  // the next answer once, then the proxy passes bytes again.
  void Set(Fault fault, int delay_ms = 0) {
    // Fault and delay change together, so FromServer can't pair a new fault with an old delay.
    // Entries already queued keep their due times.
    std::lock_guard<std::mutex> lock(m_);
    fault_ = fault;
    delay_ms_ = delay_ms;
  }
  int connections() const { return connections_; }

 private:
  struct Out {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
    bool close_after = false;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void CloseBoth() {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
    client_ = server_ = -1;
    // Answers still waiting belong to the closed connection and must not reach the next client.
    queue_.clear();
  }

  void Accept() {
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    if (client_ >= 0) {  // one client at a time, as the server behind
      close(fd);
      return;
    }
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(upstream_);
    if (connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(up);
      close(fd);
      return;
    }
    // Without TCP_NODELAY the kernel could join the single bytes of kSplit into larger segments.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    server_ = up;
    ++connections_;
  }

  void FromServer(const uint8_t* p, size_t n) {
    Fault fault;
    int delay;
    {
      std::lock_guard<std::mutex> lock(m_);
      fault = fault_;
      delay = delay_ms_;
      // Cleared under the same lock as the read, so a later Set isn't overwritten.
      if (fault == Fault::kCloseMidFrame) fault_ = Fault::kNone;
    }
    const auto now = std::chrono::steady_clock::now();
    switch (fault) {
      case Fault::kDrop:
        return;
      case Fault::kDelay:
        queue_.push_back({now + std::chrono::milliseconds(delay), {p, p + n}});
        return;
      case Fault::kSplit:
        // Bytes fall due 5 ms apart: a 20-byte chunk starts at once and ends after 95 ms.
        for (size_t i = 0; i < n; ++i) {
          queue_.push_back({now + std::chrono::milliseconds(5 * static_cast<int>(i)), {p[i]}});
        }
        return;
      case Fault::kCloseMidFrame:
        // Half of what one recv returned, rounded down: 9 bytes send 4, and a single byte sends
        // nothing before the close.
        queue_.push_back({now, {p, p + n / 2}, true});
        return;
      case Fault::kNone:
        queue_.push_back({now, {p, p + n}});
        return;
    }
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
      if (server_ >= 0) fds.push_back({server_, POLLIN, 0});
      int timeout = -1;
      if (!queue_.empty()) {
        const auto left = queue_.front().due - std::chrono::steady_clock::now();
        // A past due time gives a negative difference, which poll would take as no time-out, hence
        // the floor of 0.
        timeout = std::max<int>(
            0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
      }
      if (poll(fds.data(), fds.size(), timeout) < 0) continue;
      uint8_t buf[4096];
      for (const pollfd& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (p.fd == listen_) {
          Accept();
        } else if (p.fd == client_ && client_ >= 0) {
          const ssize_t r = recv(client_, buf, sizeof buf, 0);
          if (r <= 0 || send(server_, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) CloseBoth();
        } else if (p.fd == server_ && server_ >= 0) {
          const ssize_t r = recv(server_, buf, sizeof buf, 0);
          if (r <= 0) {
            CloseBoth();
          } else {
            FromServer(buf, static_cast<size_t>(r));
          }
        }
      }
      // Strictly first in, first out: an entry due earlier still waits behind a delayed one, which
      // keeps the byte order.
      while (!queue_.empty() && queue_.front().due <= std::chrono::steady_clock::now()) {
        Out out = std::move(queue_.front());
        queue_.pop_front();
        if (client_ >= 0 && !out.bytes.empty())
          send(client_, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL);
        if (out.close_after) {
          CloseBoth();
          break;
        }
      }
    }
  }

  const int upstream_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  int client_ = -1, server_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  Fault fault_ = Fault::kNone;
  int delay_ms_ = 0;
  std::deque<Out> queue_;
  std::thread thread_;
};

}  // namespace e2e
