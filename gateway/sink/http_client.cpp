// The capture server's HTTP/1.1 client (see http_client.h). The server's
// answer is untrusted: its header and body are bounded, its numbers parsed
// strictly, and it gets no longer than its deadline.
#include "http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "model/clock.h"

namespace qm900::gateway {

namespace {

// Posts documents over HTTP or TLS on a kept connection, with non-blocking sockets so that each
// wait on the socket can end at a deadline or on cancel(). parse_http_url() yields the parts
// HttpClient works with; post() builds the request and hands it to exchange(), which connects if
// needed, sends, and reads the answer through Conn. Bytes read ahead stay in Conn::in, from which
// header and body are taken in turn. A failed exchange drops the connection, so the next one
// starts on a new one. cancel() touches only an atomic flag and a pipe, while conn_ has no lock
// and belongs to the posting thread.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The trailing '\r' goes too, but a leading one stays and makes a number invalid.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Digits only (or hex digits), no sign, no overflow.
std::optional<uint64_t> parse_number(std::string_view s, int base) {
  // Fifteen digits cannot overflow: the largest hex value is just below 2^60. Leading zeros count
  // towards the limit, so a longer number is refused even if its value is small.
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::string tls_error() {
  // Takes the oldest queued error, the one nearest the cause, and empties the queue, so that
  // leftovers are not taken for the cause of a later failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view url, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<HttpUrl> {
    if (why) *why = reason;
    return std::nullopt;
  };
  HttpUrl u;
  if (lower(url.substr(0, 7)) == "http://") {
    url.remove_prefix(7);
  } else if (lower(url.substr(0, 8)) == "https://") {
    url.remove_prefix(8);
    u.tls = true;
    u.port = 443;
  } else {
    return fail("not an http:// or https:// URL");
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  if (authority.find('@') != std::string_view::npos)
    return fail("user information in the URL (give a token file instead)");
  if (path.find_first_of("?#") != std::string_view::npos ||
      authority.find_first_of("?#") != std::string_view::npos)
    return fail("a query or fragment in the URL");
  // The path goes into the request line as it is, where a space or a line break would end it
  // early.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return fail("a space or control character in the URL's path");
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address without its ']'");
    // The host is kept without its brackets, as getaddrinfo() and inet_pton() want it; post() puts
    // them back for the Host field.
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("something after the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return fail("an empty port");
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return fail("an empty port");
  }
  if (host.empty()) return fail("no host");
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
      return fail("a character a host name cannot have");
  if (!port.empty()) {
    const auto p = parse_number(port, 10);
    if (!p || *p < 1 || *p > 65535) return fail("a port outside 1..65535");
    u.port = static_cast<int>(*p);
  }
  u.host = std::string(host);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Without its trailing slashes, so that appending "/capture" does not double one; a bare "/"
  // becomes the empty path.
  u.path = std::string(path);
  return u;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

// One connection with its read buffer. It owns the socket and the SSL object, but `wake` and
// `cancelled` are borrowed from the HttpClient, which must outlive it.
struct HttpClient::Conn {
  int fd = -1;
  int wake = -1;  // readable: cancelled
  const std::atomic<bool>* cancelled = nullptr;
  SSL* ssl = nullptr;
  std::string in;     // read and not yet taken
  bool used = false;  // a request went out on it before

  ~Conn() {
    // SSL_free() leaves a descriptor given with SSL_set_fd() open, hence the separate close
    // afterwards.
    if (ssl) {
      SSL_shutdown(ssl);  // best effort, the socket is non-blocking
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }

  // Waits for `events` until the deadline (steady ms); false: time is up.
  bool wait(short events, int64_t deadline) {
    for (;;) {
      const int64_t left = deadline - steady_ms();
      if (left <= 0 || cancelled->load()) return false;
      // The wake pipe is polled along with the socket, so cancel() ends a wait at once and not
      // only at the deadline. The slices of 60 s keep the value within poll()'s int; the loop goes
      // on until the real deadline.
      pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      const int r = ::poll(p, 2, static_cast<int>(left > 60000 ? 60000 : left));
      if (r > 0 && cancelled->load()) return false;
      // Also true on a socket error or hang-up; the caller's next read or write then reports it.
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // TLS or not: the next step needs `events`; false on a failure.
  bool tls_wait(int r, int64_t deadline) {
    // TLS may need to read in order to write and the reverse, so the direction to wait for comes
    // from SSL_get_error() and not from the operation.
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
    if (e == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
    return false;
  }

  bool send_all(std::string_view data, int64_t deadline, std::string& error) {
    // `data` shrinks only after a successful write. A TLS write that has to wait is therefore
    // repeated with the same buffer and length, as OpenSSL demands.
    while (!data.empty()) {
      ssize_t n;
      if (ssl) {
        ERR_clear_error();
        const int r =
            SSL_write(ssl, data.data(), static_cast<int>(data.size() > (1 << 30) ? 1 << 30 : data.size()));
        if (r <= 0) {
          if (tls_wait(r, deadline)) continue;
          error = steady_ms() >= deadline ? "timed out sending" : "sending: " + tls_error();
          return false;
        }
        n = r;
      } else {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise
        // SIGPIPE could end the process.
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && wait(POLLOUT, deadline))
            continue;
          error = errno == EAGAIN ? "timed out sending" : std::string("sending: ") + std::strerror(errno);
          return false;
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what comes to `in`; 1 read, 0 the peer closed, -1 failure or time up.
  int fill(int64_t deadline, std::string& error) {
    char buf[16384];
    // Reads first and waits only when nothing is there. With TLS this order matters: decrypted
    // bytes may already lie inside the SSL object while poll() sees an idle socket.
    for (;;) {
      if (ssl) {
        // The queue has to be empty before the read, because the test for an end without
        // close_notify below relies on finding no error in it.
        ERR_clear_error();
        const int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) {
          in.append(buf, static_cast<size_t>(r));
          return 1;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
          return 0;  // closed without close_notify: an end all the same
        if (tls_wait(r, deadline)) continue;
        error = steady_ms() >= deadline ? "timed out waiting for the answer" : "receiving: " + tls_error();
        return -1;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        return 1;
      }
      if (n == 0) return 0;
      if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && wait(POLLIN, deadline)) continue;
      error = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out waiting for the answer"
                                                      : std::string("receiving: ") + std::strerror(errno);
      return -1;
    }
  }
};

HttpClient::HttpClient(HttpUrl url, Options options) : url_(std::move(url)), options_(std::move(options)) {
  // Non-blocking, so that cancel() cannot hang on a full pipe.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (!url_.tls) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error("TLS: " + tls_error());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A certificate that does not verify fails the handshake. Which name or address it must carry is
  // set for each connection in connect().
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int ok = options_.ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx)
                     : SSL_CTX_load_verify_locations(ctx, options_.ca_file.c_str(), nullptr);
  // The destructor does not run when a constructor throws, so the context and the pipe are
  // released by hand, after the error text has been fetched.
  if (ok != 1) {
    const std::string why = tls_error();
    SSL_CTX_free(ctx);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::runtime_error(options_.ca_file.empty() ? "the system's CA store: " + why
                                                      : options_.ca_file + ": " + why);
  }
  ctx_ = ctx;
}

HttpClient::~HttpClient() {
  conn_.reset();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpClient::cancel() {
  // The flag comes before the byte: a poll() woken by the pipe must find it set, or it would take
  // the wake-up for socket activity.
  cancelled_ = true;
  const char one = 1;
  if (::write(wake_[1], &one, 1) < 0) {
    // Full already: a wake is pending anyway.
  }
}

void HttpClient::close() { conn_.reset(); }

// Resolves the host, tries its addresses in order and, for TLS, does the handshake. conn_ is set
// only at the very end; until then `c` owns everything and cleans up on an early return. The
// addresses and the handshake share one deadline.
bool HttpClient::connect(int64_t deadline, std::string& error) {
  conn_.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(url_.port);
  if (const int r = ::getaddrinfo(url_.host.c_str(), port.c_str(), &hints, &res); r != 0) {
    error = url_.host + ": " + gai_strerror(r);
    return false;
  }
  auto c = std::make_unique<Conn>();
  c->wake = wake_[0];
  c->cancelled = &cancelled_;
  error = url_.host + ": no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    c->fd = fd;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable once the
    // attempt is over, whether it worked or not, and SO_ERROR then tells which; its value is put
    // into errno for the message below.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
        (errno == EINPROGRESS && c->wait(POLLOUT, deadline))) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) break;
      errno = soerr;
    }
    error =
        url_.host + ":" + port + ": " +
        (steady_ms() >= deadline ? std::string("timed out connecting") : std::string(std::strerror(errno)));
    ::close(fd);
    // Marks the descriptor as gone, so that ~Conn() does not close the number a second time and
    // the test after the loop sees that no address worked.
    c->fd = -1;
  }
  ::freeaddrinfo(res);
  if (c->fd < 0) return false;
  // Sends the last, short segment of a request at once and does not hold it back for an
  // acknowledgement.
  const int one = 1;
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (url_.tls) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (!c->ssl) {
      error = "TLS: " + tls_error();
      return false;
    }
    SSL_set_fd(c->ssl, c->fd);
    in6_addr a6{};
    in_addr a4{};
    const bool literal =
        inet_pton(AF_INET, url_.host.c_str(), &a4) == 1 || inet_pton(AF_INET6, url_.host.c_str(), &a6) == 1;
    // An address is checked against the certificate's IP entries and a name against its host
    // names. Only a name goes out as SNI, which does not allow literal addresses.
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(c->ssl, url_.host.c_str());
      SSL_set1_host(c->ssl, url_.host.c_str());
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(c->ssl);
      if (r == 1) break;
      if (c->tls_wait(r, deadline)) continue;
      if (cancelled_) {
        error = "cancelled";
        return false;
      }
      // The verification result is looked at first, since it names the problem with the
      // certificate where the error queue gives only a general failure.
      const long verify = SSL_get_verify_result(c->ssl);
      error = url_.host + ": TLS: " +
              (verify != X509_V_OK       ? std::string(X509_verify_cert_error_string(verify))
               : steady_ms() >= deadline ? std::string("timed out in the handshake")
                                         : tls_error());
      return false;
    }
  }
  conn_ = std::move(c);
  return true;
}

HttpAnswer HttpClient::post(std::string_view path, std::string_view content_type, std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = "POST " + url_.path + std::string(path) + " HTTP/1.1\r\nHost: ";
  const bool v6 = url_.host.find(':') != std::string::npos;
  req += v6 ? "[" + url_.host + "]" : url_.host;
  // The port is named only when it is not the scheme's default: 8443 with https gives "Host:
  // name:8443", 443 just "Host: name".
  if (url_.port != (url_.tls ? 443 : 80)) req += ":" + std::to_string(url_.port);
  req += "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nAccept: application/json, application/problem+json\r\nUser-Agent: qm900-gateway\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  req.append(body);

  bool retry = false;
  // At most one repeat: the failure has dropped the connection, so the second exchange() opens a
  // new one, and `retry` is set only for a reused one.
  HttpAnswer a = exchange(req, retry);
  if (retry)  // the kept connection had been closed by the server: once more, on a new one
    a = exchange(req, retry);
  return a;
}

HttpAnswer HttpClient::exchange(const std::string& req, bool& retry) {
  HttpAnswer a;
  const bool reused = conn_ != nullptr;
  retry = false;
  const int64_t start = steady_ms();
  if (cancelled_) {
    a.error = "cancelled";
    return a;
  }
  if (!conn_ && !connect(start + options_.connect_ms, a.error)) return a;
  Conn& c = *conn_;
  // Starts after the connection stands, and covers sending and the whole answer together, so a
  // server that trickles bytes cannot extend it.
  const int64_t deadline = steady_ms() + options_.answer_ms;
  // Drops the connection, which leaves `c` dangling: callers return at once. `why` is taken by
  // value because it may be a copy of the a.error being replaced.
  auto failed = [&](std::string why, bool nothing_back) {
    conn_.reset();
    retry = reused && nothing_back;
    a.status = 0;
    a.body.clear();
    a.error = std::move(why);
    return a;
  };
  if (!c.send_all(req, deadline, a.error)) return failed(a.error, true);
  c.used = true;

  // The header, skipping 1xx answers.
  size_t end;
  std::string head;
  for (;;) {
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      if (c.in.size() > options_.max_header) return failed("the answer's header is too large", false);
      // Noted before the read. A reused connection that closes with nothing buffered was most
      // likely given up by the server while idle, and only then is the request repeated.
      const bool none_yet = c.in.empty();
      std::string err;
      const int r = c.fill(deadline, err);
      if (r == 0) return failed("the server closed the connection without an answer", none_yet);
      if (r < 0) return failed(err, false);
    }
    // Checked again, because the read that brought the end of the header may itself have gone past
    // the limit.
    if (end > options_.max_header) return failed("the answer's header is too large", false);
    head = c.in.substr(0, end);
    // What follows the blank line stays in the buffer: the start of the body, or after a 1xx the
    // next header.
    c.in.erase(0, end + 4);
    // HTTP/1.x NNN[ reason]
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    // "HTTP/1.1 200" is 12 characters, the shortest line accepted, with the status at 9 to 11. As
    // these are known to be digits, the stoi() below cannot throw.
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || line.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos ||
        (line.size() > 12 && line[12] != ' '))
      return failed("not an HTTP answer", false);
    a.status = std::stoi(head.substr(9, 3));
    if (a.status < 100 || a.status > 599) return failed("not an HTTP status", false);
    if (a.status >= 200) break;
  }

