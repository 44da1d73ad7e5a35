// Network readers against a scripted server on loopback: the URI forms and
// their refusals, the one frame receiver over a TCP stream however it is
// cut, IAC in frames, a closed peer as a gone device, and each way an
// rfc2217 open fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Limits.h"
#include "qm900_reader.h"
#include "platform/clock.h"
#include "transport/Network.h"
#include "transport/Pccomm.h"
#include "transport/Telnet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qm900::NetOpenError;
using qm900::NetTarget;

// One client at a time on a loopback port, `clients` of them one after the
// other; `script` runs on each accepted connection in a thread of its own.
class Server {
 public:
  explicit Server(const std::function<void(int fd)>& script, int clients = 1) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script, clients] {
      for (int i = 0; i < clients; ++i) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        script(fd);
        close(fd);
      }
    });
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void SendAll(int fd, const Bytes& b) {
  for (size_t at = 0; at < b.size();) {
    const ssize_t w = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
}

// Reads until `until` holds for what came (or the client closes, or 3 s).
Bytes ReadUntil(int fd, const std::function<bool(const Bytes&)>& until) {
  Bytes got;
  while (!until(got)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    uint8_t chunk[256];
    const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    got.insert(got.end(), chunk, chunk + r);
  }
  return got;
}

bool Holds(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

NetTarget Target(NetTarget::Kind kind, int port, int baud = 0) {
  NetTarget t;
  t.kind = kind;
  t.host = "127.0.0.1";
  t.port = port;
  t.baud = baud;
  return t;
}

// The serial reader's version answer, with 0xFF where a CRC may put it.
const Bytes kAnswer = {0x0D, 0x00, 0x21, 0x00, 0x01, 0x05, 0xFF, 0x03, 0x4E, 0x00, 0x14, 0xFF, 0x81, 0x39};

Bytes Receive(qm900::platform::SerialPort* port, bool* gone, int units = 5) {
  uint8_t buf[qm900::kBufSize];
  const int32_t n = qm900::ComReceiveFrame(port, buf, sizeof buf, units, gone);
  return Bytes(buf, buf + n);
}

// An rfc2217 server's side of a good set-up: agrees to the option and
// answers every request with what was asked.
void AgreeAndAnswer(int fd) {
  namespace t = qm900::telnet;
  SendAll(fd, {t::kIac, t::kDo, t::kOptComPort});
  const Bytes purge = {t::kIac, t::kSb, t::kOptComPort, t::kPurgeData, t::kPurgeBoth, t::kIac, t::kSe};
  const Bytes asked = ReadUntil(fd, [&](const Bytes& b) { return Holds(b, purge); });
  for (size_t i = 0; i + 3 < asked.size(); ++i) {
    if (asked[i] != t::kIac || asked[i + 1] != t::kSb || asked[i + 2] != t::kOptComPort) continue;
    Bytes answer = {t::kIac, t::kSb, t::kOptComPort, static_cast<uint8_t>(asked[i + 3] + t::kServerOffset)};
    size_t j = i + 4;
    for (; j + 1 < asked.size() && !(asked[j] == t::kIac && asked[j + 1] == t::kSe); ++j)
      answer.push_back(asked[j]);
    answer.insert(answer.end(), {t::kIac, t::kSe});
    SendAll(fd, answer);
  }
}

TEST(NetUri, FormsAndTheirCanonicalText) {
  const struct {
    const char* uri;
    const char* canonical;
  } good[] = {
      {"tcp://reader1.example:4001", "tcp://reader1.example:4001"},
      {"TCP://10.0.0.7:1", "tcp://10.0.0.7:1"},
      {"tcp://[::1]:65535", "tcp://[::1]:65535"},
      {"rfc2217://10.0.0.7:4001", "rfc2217://10.0.0.7:4001?baud=19200"},
      {"rfc2217://[fe80::1]:2217?baud=115200", "rfc2217://[fe80::1]:2217?baud=115200"},
  };
  for (const auto& g : good) {
    NetTarget t;
    EXPECT_EQ(qm900::ParseNetUri(g.uri, &t), nullptr) << g.uri;
    EXPECT_EQ(qm900::CanonicalNetUri(t), g.canonical);
  }
}

TEST(NetUri, RefusalsSayWhy) {
  const struct {
    const char* uri;
    const char* reason;  // a part of the reason
  } bad[] = {
      {"tcp://host", "no port"},
      {"tcp://host:", "no port"},
      {"tcp://:4001", "no host"},
      {"tcp://host:0", "out of range"},
      {"tcp://host:65536", "out of range"},
      {"tcp://host:123456", "not a decimal"},
      {"tcp://host:40a1", "not a decimal"},
      {"tcp://host:4001?baud=9600", "fixed on the server"},
      {"rfc2217://host:4001?parity=even", "unknown option"},
      {"rfc2217://host:4001?baud=12345", "none of the reader's"},
      {"tcp://::1:4001", "in brackets"},
      {"tcp://[::1:4001", "closing ']'"},
      {"tcp://[::1]4001", "no port"},
      {"tcp://[not-v6]:4001", "not an IPv6"},
      {"tcp://host name:4001", "neither a name"},
      {"tcp://host%eth0:4001", "neither a name"},
      {"tcp://host:4001/path", "nothing may follow"},
      {"tcp:host:4001", "written tcp://"},
  };
  for (const auto& b : bad) {
    NetTarget t;
    const char* why = qm900::ParseNetUri(b.uri, &t);
    ASSERT_NE(why, nullptr) << b.uri;
    EXPECT_NE(std::string(why).find(b.reason), std::string::npos) << b.uri << ": " << why;
  }
}

// The handle API takes the forms, and says why it does not: its reason is
// the parser's, for the network forms as for the local ones.
TEST(NetUri, HandleApiChecksAndExplains) {
  EXPECT_EQ(qm_check_uri("rfc2217://door-3.site:4001?baud=57600"), QM_OK);
  EXPECT_STREQ(qm_uri_reason("tcp://10.0.0.7:4001"), "");
  const struct {
    const char* uri;
    const char* reason;
  } bad[] = {
      {"tcp://10.0.0.7:4001?baud=9600", "fixed on the server"},
      {"tcp://10.0.0.7", "no port"},
      {"com:300", "1..255"},
      {"serial:/dev/ttyUSB0?parity=odd", "unknown option"},
      {"ftp://x:1", "no known scheme"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(qm_check_uri(b.uri), QM_E_URI) << b.uri;
    EXPECT_NE(std::string(qm_uri_reason(b.uri)).find(b.reason), std::string::npos) << qm_uri_reason(b.uri);
  }
  EXPECT_EQ(qm_check_uri(nullptr), QM_E_ARG);
  EXPECT_STRNE(qm_uri_reason(nullptr), "");
}

// The one frame receiver over the stream: a frame in three segments, and
// then two frames in one segment, read as a serial line reads them.
TEST(NetPort, FrameCutAcrossSegmentsOrJoinedIsReceivedAsOnALine) {
  Server server([](int fd) {
    ReadUntil(fd, [](const Bytes& b) { return b.size() >= 5; });
    SendAll(fd, Bytes(kAnswer.begin(), kAnswer.begin() + 1));
    Pause(30);
    SendAll(fd, Bytes(kAnswer.begin() + 1, kAnswer.begin() + 7));
    Pause(30);
    SendAll(fd, Bytes(kAnswer.begin() + 7, kAnswer.end()));
    ReadUntil(fd, [](const Bytes& b) { return b.size() >= 5; });
    Bytes two = kAnswer;
    two.insert(two.end(), kAnswer.begin(), kAnswer.end());
    SendAll(fd, two);
    ReadUntil(fd, [](const Bytes&) { return false; });  // until the client closes
  });
  NetOpenError e = NetOpenError::kNone;
  auto port = qm900::NetOpen(Target(NetTarget::kTcp, server.port()), 2000, &e);
  ASSERT_TRUE(port) << qm900::NetOpenErrorText(e);
  const uint8_t request[] = {0x04, 0x00, 0x21, 0xD9, 0x6A};
  bool gone = false;
  ASSERT_EQ(qm900::ComWrite(port.get(), request, 5), 5);
  EXPECT_EQ(Receive(port.get(), &gone), kAnswer);
  ASSERT_EQ(qm900::ComWrite(port.get(), request, 5), 5);
  Pause(50);  // both frames are in
  const Bytes got = Receive(port.get(), &gone);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(kAnswer.size())), kAnswer);
  EXPECT_FALSE(gone);
}

// rfc2217: a request's 0xFF goes out doubled, an answer's doubled 0xFF and
// a notification between its bytes come in as the frame alone.
TEST(NetPort, Rfc2217EscapesBothWays) {
  namespace t = qm900::telnet;
  const Bytes request = {0x05, 0x00, 0x66, 0xFF, 0x12, 0x34};
  Bytes heard;
  {
    Server server([&](int fd) {
      AgreeAndAnswer(fd);
      heard = ReadUntil(fd, [](const Bytes& b) { return b.size() >= 7; });
      Bytes answer;
      t::Escape(kAnswer.data(), 7, &answer);
      answer.insert(answer.end(), {t::kIac, t::kSb, t::kOptComPort, 107, 0x10, t::kIac, t::kSe});
      t::Escape(kAnswer.data() + 7, kAnswer.size() - 7, &answer);
      for (uint8_t b : answer) SendAll(fd, {b});  // a byte a segment, where it can
      ReadUntil(fd, [](const Bytes&) { return false; });
    });
    NetOpenError e = NetOpenError::kNone;
    auto port = qm900::NetOpen(Target(NetTarget::kRfc2217, server.port(), 57600), 2000, &e);
    ASSERT_TRUE(port) << qm900::NetOpenErrorText(e);
    ASSERT_EQ(qm900::ComWrite(port.get(), request.data(), 6), 6);
    bool gone = false;
    EXPECT_EQ(Receive(port.get(), &gone), kAnswer);
    port.reset();  // the server's script ends, and the server with it
  }
  EXPECT_EQ(heard, (Bytes{0x05, 0x00, 0x66, 0xFF, 0xFF, 0x12, 0x34}));
}

// A peer that closes, in the middle of a frame or between requests, is a
// device gone: the receive says so at once, and so does the next write.
TEST(NetPort, ClosedPeerIsGone) {
  Server server([](int fd) {
    ReadUntil(fd, [](const Bytes& b) { return b.size() >= 5; });
    SendAll(fd, Bytes(kAnswer.begin(), kAnswer.begin() + 4));
  });
  NetOpenError e = NetOpenError::kNone;
  auto port = qm900::NetOpen(Target(NetTarget::kTcp, server.port()), 2000, &e);
  ASSERT_TRUE(port);
  const uint8_t request[] = {0x04, 0x00, 0x21, 0xD9, 0x6A};
  ASSERT_EQ(qm900::ComWrite(port.get(), request, 5), 5);
  bool gone = false;
  const uint32_t t0 = qm900::platform::TickMs();
  EXPECT_EQ(Receive(port.get(), &gone, 25).size(), 4u);
  EXPECT_TRUE(gone);
  EXPECT_LT(qm900::platform::TickMs() - t0, 2000u);  // not the 5 s time-out
  EXPECT_EQ(qm900::ComWrite(port.get(), request, 5), -1);
  EXPECT_EQ(port->BytesWaiting(), -1);
}

// Each way an open fails ends within its time-out with its own reason.
TEST(NetOpen, FailuresEndInTimeWithTheirOwnError) {
  namespace t = qm900::telnet;
  int closed_port = 0;
  {
    Server gone([](int) {});  // a port nothing listens on once it is gone
    closed_port = gone.port();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(closed_port));
    // Accepted and closed at once: only the listener's going matters here.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  struct Case {
    const char* name;
    NetTarget::Kind kind;
    std::function<void(int)> script;
    int baud;
    NetOpenError expected;
    int clients = 1;
  } cases[] = {
      {"silent Telnet server", NetTarget::kRfc2217,
       [](int fd) { ReadUntil(fd, [](const Bytes&) { return false; }); }, 19200, NetOpenError::kTimeout},
      {"Telnet without RFC 2217", NetTarget::kRfc2217,
       [](int fd) {
         SendAll(fd, {t::kIac, t::kDont, t::kOptComPort});
         ReadUntil(fd, [](const Bytes&) { return false; });
       },
       19200, NetOpenError::kNotComPort},
      {"busy port: text, then closed", NetTarget::kRfc2217,
       [](int fd) {
         SendAll(fd, {t::kIac, t::kDo, t::kOptBinary, 'P', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e',
                      '\r', '\n'});
       },
       19200, NetOpenError::kClosed, 2},  // refused again when tried once more
      // Our own last connection still counted as the port's client: the
      // second try, a moment later, is taken.
      {"busy once, then free", NetTarget::kRfc2217,
       [busy = std::make_shared<bool>(true)](int fd) {
         if (std::exchange(*busy, false)) return;  // closed at once
         AgreeAndAnswer(fd);
         ReadUntil(fd, [](const Bytes&) { return false; });
       },
       19200, NetOpenError::kNone, 2},
      {"rate not taken", NetTarget::kRfc2217,
       [](int fd) {
         SendAll(fd, {t::kIac, t::kDo, t::kOptComPort});
         ReadUntil(fd, [](const Bytes& b) { return b.size() > 20; });
         SendAll(fd, {t::kIac, t::kSb, t::kOptComPort, 101, 0x00, 0x00, 0x25, 0x80, t::kIac, t::kSe});
         ReadUntil(fd, [](const Bytes&) { return false; });
       },
       115200, NetOpenError::kRate},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Server server(k.script, k.clients);
    NetOpenError e = NetOpenError::kNone;
    const uint32_t t0 = qm900::platform::TickMs();
    EXPECT_EQ(qm900::NetOpen(Target(k.kind, server.port(), k.baud), 600, &e) != nullptr,
              k.expected == NetOpenError::kNone);
    EXPECT_EQ(e, k.expected) << qm900::NetOpenErrorText(e);
    EXPECT_LT(qm900::platform::TickMs() - t0, 1500u);
  }
  NetOpenError e = NetOpenError::kNone;
  EXPECT_FALSE(qm900::NetOpen(Target(NetTarget::kTcp, closed_port), 600, &e));
  EXPECT_EQ(e, NetOpenError::kRefused);
}

}  // namespace
