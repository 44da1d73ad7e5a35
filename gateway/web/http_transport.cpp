// The small HTTP/1.1 server (see http_transport.h): the poll loop, the
// bounded header reader, answers and streams. A peer's bytes are untrusted
// input: every length is checked before it is used, and nothing a peer
// sends is kept beyond its header.
#include "http_transport.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "model/clock.h"

namespace qm900::gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kDiscardMax = 1024 * 1024;  // what a peer may send after its header before it is cut off

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool tchar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }

// A field value: visible characters, spaces and tabs, and octets above 0x7F.
bool field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Methods of HTTP; anything else is not a request this server can read.
bool known_method(std::string_view m) {
  for (const char* k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (m == k) return true;
  return false;
}

// A request's path for a log line: it is outside input and may hold anything.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7F ? c : '?';
  }
  if (s.size() > 200) out += "...";
  return out;
}

std::string peer_name(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
  else if (sa.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, sizeof buf);
  return buf;
}

bool has_field(const HttpHeaders& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& f) { return iequals(f.first, name); });
}

// A field as it goes on the wire: a line end in a value would start a new
// field (the values are the handler's, but a stray one must not split the answer).
void put_field(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += ": ";
  for (char c : value) out += c == '\r' || c == '\n' ? ' ' : c;
  out += "\r\n";
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

const char* http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

size_t HttpRequest::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& f) { return f.first == name; }));
}

struct HttpServer::Conn {
  enum class State { reading, writing, streaming, lingering, closed };
  int fd = -1;
  std::string peer;
  State state = State::reading;
  int64_t opened = 0;
  int64_t progress = 0;  // when output last moved (or became pending)
  int64_t linger_until = 0;

  // The header as it comes. Lines before line_start are complete and
  // checked; section_start is where the fields begin (after the request line).
  std::string in;
  size_t line_start = 0;
  size_t scanned = 0;  // no line end in [line_start, scanned)
  size_t section_start = 0;
  size_t header_end = 0;  // 0: not complete yet
  unsigned lines = 0;

  std::string method, path;  // for the log line
  int minor = 1;

  std::string out;
  size_t sent = 0;
  std::shared_ptr<HttpStream> stream;
  bool chunked = false;
  int64_t due = 0;
  size_t discarded = 0;

  size_t pending() const { return out.size() - sent; }
  void queue(std::string_view data, int64_t now) {
    if (pending() == 0) progress = now;
    out.append(data.data(), data.size());
  }
};

HttpServer::HttpServer(Limits limits, HttpHeaders common, Handler handler)
    : limits_(limits), common_(std::move(common)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

HttpServer::Stats HttpServer::stats() const {
  Stats s;
  s.connections = open_;
  s.refused = refused_;
  s.rejected = rejected_;
  return s;
}

void HttpServer::start(const std::string& host, int port) {
  if (thread_.joinable()) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0)
    throw std::runtime_error(::gai_strerror(rc));
  int err = EADDRNOTAVAIL;
  for (addrinfo* a = res; a && listen_fd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Connections wait in the kernel's queue, not in a descriptor of
    // ours, until there is room for them.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  ::freeaddrinfo(res);
  if (listen_fd_ < 0) throw std::runtime_error(std::strerror(err));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error(std::strerror(err));
  }
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void HttpServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
  wake_fd_ = listen_fd_ = -1;
}

