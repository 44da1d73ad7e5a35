// An HTTP/1.1 client for one server at a time (the EPCIS capture server):
// POST with a body, the answer's status and the start of its body back.
// Plain TCP or TLS (OpenSSL: the peer's certificate checked against the
// system's CA store or a given CA file, and its name against the URL's
// host). One connection, kept open between requests while the server keeps
// it; everything the server sends is bounded, and every wait has a deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm900::gateway {

struct HttpUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 80;
  std::string path;  // "" or "/base", without a trailing '/'
};

// http[s]://host[:port][/path]; no user info, query or fragment. nullopt
// with the reason in *why.
std::optional<HttpUrl> parse_http_url(std::string_view url, std::string* why);
// localhost, 127.0.0.0/8 or ::1: a plain connection that never leaves the machine.
bool is_loopback_host(std::string_view host);

struct HttpAnswer {
  int status = 0;    // 0: no answer (error says why)
  std::string body;  // at most Options::max_body bytes of it
  std::string error;
};

class HttpClient {
 public:
  struct Options {
    std::string ca_file;          // "": the system's CA store
    unsigned connect_ms = 5000;   // to connected (and through the TLS handshake)
    unsigned answer_ms = 30000;   // from the request's first byte to its answer's last
    size_t max_body = 64 * 1024;  // of an answer's body kept; the rest read and dropped
    size_t max_header = 32 * 1024;
  };

  // Throws std::runtime_error when TLS cannot be set up (a CA file that
  // does not load).
  HttpClient(HttpUrl url, Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to the URL's path + `path`. `headers` are sent as they
  // are (the caller's to keep secret). A connection kept from before that
  // the server has closed meanwhile is replaced once, before any answer.
  HttpAnswer post(std::string_view path, std::string_view content_type, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& headers);
  void close();
  // From another thread: the request in progress, and every later one,
  // give up at once (for a stop).
  void cancel();

 private:
  struct Conn;
  bool connect(int64_t deadline, std::string& error);
  HttpAnswer exchange(const std::string& request, bool& retry);

  const HttpUrl url_;
  const Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::unique_ptr<Conn> conn_;
  int wake_[2] = {-1, -1};  // cancel() writes to [1]; every wait polls [0] too
  std::atomic<bool> cancelled_{false};
};

}  // namespace qm900::gateway
