// The capture server's HTTP client against a canned server on loopback:
// every way of framing an answer, answers that are not HTTP or too large,
// a server that never answers, a kept connection the server closed, and the
// URLs it takes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sink/http_client.h"

namespace qm900::gateway {
namespace {

// Serves one connection at a time: reads a request's header and body, then
// lets `answer` write what it likes; answer returns false to close.
class Canned {
 public:
  using Answer = std::function<bool(int fd, const std::string& request, int n)>;
  // The address keeps port 0, so the kernel picks a free one and tests running side by side do not
  // collide. The thread starts last, once the socket listens, so a client can connect as soon as
  // the constructor returns.
  explicit Canned(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ is set first, shutdown() then wakes a thread blocked in accept() on
  // Linux, and the descriptor is closed only after the join, when run() can no longer use it. The
  // join also waits for a connection still being read, so each test declares its client after the
  // server, to be destroyed before it.
  ~Canned() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // Each request is added before answer_ runs, so it is listed by the time its client can have a
  // reply.
  std::vector<std::string> requests;

 private:
  void run() {
    // Counts requests over all connections, not per connection, so an Answer can tell a repeated
    // request on a new connection from the first one.
    int n = 0;
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      // One turn per request on the same connection, until answer_ returns false or the peer
      // closes.
      for (;;) {
        std::string req;
        char buf[4096];
        size_t end;
        // If the peer closes before the blank line, the inner break leaves `end` at npos, which
        // the check after the loop takes as the end of the connection.
        while ((end = req.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          req.append(buf, static_cast<size_t>(r));
        }
        if (end == std::string::npos) break;
        const size_t cl = req.find("Content-Length: ");
        // The whole request is the header, its four-byte blank line and the body. The field name
        // with its colon and space is 16 characters, and stoul stops at the \r: for the body "{}"
        // this gives end + 4 + 2. The search is case-sensitive, and a request without the field
        // counts as having no body.
        const size_t want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
        while (req.size() < want) {
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          req.append(buf, static_cast<size_t>(r));
        }
        requests.push_back(req);
        if (!answer_(c, req, n++)) break;
      }
      ::close(c);
    }
  }
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  // Both atomics cross threads: the destructor sets stop_ for run(), and run() counts connections_
  // for the test to read.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// MSG_NOSIGNAL turns a peer that has gone into a false return instead of a SIGPIPE that would end
// the test program. A partly sent string is false too; an empty one is true without sending a
// byte.
bool put(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// The path's trailing slash is dropped in parsing, so post() to "/capture" asks for
// /epcis/capture.
HttpUrl loopback(int port) {
  return *parse_http_url("http://127.0.0.1:" + std::to_string(port) + "/epcis/", nullptr);
}

// The body is two bytes long, which the checks for "Content-Length: 2" and for the request's last
// six characters rely on.
HttpAnswer post(HttpClient& c) {
  return c.post("/capture", "application/ld+json", "{}", {{"Authorization", "Bearer t"}});
}

TEST(HttpClient, AnswersFramedEveryWay) {
  // A hundred times the max_body set below, so the client must read past what it keeps before it
  // can use the connection again.
  const std::string big(100000, 'x');
  const struct {
    const char* name;
    std::string answer;
    int status;
    std::string body;  // as kept: at most 1000 bytes
    bool kept_open;
  } cases[] = {
      {"content-length", "HTTP/1.1 202 Accepted\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok", 202, "ok",
       true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"no reason phrase", "HTTP/1.1 202\r\nContent-Length: 0\r\n\r\n", 202, "", true},
      {"chunked",
       "HTTP/1.1 400 Bad\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       400, "abcde", true},
      {"to the close", "HTTP/1.0 500 Oops\r\n\r\nthe end", 500, "the end", false},
      {"connection: close", "HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 1\r\n\r\n!", 409,
       "!", false},
      {"100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201, "",
       true},
      {"body beyond the bound", "HTTP/1.1 413 Big\r\nContent-Length: 100000\r\n\r\n" + big, 413,
       std::string(1000, 'x'), true},
  };
  for (const auto& c : cases) {
    // Returning false makes the server close, either because the case calls for it or because the
    // answer could not be sent.
    Canned server([&](int fd, const std::string&, int) { return put(fd, c.answer) && c.kept_open; });
    HttpClient::Options o;
    o.max_body = 1000;
    HttpClient client(loopback(server.port()), o);
    // The second round shows that the first answer was read to its exact end: bytes left over on a
    // kept connection would be taken for the start of the next answer.
    for (int round = 0; round < 2; ++round) {
      const HttpAnswer a = post(client);
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.error;
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // Two posts share one connection if it was kept, and need one each if the server closed it.
    EXPECT_EQ(server.connections(), c.kept_open ? 1 : 2) << c.name;
    ASSERT_FALSE(server.requests.empty());
    const std::string& req = server.requests[0];
    // rfind() from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(req.rfind("POST /epcis/capture HTTP/1.1\r\n", 0), 0u) << req;
    for (const char* field : {"Host: 127.0.0.1:", "Content-Type: application/ld+json\r\n",
                              "Content-Length: 2\r\n", "Authorization: Bearer t\r\n"})
      EXPECT_NE(req.find(field), std::string::npos) << field;
    // Four characters of blank line and two of body: nothing may follow the body.
    EXPECT_EQ(req.substr(req.size() - 6), "\r\n\r\n{}");
  }
}

TEST(HttpClient, WhatIsNoAnswer) {
  // The garbage case states its length, 15, because it begins with a NUL byte, at which a plain
  // literal would end.
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"garbage", std::string("\x00\xff not http\r\n\r\n", 15)},
      {"bad status", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"status not digits", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"status out of range", "HTTP/1.1 999 What\r\n\r\n"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"field without colon", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 0\r\n\r\n"},
      {"header without end", "HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'y')},
      {"closed at once", ""},
  };
  for (const auto& c : cases) {
    // Closes after every answer, so a client still waiting for the rest of a body or header sees
    // the connection end. The empty answer makes this a close without a single byte.
    Canned server([&](int fd, const std::string&, int) {
      put(fd, c.answer);
      return false;
    });
    HttpClient client(loopback(server.port()), HttpClient::Options{});
    const HttpAnswer a = post(client);
    // Status 0 with an error text is how post() reports that it got no usable answer.
    EXPECT_EQ(a.status, 0) << c.name;
    EXPECT_FALSE(a.error.empty()) << c.name;
  }
}

TEST(HttpClient, DeadlinesAndAKeptConnectionClosedMeanwhile) {
  {  // Never answers: the answer's deadline, not a hang.
    Canned server([](int, const std::string&, int) {
      // Three times the client's 200 ms, so the deadline passes well before the close. The
      // server's destructor waits for this sleep to finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return false;
    });
    HttpClient::Options o;
    o.answer_ms = 200;
    HttpClient client(loopback(server.port()), o);
    const HttpAnswer a = post(client);
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(a.error.find("timed out"), std::string::npos) << a.error;
  }
  {  // Keeps the first connection open, then closes it without a word: the
     // second request goes again on a new connection, once.
    Canned server([](int fd, const std::string&, int n) {
      // Request 0 is answered and its connection kept. Request 1 arrives on that same connection
      // and is dropped unanswered. Request 2 is the client's repeat of it on a new connection.
      if (n == 0) return put(fd, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
      if (n == 1) return false;
      return put(fd, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
    });
    HttpClient client(loopback(server.port()), HttpClient::Options{});
    EXPECT_EQ(post(client).status, 202);
    const HttpAnswer a = post(client);
    EXPECT_EQ(a.status, 202) << a.error;
    EXPECT_EQ(server.connections(), 2);
  }
  {  // Nobody listens.
    int port;
    {
      // Used only to obtain a port number: the inner block's end destroys the server and closes
      // its socket, so the connect that follows is refused.
      Canned gone([](int, const std::string&, int) { return false; });
      port = gone.port();
    }
    HttpClient client(loopback(port), HttpClient::Options{});
    const HttpAnswer a = post(client);
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(a.error.find("refused"), std::string::npos) << a.error;
  }
}

TEST(HttpClient, Urls) {
  // The accepted rows show what parsing normalises: the scheme in either case, port 80 or 443 when
  // none is given, no brackets around an IPv6 host and no trailing slash on the path. For refused
  // rows the columns after `ok` are never compared.
  const struct {
    const char* url;
    bool ok, tls;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080", true, false, "127.0.0.1", 8080, ""},
      {"HTTPS://epcis.example.com/api/v2/", true, true, "epcis.example.com", 443, "/api/v2"},
      {"https://[::1]:9443/x", true, true, "::1", 9443, "/x"},
      {"http://localhost", true, false, "localhost", 80, ""},
      {"ftp://host/", false, false, "", 0, ""},
      {"http://user:pw@host/", false, false, "", 0, ""},
      {"http://host/a?b=c", false, false, "", 0, ""},
      {"http://host:0/", false, false, "", 0, ""},
      {"http://host:65536/", false, false, "", 0, ""},
      {"http://host:/", false, false, "", 0, ""},
      {"http://:80/", false, false, "", 0, ""},
      {"http://ho st/", false, false, "", 0, ""},
      {"http://host/a b", false, false, "", 0, ""},
      {"http://[::1/", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto u = parse_http_url(c.url, &why);
    ASSERT_EQ(bool(u), c.ok) << c.url << ": " << why;
    if (!u) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
  }
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // Near misses: the first address past 127/8, a name that merely starts with localhost, and the
  // wildcard address.
  for (const char* h : {"128.0.0.1", "10.0.0.1", "localhost.example.com", "::2", "0.0.0.0", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

// The constructor itself must throw, so a wrong path shows up before any post() is tried.
TEST(HttpClient, CaFileThatDoesNotLoad) {
  HttpClient::Options o;
  o.ca_file = "/nonexistent/ca.pem";
  EXPECT_THROW(HttpClient(*parse_http_url("https://127.0.0.1:1/", nullptr), o), std::runtime_error);
}

}  // namespace
}  // namespace qm900::gateway
