// The serial reader behind a device server of its own: a TCP listener that
// serves one client at a time, raw (--tcp) or as a Telnet COM-PORT server
// (--rfc2217, RFC 2217), with the same answers and faults as the pty.
// Written from the server's side, apart from the library's Telnet code.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "answers.h"
#include "host.h"
#include "serial_reader.h"

namespace sim {
namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
constexpr uint8_t kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                  kPurge = 12, kAnswerOffset = 100;
constexpr size_t kSubMax = 32;
constexpr int kReturnMs = 500;  // how long a hung-up listener stays away

// Telnet, the server's half: what the client sends becomes data for the
// reader and COM-PORT requests, answered at once.
class TelnetServer {
 public:
  // What a server says first: it will do binary and no go-ahead, and asks
  // the client for binary too.
  static Bytes Greeting() {
    return {kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead};
  }

  // Client bytes in; data for the reader to *data, answers to *reply. The
  // line rate a SET-BAUDRATE asked for lands in *baud; a purge sets *purged.
  void Feed(const uint8_t* p, size_t n, Bytes* data, Bytes* reply, int* baud, bool* purged) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = p[i];
      switch (state_) {
        case kData:
          if (b == kIac) {
            state_ = kCommand;
          } else {
            data->push_back(b);
          }
          break;
        case kCommand:
          state_ = kData;
          if (b == kIac) data->push_back(kIac);
          if (b >= kWill && b <= kDont) {
            verb_ = b;
            state_ = kOption;
          }
          if (b == kSb) {
            sub_.clear();
            state_ = kSub;
          }
          break;
        case kOption:
          Negotiate(verb_, b, reply);
          state_ = kData;
          break;
        case kSub:
          if (b == kIac) {
            state_ = kSubIac;
          } else if (sub_.size() < kSubMax) {
            sub_.push_back(b);
          }
          break;
        case kSubIac:
          if (b == kSe) {
            Request(reply, baud, purged);
            state_ = kData;
          } else {
            if (sub_.size() < kSubMax) sub_.push_back(b);
            state_ = kSub;
          }
          break;
      }
    }
  }

  // Data for the client, every IAC doubled.
  static Bytes Escape(const Bytes& data) {
    Bytes out;
    for (uint8_t b : data) {
      out.push_back(b);
      if (b == kIac) out.push_back(kIac);
    }
    return out;
  }

 private:
  // Agrees once to what a COM-port server does, declines the rest once.
  void Negotiate(uint8_t verb, uint8_t option, Bytes* reply) {
    const bool ours = option == kBinary || option == kSuppressGoAhead;
    const bool theirs = option == kBinary || option == kComPort || option == kSuppressGoAhead;
    if (verb == kDo && !(ours && told_will_[option])) {
      reply->insert(reply->end(), {kIac, ours ? kWill : kWont, option});
      told_will_[option] = ours;
    } else if (verb == kWill && !(theirs && told_do_[option])) {
      reply->insert(reply->end(), {kIac, theirs ? kDo : kDont, option});
      told_do_[option] = theirs;
    }
    // DONT and WONT: the client declines; nothing to answer for a server
    // that offered only what it may go without.
  }

  void Request(Bytes* reply, int* baud, bool* purged) {
    if (sub_.size() < 2 || sub_[0] != kComPort) return;
    const uint8_t command = sub_[1];
    Bytes value(sub_.begin() + 2, sub_.end());
    if (command == kSetBaud && value.size() == 4) {
      const uint32_t asked =
          uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
      if (asked != 0) *baud = static_cast<int>(asked);
      const uint32_t now = static_cast<uint32_t>(*baud);
      value = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
               static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
    } else if (command == kPurge) {
      *purged = true;
    } else if (command != kSetDataSize && command != kSetParity && command != kSetStopSize &&
               command != kSetControl) {
      return;  // nothing else is served
    }
    reply->insert(reply->end(), {kIac, kSb, kComPort, static_cast<uint8_t>(command + kAnswerOffset)});
    const Bytes escaped = Escape(value);
    reply->insert(reply->end(), escaped.begin(), escaped.end());
    reply->insert(reply->end(), {kIac, kSe});
  }

  enum State { kData, kCommand, kOption, kSub, kSubIac };
  State state_ = kData;
  uint8_t verb_ = 0;
  Bytes sub_;
  bool told_will_[256] = {};
  bool told_do_[256] = {};
};

class TcpHost final : public Host {
 public:
  TcpHost(SerialReader& reader, std::string address, int port, bool telnet, const HostOptions& options)
      : reader_(reader),
        address_(std::move(address)),
        port_(port),
        telnet_(telnet),
        options_(options),
        unplug_(options.unplug, NowMs()),
        answers_(options_) {}
  ~TcpHost() override {
    CloseClient();
    if (listen_ >= 0) close(listen_);
  }

  bool Listen(std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (getaddrinfo(address_.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
      *error = "'" + address_ + "' is no IPv4 or IPv6 address to listen on";
      return false;
    }
    listen_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (listen_ >= 0) setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listen_ < 0 || bind(listen_, found->ai_addr, found->ai_addrlen) != 0 || listen(listen_, 4) != 0) {
      *error = "cannot listen on " + address_ + " port " + service + ": " + std::strerror(errno);
      freeaddrinfo(found);
      if (listen_ >= 0) close(listen_);
      listen_ = -1;
      return false;
    }
    freeaddrinfo(found);
    // Port 0 takes a free one: the start-up line names it.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return true;
  }