void HttpServer::run() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!stopping_) {
    int64_t now = steady_ms();
    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const bool listening = now >= accept_after_;
    if (listening) fds.push_back({listen_fd_, POLLIN, 0});
    int64_t next = now + 60000;
    if (!listening) next = std::min(next, accept_after_);
    for (const auto& c : conns_) {
      short events = 0;
      if (c->state == Conn::State::reading || c->state == Conn::State::streaming ||
          c->state == Conn::State::lingering)
        events |= POLLIN;
      if (c->pending()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      polled.push_back(c.get());
      next = std::min(next, deadline(*c));
    }
    const int timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      spdlog::error("http: poll: {}", std::strerror(errno));
      ::poll(nullptr, 0, 100);  // not a tight loop, whatever went wrong
      continue;
    }
    now = steady_ms();
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
    const size_t base = listening ? 2 : 1;
    for (size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      const short re = fds[base + i].revents;
      if (c.state == Conn::State::closed || !re) continue;
      if (re & POLLERR) {
        close_conn(c);
        continue;
      }
      if (re & (POLLIN | POLLHUP)) read_ready(c, now);
      if (c.state != Conn::State::closed && (re & POLLOUT)) flush(c, now);
    }
    // Accepted after what came on the open connections is read: a full
    // server pushes out the oldest connection still sending its header, and
    // a request that has arrived whole must be read before that choice, or
    // a flood of new connections pushes out the owner's before it is heard.
    if (listening && (fds[1].revents & POLLIN)) accept_ready(now);  // may close connections, never frees them
    for (const auto& c : conns_) {
      if (c->state != Conn::State::closed) expire(*c, now);
      if (c->state == Conn::State::streaming) pull(*c, now);
    }
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                [](const auto& c) { return c->state == Conn::State::closed; }),
                 conns_.end());
    give_back_memory();
  }
  // Stopping: streams end properly where the peer takes it at once.
  for (const auto& c : conns_) {
    if (c->state == Conn::State::streaming && c->chunked) c->queue("0\r\n\r\n", 0);
    if (c->pending()) ::send(c->fd, c->out.data() + c->sent, c->pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_conn(*c);
  }
  conns_.clear();
  give_back_memory();
}

void HttpServer::accept_ready(int64_t now) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays in the kernel's queue; poll would
        // report it at once again.
        accept_after_ = now + 100;
        if (now - emfile_logged_ >= 60000 || emfile_logged_ == 0) {
          spdlog::warn("http: cannot accept a connection: {}; trying again in 100 ms", std::strerror(errno));
          emfile_logged_ = now;
        }
      }
      return;
    }
    if (open_ >= limits_.connections) {
      // Full: the oldest connection still sending its header makes room
      // (a slow sender is the likely attacker); when every one is
      // being answered, the new one is turned away.
      auto oldest = std::find_if(conns_.begin(), conns_.end(),
                                 [](const auto& c) { return c->state == Conn::State::reading; });
      ++refused_;
      if (oldest != conns_.end()) {
        spdlog::debug("http: {} pushed out: {} connections are open", (*oldest)->peer, limits_.connections);
        close_conn(**oldest);
      } else {
        std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
        for (const auto& [n, v] : common_) put_field(busy, n, v);
        busy +=
            "Content-Type: text/plain; charset=utf-8\r\nRetry-After: 10\r\nContent-Length: 21\r\n"
            "Connection: close\r\n\r\ntoo many connections\n";
        ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a feed's small writes go out at once
    // The kernel's side is bounded too: a peer that reads nothing holds
    // this much there (instead of the megabytes the buffer grows to by
    // itself) before the server's own bound and stall time apply.
    const int sndbuf = static_cast<int>(limits_.stream_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->peer = peer_name(sa);
    c->opened = c->progress = now;
    conns_.push_back(std::move(c));
    ++open_;
  }
}

void HttpServer::read_ready(Conn& c, int64_t now) {
  char buf[kReadChunk];
  if (c.state == Conn::State::writing) {  // polled for output only: the peer hung up
    close_conn(c);
    return;
  }
  if (c.state != Conn::State::reading) {
    // What a peer sends while it is answered is read and dropped: its
    // end shows at once (a closed tab frees its feed), and it cannot
    // make the server hold anything.
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.discarded += static_cast<size_t>(n);
        if (c.discarded <= kDiscardMax) continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
      }
      close_conn(c);
      return;
    }
  }
  // The header: never more than its bounds plus one byte are taken in.
  const size_t most = limits_.request_line + 2 + limits_.header_bytes;
  for (;;) {
    const size_t want = std::min(sizeof buf, most + 1 - std::min(most, c.in.size()));
    const ssize_t n = ::recv(c.fd, buf, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // gone before its request was complete: nobody to answer
      close_conn(c);
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));

    // Complete lines, each checked against its bound as it comes.
    for (;;) {
      const size_t nl = c.in.find('\n', std::max(c.line_start, c.scanned));
      const size_t bound = c.lines == 0 ? limits_.request_line : limits_.header_field;
      const int over = c.lines == 0 ? 414 : 431;
      if (nl == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() - c.line_start > bound + 1) {  // + 1: its CR may be here already
          fail(c, over, now);
          return;
        }
        break;
      }
      size_t len = nl - c.line_start;
      if (len && c.in[nl - 1] == '\r') --len;
      if (len > bound) {
        fail(c, over, now);
        return;
      }
      ++c.lines;
      c.line_start = c.scanned = nl + 1;
      if (c.lines == 1) {
        c.section_start = c.line_start;
      } else if (len == 0) {
        c.header_end = c.line_start;
        break;
      } else if (c.lines - 1 > limits_.header_fields) {
        fail(c, 431, now);
        return;
      }
    }
    const size_t section = (c.header_end ? c.header_end : c.in.size()) - c.section_start;
    if (c.lines >= 1 && section > limits_.header_bytes) {
      fail(c, 431, now);
      return;
    }
    if (c.header_end) {
      on_header(c, now);
      return;
    }
    if (c.in.size() > most) {  // cannot happen with the checks above; a last guard on memory
      fail(c, 431, now);
      return;
    }
  }
}

