// A plain HTTP/1.1 client over loopback for the tests and the benchmark of
// the gateway's status page: one request per connection, the answer read
// whole (Content-Length, chunked, or up to the close) or handed over piece
// by piece as it streams. Every read is bounded by the client's timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm900::test {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// The status is filled in only once the header section has been read, so a failed connect, send or
// status line leaves it at -1 with error set. A body that breaks off later leaves the real status
// and sets error as well, so a test that needs the whole body looks at both.
struct HttpAnswer {
  int status = -1;     // -1: no answer (see error)
  HttpFields headers;  // names in lower case
  std::string body;
  std::string error;

  explicit operator bool() const { return status > 0; }
  size_t count(std::string_view name) const {
    // Stored names are already in lower case, so only the argument is folded. Repeated fields are
    // kept as separate entries, which lets a test check that a field was sent exactly once.
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower(name); }));
  }
  // The first value of the field, or "".
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == lower(name)) return v;
    return {};
  }
  static std::string lower(std::string_view s) {
    std::string out(s);
    // Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above
    // 127 stay as they are.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
  }
};

class HttpClient {
 public:
  // The timeout bounds a single wait on the socket, not the exchange as a whole: an answer that
  // keeps trickling in may take longer.
  explicit HttpClient(int port, int timeout_s = 10) : port_(port), timeout_s_(timeout_s) {}

  HttpAnswer get(const std::string& path, const HttpFields& fields = {}) const {
    return request("GET", path, fields);
  }
  HttpAnswer head(const std::string& path, const HttpFields& fields = {}) const {
    return request("HEAD", path, fields);
  }

  HttpAnswer request(const std::string& method, const std::string& path, const HttpFields& fields = {},
                     const std::string& body = std::string()) const {
    return exchange(method, path, fields, body, nullptr);
  }

  // A streamed answer: `piece` gets the body as it comes (chunks decoded)
  // and returns false to hang up. The answer's body stays empty.
  HttpAnswer stream(const std::string& path, const HttpFields& fields,
                    const std::function<bool(std::string_view)>& piece) const {
    return exchange("GET", path, fields, std::string(), &piece);
  }

 private:
  // `piece` is borrowed for the length of the call; null means the body is collected in the
  // answer.
  HttpAnswer exchange(const std::string& method, const std::string& path, const HttpFields& fields,
                      const std::string& body, const std::function<bool(std::string_view)>* piece) const {
    HttpAnswer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect() because on Linux the send timeout bounds the connect as well.
    timeval tv{timeout_s_, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      a.error = "cannot connect";
      return a;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n";
    for (const auto& [n, v] : fields) req += n + ": " + v + "\r\n";
    // A POST, PUT or PATCH with an empty body still announces Content-Length: 0; a plain GET sends
    // neither field.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Asks the server to close after its answer, which is what ends a body that has neither a
    // length nor chunks.
    req += "Connection: close\r\n\r\n" + body;
    // A short count, as after a send timeout, is a failure too. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      a.error = "cannot send";
      return a;
    }
    Reader r{fd, std::string(), false};
    read_answer(r, method == "HEAD", a, piece);
    ::close(fd);
    return a;
  }

  // Bytes received beyond what was asked for stay in buf, so line() and take() can be mixed
  // freely. It borrows the descriptor; exchange() closes it.
  struct Reader {
    int fd;
    std::string buf;
    bool eof = false;
    bool more()  // false at the end or on a time-out
    {
      if (eof) return false;
      char tmp[16384];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // A close, an error and a timeout all latch eof, so later reads fail at once instead of
      // waiting for the timeout again.
      if (n <= 0) {
        eof = true;
        return false;
      }
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool line(std::string& out) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos)
        if (!more()) return false;
      out = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      return true;
    }
    bool take(size_t n, std::string& out) {
      while (buf.size() < n)
        if (!more()) return false;
      out = buf.substr(0, n);
      buf.erase(0, n);
      return true;
    }
  };

  static void read_answer(Reader& r, bool head, HttpAnswer& a,
                          const std::function<bool(std::string_view)>* piece) {
    std::string line;
    // "HTTP/1.1 200" is 12 characters long, with the code starting at offset 9.
    if (!r.line(line) || line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
      a.error = "no status line";
      return;
    }
    const int status = std::atoi(line.c_str() + 9);
    while (r.line(line) && !line.empty()) {
      const size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      // Drops leading spaces; for a value of nothing but spaces the search gives npos and the
      // erase empties it.
      value.erase(0, value.find_first_not_of(' '));
      a.headers.emplace_back(HttpAnswer::lower(line.substr(0, colon)), value);
    }
    a.status = status;
    auto deliver = [&](const std::string& data) {
      if (piece) return (*piece)(data);
      a.body += data;
      return true;
    };
    // An answer to HEAD may carry a Content-Length though no body follows, so waiting for one
    // would only run into the timeout.
    if (head) return;
    if (a.header("transfer-encoding") == "chunked") {
      for (;;) {
        if (!r.line(line)) {
          a.error = "cut off inside a chunk";
          return;
        }
        // The hex parse stops at the first other character, so a chunk extension is ignored:
        // "1a;x=y" gives 26.
        const size_t size = std::strtoul(line.c_str(), nullptr, 16);
        std::string data;
        // Takes the CRLF after the data along with it and cuts it off again: for "4", "Wiki" six
        // bytes are taken and four delivered. The chunk of size 0 ends the body.
        if (size == 0 || !r.take(size + 2, data) || !deliver(data.substr(0, size))) return;
      }
    }
    if (const std::string length = a.header("content-length"); !length.empty()) {
      std::string data;
      if (!r.take(std::strtoul(length.c_str(), nullptr, 10), data)) a.error = "cut off";
      deliver(data);
      return;
    }
    // Body bytes that arrived together with the headers are already in buf, so they are delivered
    // before the first wait for more.
    do {  // up to the close
      if (!r.buf.empty() && !deliver(std::exchange(r.buf, std::string()))) return;
    } while (r.more());
  }

  int port_;
  int timeout_s_;
};

}  // namespace qm900::test