  void AddPollFds(std::vector<pollfd>& fds) override {
    // The client first: a client that closes and connects again at once is
    // gone before its new connection is looked at.
    if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
    if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
  }

  void OnPoll(const std::vector<pollfd>& fds) override {
    for (const pollfd& p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == listen_ && listen_ >= 0) Accept();
      if (p.fd == client_ && client_ >= 0) Receive();
    }
  }

  int NextTimeoutMs() override {
    uint64_t due = std::min(answers_.NextDue(), unplug_.NextDue(listen_ >= 0));
    if (listen_ < 0) due = std::min(due, return_at_);
    if (due == UINT64_MAX) return -1;
    const uint64_t now = NowMs();
    return due <= now ? 0 : static_cast<int>(due - now);
  }

  void OnTimer() override {
    const uint64_t now = NowMs();
    if (listen_ >= 0 && unplug_.UnplugDue(now)) {
      Trace(Name() + ": unplugged (--fault unplug-after)");
      StopListening();
      return_at_ = UINT64_MAX;
      return;
    }
    const bool planned = unplug_.ReturnDue(now);
    if (listen_ < 0 && (planned || now >= return_at_)) {
      std::string error;
      if (Listen(&error)) {
        Trace(Name() + ": listening again");
        if (planned) unplug_.Returned(now);
        return_at_ = UINT64_MAX;
      } else {
        Trace(Name() + ": cannot come back: " + error);
        if (planned) {
          unplug_.RetryAt(now + kReturnMs);
        } else {
          return_at_ = now + kReturnMs;
        }
      }
      return;
    }
    AnswerQueue::Outgoing out;
    while (answers_.PopDue(now, &out)) {
      if (out.hangup) {
        // The device server's line drops: the client's connection ends, and
        // the port takes a new one a little later, as a rebooted server does.
        Trace(Name() + ": hung up");
        StopListening();
        return_at_ = now + kReturnMs;
        return;
      }
      if (client_ < 0) continue;
      if (options_.trace) Trace(Name() + " -> " + Hex(out.bytes));
      SendAll(telnet_ ? TelnetServer::Escape(out.bytes) : out.bytes);
    }
  }

  std::string Describe() const override {
    const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "serial reader (address " + std::to_string(reader_.address) + ") on " +
           (telnet_ ? "rfc2217://" : "tcp://") + host + ":" + std::to_string(port_);
  }

 private:
  std::string Name() const { return (telnet_ ? "rfc2217 port " : "tcp port ") + std::to_string(port_); }

  void Accept() {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (client_ >= 0) {
      // The last client's close may have come with this connection.
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) Receive();
    }
    if (client_ >= 0) {
      // One client at a time, as a device server's port: the second is
      // refused by closing it at once.
      if (options_.trace) Trace(Name() + ": second client refused");
      close(fd);
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    telnet_state_ = TelnetServer();
    line_rate_ = reader_.BaudRate();
    reader_.ClearInput();
    if (options_.trace) Trace(Name() + ": client connected");
    if (telnet_) SendAll(TelnetServer::Greeting());
  }

  void Receive() {
    uint8_t buf[4096];
    const ssize_t n = recv(client_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      if (options_.trace) Trace(Name() + ": client left");
      CloseClient();
      return;
    }
    Bytes data, reply;
    bool purged = false;
    if (telnet_) {
      telnet_state_.Feed(buf, static_cast<size_t>(n), &data, &reply, &line_rate_, &purged);
      if (!reply.empty()) SendAll(reply);
    } else {
      data.assign(buf, buf + n);
    }
    if (purged) {
      answers_.Clear();
      reader_.ClearInput();
    }
    if (data.empty()) return;
    if (options_.trace) Trace(Name() + " <- " + Hex(data));
    if (options_.strict_baud && line_rate_ != reader_.BaudRate()) {
      if (options_.trace) {
        Trace(Name() + ": " + std::to_string(data.size()) + " bytes at " + std::to_string(line_rate_) +
              " baud, not the reader's " + std::to_string(reader_.BaudRate()) + ": not understood");
      }
      return;
    }
    for (Bytes& answer : reader_.Feed(data.data(), data.size()))
      answers_.Schedule(std::move(answer), line_rate_);
  }

  void SendAll(const Bytes& bytes) {
    size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
      const ssize_t w = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd p{client_, POLLOUT, 0};
        if (poll(&p, 1, 1000) > 0) continue;
      }
      CloseClient();  // a client that does not read is dropped
    }
  }

  void CloseClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    answers_.Clear();
  }

  void StopListening() {
    CloseClient();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
  }

  SerialReader& reader_;
  const std::string address_;
  int port_;
  const bool telnet_;
  HostOptions options_;
  UnplugTimer unplug_;
  AnswerQueue answers_;
  int listen_ = -1;
  int client_ = -1;
  TelnetServer telnet_state_;
  int line_rate_ = 0;  // the rate the client set (rfc2217), else the reader's
  uint64_t return_at_ = UINT64_MAX;
};

}  // namespace

std::unique_ptr<Host> MakeTcpHost(SerialReader& reader, const std::string& address, int port, bool rfc2217,
                                  const HostOptions& options, std::string* error) {
  auto host = std::make_unique<TcpHost>(reader, address, port, rfc2217, options);
  if (!host->Listen(error)) return nullptr;
  return host;
}

}  // namespace sim