void HttpServer::on_header(Conn& c, int64_t now) {
  HttpRequest req;
  req.peer = c.peer;
  std::string_view text(c.in.data(), c.header_end);
  auto next_line = [&text]() {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // METHOD SP target SP HTTP/1.x, nothing more.
  const std::string_view line = next_line();
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  bool ok = sp2 != std::string_view::npos && line.find(' ', sp2 + 1) == std::string_view::npos;
  if (ok) {
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    ok = token(method) && known_method(method) && !target.empty() && (target[0] == '/' || target == "*") &&
         std::all_of(target.begin(), target.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) > 0x20 && ch != 0x7F; }) &&
         (version == "HTTP/1.1" || version == "HTTP/1.0");
    if (ok) {
      req.method = method;
      req.target = target;
      req.path = target.substr(0, target.find('?'));
      req.minor = version.back() - '0';
    }
  }
  // name ":" OWS value OWS; a line that continues the one before
  // (obsolete folding) is refused, as are control characters.
  while (ok) {
    const std::string_view field = next_line();
    if (field.empty()) break;
    const size_t colon = field.find(':');
    ok = colon != std::string_view::npos && token(field.substr(0, colon));
    const std::string_view value = ok ? trim(field.substr(colon + 1)) : std::string_view();
    ok = ok && field_value(value);
    if (ok) {
      std::string name(field.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), lower);
      req.headers.emplace_back(std::move(name), std::string(value));
    }
  }
  std::string().swap(c.in);  // the header is copied out; its buffer goes
  c.method = req.method;
  c.path = req.path;
  c.minor = req.minor;
  if (!ok || req.count("host") > 1) {
    fail(c, 400, now);
    return;
  }
  HttpResponse r;
  try {
    r = handler_(req);
  } catch (const std::exception& e) {
    spdlog::warn("http: {} {} failed: {}", req.method, printable(req.path), e.what());
    r = HttpResponse();
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "500 Internal Server Error\n";
  }
  spdlog::debug("http: {} {} {} -> {}", c.peer, req.method, printable(req.path), r.status);
  answer(c, std::move(r), req.method == "HEAD", now);
}

void HttpServer::fail(Conn& c, int status, int64_t now) {
  ++rejected_;
  spdlog::debug("http: {} refused: {} {}", c.peer, status, http_reason(status));
  std::string().swap(c.in);
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::to_string(status) + " " + http_reason(status) + "\n";
  answer(c, std::move(r), false, now);
}

void HttpServer::answer(Conn& c, HttpResponse r, bool head, int64_t now) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + http_reason(r.status) + "\r\n";
  for (const auto& [n, v] : r.headers)
    if (!iequals(n, "content-length") && !iequals(n, "transfer-encoding") && !iequals(n, "connection"))
      put_field(out, n, v);
  for (const auto& [n, v] : common_)
    if (!has_field(r.headers, n)) put_field(out, n, v);
  // One request per connection: a browser makes one every few seconds at
  // most, and a connection kept open for nothing would hold a slot.
  const bool stream = r.stream && !head;
  if (stream) {
    c.chunked = c.minor >= 1;  // HTTP/1.0: the body ends where the connection does
    if (c.chunked) out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!stream && !head) out += r.body;
  c.queue(out, now);
  if (stream) {
    c.stream = std::move(r.stream);
    c.state = Conn::State::streaming;
    c.due = now;
    pull(c, now);
  } else {
    c.state = Conn::State::writing;
    flush(c, now);
  }
}