  // HTTP/1.0 closes after the answer unless a Connection field says keep-alive; HTTP/1.1 stays
  // open unless it says close.
  bool chunked = false, close_after = head[7] == '0';
  std::optional<uint64_t> length;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    const size_t next = head.find("\r\n", pos + 2);
    // `pos` stands on the line break before the field, hence the 2 skipped; the last field has no
    // break after it and runs to the end of `head`.
    std::string_view line(head.data() + pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return failed("a malformed field in the answer's header", false);
    const std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      const auto n = parse_number(value, 10);
      // A repeated field is accepted if it gives the same number. Two different lengths would
      // leave open where the body ends.
      if (!n || (length && *length != *n)) return failed("a Content-Length that is not one number", false);
      length = n;
    } else if (name == "transfer-encoding") {
      chunked = lower(value) == "chunked";
      if (!chunked) return failed("a transfer coding the client does not take", false);
    } else if (name == "connection") {
      const std::string v = lower(value);
      if (v.find("close") != std::string::npos)
        close_after = true;
      else if (v.find("keep-alive") != std::string::npos)
        close_after = false;
    }
  }

  // The body: kept up to max_body, the rest read and dropped.
  auto keep = [&](std::string_view part) {
    if (a.body.size() < options_.max_body) a.body.append(part.substr(0, options_.max_body - a.body.size()));
  };
  auto need = [&](size_t n) -> bool {
    while (c.in.size() < n) {
      std::string err;
      if (c.fill(deadline, err) <= 0) {
        a.error = err.empty() ? "the answer was cut short" : err;
        return false;
      }
    }
    return true;
  };
  // The next `n` bytes of the body, as they come.
  auto keep_next = [&](uint64_t n) -> bool {
    // Takes the body in pieces as they arrive, so a long one is never held whole. For 20000 bytes
    // with 16384 buffered, it takes those and loops for the remaining 3616.
    while (n > 0) {
      if (c.in.empty() && !need(1)) return false;
      const size_t take = c.in.size() < n ? c.in.size() : static_cast<size_t>(n);
      keep(std::string_view(c.in.data(), take));
      c.in.erase(0, take);
      n -= take;
    }
    return true;
  };
  // These answers have no body, whatever length their header gives; waiting for one would last
  // until the deadline.
  const bool no_body = a.status == 204 || a.status == 304;
  // Chunked is tested before the length, so it wins when the header has both.
  if (no_body) {
  } else if (chunked) {
    for (;;) {
      size_t eol;
      // Asking for one byte more than is buffered forces another read, until the size line is
      // complete or has passed 1024 bytes.
      while ((eol = c.in.find("\r\n")) == std::string::npos) {
        if (c.in.size() > 1024 || !need(c.in.size() + 1))
          return failed(a.error.empty() ? "a malformed chunk" : a.error, false);
      }
      std::string_view size_line(c.in.data(), eol);
      // An extension after ';' is ignored: "1a;x=y" is cut to "1a", which is 26 bytes of data
      // followed by a line break.
      size_line = trim(size_line.substr(0, size_line.find(';')));
      const auto size = parse_number(size_line, 16);
      if (!size) return failed("a malformed chunk", false);
      c.in.erase(0, eol + 2);
      if (*size == 0) {
        // Trailer fields up to the empty line.
        for (;;) {
          while ((eol = c.in.find("\r\n")) == std::string::npos)
            if (c.in.size() > options_.max_header || !need(c.in.size() + 1))
              return failed("a malformed chunk trailer", false);
          c.in.erase(0, eol + 2);
          // A break at position 0 is the empty line. Without trailer fields, "0" and two line
          // breaks end the body on the first round.
          if (eol == 0) break;
        }
        break;
      }
      if (!keep_next(*size)) return failed(a.error, false);
      if (!need(2) || c.in.compare(0, 2, "\r\n") != 0) return failed("a malformed chunk", false);
      c.in.erase(0, 2);
    }
  } else if (length) {
    if (!keep_next(*length)) return failed(a.error, false);
  } else {
    // To the end of the connection.
    keep(c.in);
    // Emptied after each read, so that what is beyond max_body takes no memory however much the
    // server sends.
    c.in.clear();
    for (;;) {
      std::string err;
      const int r = c.fill(deadline, err);
      if (r == 0) break;
      if (r < 0) return failed(err, false);
      keep(c.in);
      c.in.clear();
    }
    close_after = true;
  }
  // connect() leaves a text in a.error even when it succeeds, from its preset or from an address
  // that failed before, so a complete answer has to clear it.
  a.error.clear();
  if (close_after || !c.in.empty())
    conn_.reset();  // closed, or it sent more than its answer: not to be trusted for the next
  return a;
}

}  // namespace qm900::gateway
