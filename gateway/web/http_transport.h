// A small HTTP/1.1 server for a read-only face: one thread polls every
// connection, answers one request per connection, and bounds everything a
// peer can make it hold. It knows no route; a handler turns each request
// into an answer, which is either whole or an open-ended stream.
//
// What a peer can cost it, whoever it is (nothing here knows a token):
// - descriptors: at most `connections` at once. At the cap, a new
//   connection pushes out the oldest one still sending its header; when
//   every connection is answering, the new one is refused (503). Accepting
//   backs off when the process is out of descriptors instead of spinning.
// - memory: the header is read into one buffer of at most the request line
//   plus the header section plus one read; beyond the bounds the answer is
//   414 (request line) or 431 (a field, the section, the number of fields).
//   A body is never read. A stream is asked for more only while its unsent
//   output is under `stream_buffer`. Freed buffers are handed back to the
//   system once a burst is over.
// - time: no byte within `idle_ms` closes the connection; a header not
//   complete within `header_ms` of the connection is answered 408; a peer
//   that takes nothing of its answer for `write_stall_ms` is dropped.
// Range, Expect and bodies are ignored: every answer is whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm900::gateway {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET"
  std::string target;   // as sent: "/api/status?x=1"
  std::string path;     // the target up to '?'
  int minor = 1;        // HTTP/1.<minor>: 0 or 1
  HttpHeaders headers;  // names in lower case, values trimmed, in the order sent
  std::string peer;     // "127.0.0.1", "::1"

  // The first value of the field `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// An open-ended body (Server-Sent Events). The server asks it for more,
// on its own thread, once the time it named has come and the peer has taken
// most of what it was given; it must not block.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Appends what is due to `out` and sets when to be asked again (steady
  // clock, ms). false: the stream ends after `out`.
  virtual bool pull(int64_t now_ms, std::string& out, int64_t& next_ms) = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;                 // Content-Length, Transfer-Encoding and Connection are the server's
  std::string body;                    // not sent for HEAD (its length is)
  std::shared_ptr<HttpStream> stream;  // set: the body comes from it, until it or the peer ends
};

class HttpServer {
 public:
  struct Limits {
    unsigned connections = 64;
    size_t request_line = 8192;       // bytes, without its line end
    size_t header_field = 8192;       // bytes of one field line
    size_t header_bytes = 64 * 1024;  // the whole header section
    unsigned header_fields = 100;
    unsigned idle_ms = 2000;           // to the first byte of the request
    unsigned header_ms = 10000;        // to the end of the header, from the connection
    unsigned write_stall_ms = 5000;    // unsent output and no progress
    size_t stream_buffer = 64 * 1024;  // a stream is not asked for more beyond this
    unsigned linger_ms = 1000;         // reading what follows an answer before closing
  };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  struct Stats {
    unsigned connections = 0;  // open now
    uint64_t refused = 0;      // connections refused or pushed out at the cap
    uint64_t rejected = 0;     // requests answered 400, 408, 414 or 431
  };

  // `common` goes into every answer that does not set the same field,
  // the server's own error answers included.
  HttpServer(Limits limits, HttpHeaders common, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (port 0: any free one); throws std::runtime_error
  // with the reason. Then serves from a thread of its own.
  void start(const std::string& host, int port);
  // Ends the streams (a last chunk, as far as the peer takes it at once),
  // closes every connection and the listener, and waits for the thread.
  void stop();

  int port() const { return port_; }
  Stats stats() const;

 private:
  struct Conn;
  void run();
  void accept_ready(int64_t now);
  void read_ready(Conn& c, int64_t now);
  void on_header(Conn& c, int64_t now);
  void answer(Conn& c, HttpResponse r, bool head, int64_t now);
  void fail(Conn& c, int status, int64_t now);
  void pull(Conn& c, int64_t now);
  void flush(Conn& c, int64_t now);
  void start_linger(Conn& c, int64_t now);
  int64_t deadline(const Conn& c) const;
  void expire(Conn& c, int64_t now);
  void close_conn(Conn& c);
  void give_back_memory();

  const Limits limits_;
  const HttpHeaders common_;
  const Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Conn>> conns_;  // oldest first
  int64_t accept_after_ = 0;                  // out of descriptors: accepting resumes then
  int64_t emfile_logged_ = 0;
  size_t buffered_peak_ = 0;  // since memory was last given back

  std::atomic<unsigned> open_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> rejected_{0};
};

// Equal but for the case of ASCII letters, as HTTP compares field names,
// schemes and host names.
bool iequals(std::string_view a, std::string_view b);

// "Not Found" for 404; "Error" for a code it does not know.
const char* http_reason(int status);

}  // namespace qm900::gateway