void HttpServer::pull(Conn& c, int64_t now) {
  if (c.pending() >= limits_.stream_buffer || now < c.due) return;
  std::string data;
  int64_t next = now + 1000;
  bool more = false;
  try {
    more = c.stream->pull(now, data, next);
  } catch (const std::exception& e) {
    spdlog::warn("http: a stream to {} ended: {}", c.peer, e.what());
  }
  if (!data.empty()) {
    if (c.chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      c.queue(size, now);
      data += "\r\n";
    }
    c.queue(data, now);
  }
  c.due = std::max(next, now + 1);
  if (!more) {
    if (c.chunked) c.queue("0\r\n\r\n", now);
    c.stream.reset();
    c.state = Conn::State::writing;
  }
  flush(c, now);
}

void HttpServer::flush(Conn& c, int64_t now) {
  while (c.pending()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.progress = now;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      close_conn(c);
      return;
    }
  }
  if (!c.pending()) {
    c.sent = 0;
    if (c.out.capacity() > limits_.stream_buffer)
      std::string().swap(c.out);
    else
      c.out.clear();
    if (c.state == Conn::State::writing) start_linger(c, now);
  } else if (c.sent >= 64 * 1024) {
    c.out.erase(0, c.sent);
    c.sent = 0;
  }
}

// The answer is out. Closing now, with a request body or more still
// unread, would reset the connection and could destroy the answer before
// the peer read it; so the server stops sending and reads on for a moment.
void HttpServer::start_linger(Conn& c, int64_t now) {
  ::shutdown(c.fd, SHUT_WR);
  c.state = Conn::State::lingering;
  c.linger_until = now + limits_.linger_ms;
}

int64_t HttpServer::deadline(const Conn& c) const {
  switch (c.state) {
    case Conn::State::reading:
      return c.opened + (c.in.empty() ? limits_.idle_ms : limits_.header_ms);
    case Conn::State::writing:
      return c.progress + limits_.write_stall_ms;
    case Conn::State::streaming:
      if (c.pending() >= limits_.stream_buffer) return c.progress + limits_.write_stall_ms;
      return c.pending() ? std::min(c.due, c.progress + limits_.write_stall_ms) : c.due;
    case Conn::State::lingering:
      return c.linger_until;
    case Conn::State::closed:
      break;
  }
  return INT64_MAX;
}

void HttpServer::expire(Conn& c, int64_t now) {
  switch (c.state) {
    case Conn::State::reading:
      if (c.in.empty() && now >= c.opened + limits_.idle_ms)
        close_conn(c);  // said nothing: nobody to answer
      else if (now >= c.opened + limits_.header_ms)
        fail(c, 408, now);
      break;
    case Conn::State::writing:
    case Conn::State::streaming:
      if (c.pending() && now >= c.progress + limits_.write_stall_ms) {
        spdlog::debug("http: {} took nothing for {} ms; dropped", c.peer, limits_.write_stall_ms);
        close_conn(c);
      }
      break;
    case Conn::State::lingering:
      if (now >= c.linger_until) close_conn(c);
      break;
    case Conn::State::closed:
      break;
  }
}

void HttpServer::close_conn(Conn& c) {
  if (c.state == Conn::State::closed) return;
  ::close(c.fd);
  c.fd = -1;
  c.state = Conn::State::closed;
  c.stream.reset();  // a live feed gives its slot back here
  std::string().swap(c.in);
  std::string().swap(c.out);
  --open_;
}

// A burst (a flood of headers, many answers at once) leaves freed buffers
// in the allocator's free lists, where they count in the process's RSS
// for good; once it is over they go back to the system.
void HttpServer::give_back_memory() {
  size_t buffered = 0;
  for (const auto& c : conns_) buffered += c->in.capacity() + c->out.capacity();
  buffered_peak_ = std::max(buffered_peak_, buffered);
  if (buffered_peak_ >= (1u << 20) && buffered <= buffered_peak_ / 8) {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    buffered_peak_ = buffered;
  }
}

}  // namespace qm900::gateway
