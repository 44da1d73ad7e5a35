// Network readers: the URI forms, the connection's set-up, and the port that
// turns a socket (through the Telnet codec for rfc2217) into a serial line.
// The server's bytes are untrusted: what it sends is bounded as a serial
// port's input is.
#include "transport/Network.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "Limits.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "transport/Telnet.h"

namespace qm900 {
namespace {

constexpr char kTcp[] = "tcp://";
constexpr uint32_t kBusyRetryMs = 100;
constexpr char kRfc2217[] = "rfc2217://";

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (ch != prefix[i]) return false;
  }
  return true;
}

// A host name as DNS writes it: letters, digits, '-' and '.', labels of at
// most 63 and 253 in all. Nothing a resolver would take for something else
// (no '%', no spaces, no '/').
bool HostName(const std::string& h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.front() == '-') return false;
  size_t label = 0;
  for (char ch : h) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// The inside of [...]: hexadecimal digits, ':' and '.' (an IPv4 tail); the
// resolver judges the rest.
bool Ipv6Text(const std::string& h) {
  if (h.size() < 2 || h.size() > 45 || h.find(':') == std::string::npos) return false;
  for (char ch : h) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') ||
                    ch == ':' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// The port's bytes as the layers above read them: data only, the Telnet
// commands among them answered on the way.
class NetPort final : public platform::SerialPort {
 public:
  NetPort(std::unique_ptr<platform::Socket> socket, bool telnet)
      : socket_(std::move(socket)), telnet_(telnet) {}

  // The COM-PORT set-up of an rfc2217 connection (NetOpen).
  NetOpenError Negotiate(int baud, uint32_t t0, int timeout_ms);

  void PurgeInput() override {
    // The kernel's queue as well as ours: a late answer to an earlier
    // request must not be taken for the next one's.
    // Bounded: a server that never stops sending cannot hold the caller.
    for (int round = 0; round < kPurgeRounds; ++round) {
      in_.clear();
      Pump();
      if (in_.empty()) break;
    }
    in_.clear();
  }
  void PurgeOutput() override {}  // what TCP has taken cannot be called back

  int Write(const uint8_t* bytes, int n) override {
    if (n < 0 || closed_) return -1;
    if (!telnet_) return socket_->Write(bytes, n) == n ? n : -1;
    out_.clear();
    telnet::Escape(bytes, static_cast<size_t>(n), &out_);
    return Send(out_) ? n : -1;
  }

  int BytesWaiting() override {
    Pump();
    if (!in_.empty()) return static_cast<int>(in_.size());
    return closed_ ? -1 : 0;
  }

  int Read(uint8_t* dest, int n) override {
    Pump();
    const size_t take = std::min(in_.size(), static_cast<size_t>(n > 0 ? n : 0));
    std::copy_n(in_.begin(), take, dest);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
    return static_cast<int>(take);
  }

  int WaitReadable(int ms) override {
    const uint32_t t0 = platform::TickMs();
    for (;;) {
      Pump();
      if (!in_.empty()) return 1;
      if (closed_) return -1;
      // Telnet commands alone are no input: wait again for what is left.
      const uint32_t elapsed = platform::TickMs() - t0;
      if (ms <= 0 || elapsed >= static_cast<uint32_t>(ms)) return 0;
      const int r = socket_->WaitReadable(ms - static_cast<int>(elapsed));
      if (r < 0) {
        closed_ = true;
        return -1;
      }
      if (r == 0) return 0;
    }
  }

 private:
  // Takes what the socket holds into in_, never blocking, and at most one
  // byte beyond what a serial read takes (ComRead then discards the flood,
  // as it does a serial port's).
  void Pump() {
    uint8_t chunk[512];
    while (!closed_ && in_.size() <= static_cast<size_t>(kComReadMax)) {
      const int room = static_cast<int>(std::min(sizeof chunk, kComReadMax + 1 - in_.size()));
      const int got = socket_->Read(chunk, room);
      if (got < 0) closed_ = true;
      if (got <= 0) break;
      if (!telnet_) {
        in_.insert(in_.end(), chunk, chunk + got);
        continue;
      }
      reply_.clear();
      codec_.Feed(chunk, static_cast<size_t>(got), &in_, &reply_);
      if (!reply_.empty() && !Send(reply_)) closed_ = true;
    }
  }

  bool Send(const telnet::Bytes& bytes) {
    const int n = static_cast<int>(bytes.size());
    return socket_->Write(bytes.data(), n) == n;
  }

  // Waits until `done` holds, the connection ends or the time is up.
  template <typename Done>
  NetOpenError WaitFor(Done done, uint32_t t0, int timeout_ms) {
    for (;;) {
      Pump();
      if (done()) return NetOpenError::kNone;
      if (closed_) return NetOpenError::kClosed;
      const uint32_t elapsed = platform::TickMs() - t0;
      if (elapsed >= static_cast<uint32_t>(timeout_ms)) return NetOpenError::kTimeout;
      if (socket_->WaitReadable(timeout_ms - static_cast<int>(elapsed)) < 0) closed_ = true;
    }
  }

  static constexpr int kPurgeRounds = 4;
  std::unique_ptr<platform::Socket> socket_;
  const bool telnet_;
  bool closed_ = false;
  telnet::Client codec_;
  telnet::Bytes in_;     // data received and not yet read
  telnet::Bytes out_;    // a request, escaped
  telnet::Bytes reply_;  // the negotiation's answers
};

NetOpenError NetPort::Negotiate(int baud, uint32_t t0, int timeout_ms) {
  telnet::Bytes opening;
  codec_.Start(&opening);
  if (!Send(opening)) return NetOpenError::kClosed;
  NetOpenError e =
      WaitFor([&] { return codec_.com_port() != telnet::Client::ComPort::kAsked; }, t0, timeout_ms);
  if (e != NetOpenError::kNone) return e;
  if (codec_.com_port() == telnet::Client::ComPort::kRefused) return NetOpenError::kNotComPort;

  telnet::Bytes settings;
  const uint8_t size8 = 8, parity = telnet::kParityNone, stop = telnet::kStopOne,
                control = telnet::kControlNoFlow, purge = telnet::kPurgeBoth;
  telnet::SetBaudRequest(static_cast<uint32_t>(baud), &settings);
  telnet::ComPortRequest(telnet::kSetDataSize, &size8, 1, &settings);
  telnet::ComPortRequest(telnet::kSetParity, &parity, 1, &settings);
  telnet::ComPortRequest(telnet::kSetStopSize, &stop, 1, &settings);
  telnet::ComPortRequest(telnet::kSetControl, &control, 1, &settings);
  telnet::ComPortRequest(telnet::kPurgeData, &purge, 1, &settings);
  codec_.ForgetAnswers();
  if (!Send(settings)) return NetOpenError::kClosed;
  // The server answers every request (RFC 2217), in its own order. The
  // rate's answer is the one that matters; the others are waited for within
  // the same time, and a server that leaves one out is not failed for it.
  const uint8_t asked[] = {telnet::kSetBaudRate, telnet::kSetDataSize, telnet::kSetParity,
                           telnet::kSetStopSize, telnet::kSetControl,  telnet::kPurgeData};
  e = WaitFor(
      [&] {
        return std::all_of(std::begin(asked), std::end(asked),
                           [&](uint8_t c) { return codec_.answer(c).seen; });
      },
      t0, timeout_ms);
  if (e == NetOpenError::kClosed) return e;
  const telnet::Client::Answer& rate = codec_.answer(telnet::kSetBaudRate);
  if (!rate.seen) return NetOpenError::kTimeout;
  const uint32_t took = rate.length == 4 ? (uint32_t{rate.value[0]} << 24 | uint32_t{rate.value[1]} << 16 |
                                            uint32_t{rate.value[2]} << 8 | rate.value[3])
                                         : 0;
  if (took != static_cast<uint32_t>(baud)) return NetOpenError::kRate;
  in_.clear();  // whatever the line held before the purge
  return NetOpenError::kNone;
}

NetOpenError FromConnectError(platform::ConnectError e) {
  switch (e) {
    case platform::ConnectError::kNone:
      return NetOpenError::kNone;
    case platform::ConnectError::kNoHost:
      return NetOpenError::kNoHost;
    case platform::ConnectError::kRefused:
      return NetOpenError::kRefused;
    case platform::ConnectError::kTimeout:
      return NetOpenError::kTimeout;
    case platform::ConnectError::kUnreachable:
      return NetOpenError::kUnreachable;
    case platform::ConnectError::kOther:
      break;
  }
  return NetOpenError::kUnreachable;
}

}  // namespace

bool IsNetUri(const std::string& uri) {
  return StartsWithNoCase(uri, "tcp:") || StartsWithNoCase(uri, "rfc2217:");
}

const char* ParseNetUri(const std::string& uri, NetTarget* out) {
  NetTarget t;
  std::string rest;
  if (StartsWithNoCase(uri, kTcp)) {
    t.kind = NetTarget::kTcp;
    rest = uri.substr(sizeof kTcp - 1);
  } else if (StartsWithNoCase(uri, kRfc2217)) {
    t.kind = NetTarget::kRfc2217;
    rest = uri.substr(sizeof kRfc2217 - 1);
    t.baud = kDefaultBaud;
  } else if (IsNetUri(uri)) {
    return "a network reader is written tcp://HOST:PORT or rfc2217://HOST:PORT?baud=N";
  } else {
    return "not a network URI";
  }
  const size_t q = rest.find('?');
  const std::string authority = rest.substr(0, q);
  if (authority.find('/') != std::string::npos) return "nothing may follow HOST:PORT but ?baud=N";
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return "an IPv6 address lacks its closing ']'";
    t.host = authority.substr(1, close - 1);
    if (!Ipv6Text(t.host)) return "not an IPv6 address between '[' and ']'";
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return "no port: write HOST:PORT";
    port_text = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return "no port: write HOST:PORT";
    t.host = authority.substr(0, colon);
    if (t.host.find(':') != std::string::npos) return "an IPv6 address goes in brackets: [ADDRESS]:PORT";
    if (t.host.empty()) return "no host: write HOST:PORT";
    if (!HostName(t.host)) return "the host is neither a name nor an address";
    port_text = authority.substr(colon + 1);
  }
  if (port_text.empty()) return "no port: write HOST:PORT";
  if (!ParseDecimal(port_text, 5, &t.port)) return "the port is not a decimal number";
  if (t.port < 1 || t.port > 65535) return "the port is out of range (1..65535)";
  if (q != std::string::npos) {
    const std::string query = rest.substr(q + 1);
    static const char kBaud[] = "baud=";
    if (query.compare(0, sizeof kBaud - 1, kBaud) != 0) return "unknown option: only ?baud=N is known";
    if (t.kind == NetTarget::kTcp) {
      return "tcp:// takes no ?baud=: the device server's port settings are fixed on the server "
             "(rfc2217:// sets them)";
    }
    if (const char* why = ParseBaudQuery(query, &t.baud)) return why;
  }
  *out = t;
  return nullptr;
}

bool ParseDecimal(const std::string& s, size_t digits, int* out) {
  if (s.empty() || s.size() > digits) return false;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

const char* ParseBaudQuery(const std::string& query, int* baud) {
  static const char kBaud[] = "baud=";
  if (query.compare(0, sizeof kBaud - 1, kBaud) != 0) return "unknown option: only ?baud=N is known";
  int b = 0;
  if (!ParseDecimal(query.substr(sizeof kBaud - 1), 6, &b) || !KnownBaud(b)) return UnknownRateReason();
  *baud = b;
  return nullptr;
}

const char* UnknownRateReason() {
  // Built once from the list, so that the text names what KnownBaud takes.
  static const std::string text = [] {
    std::string t = "the rate is none of the reader's: ";
    const size_t n = sizeof kBaudRates / sizeof kBaudRates[0];
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) t += i + 1 == n ? " or " : ", ";
      t += std::to_string(kBaudRates[i]);
    }
    return t;
  }();
  return text.c_str();
}

std::string CanonicalNetUri(const NetTarget& t) {
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.kind == NetTarget::kTcp) return kTcp + host + ":" + std::to_string(t.port);
  return kRfc2217 + host + ":" + std::to_string(t.port) + "?baud=" + std::to_string(t.baud);
}

const char* NetOpenErrorText(NetOpenError e) {
  switch (e) {
    case NetOpenError::kNone:
      return "connected";
    case NetOpenError::kNoHost:
      return "the host name does not resolve";
    case NetOpenError::kRefused:
      return "the device server refused the connection (nothing listens on that port)";
    case NetOpenError::kTimeout:
      return "no answer from the device server within the time-out";
    case NetOpenError::kUnreachable:
      return "the device server cannot be reached (no route)";
    case NetOpenError::kNotComPort:
      return "the Telnet server refused the COM-PORT option (no RFC 2217 there)";
    case NetOpenError::kRate:
      return "the device server did not take the rate";
    case NetOpenError::kClosed:
      return "the device server closed the connection while it was set up (is another client on the port?)";
  }
  return "unknown";
}

namespace {

// One connect and, for rfc2217, one Telnet set-up, within what is left of
// timeout_ms since t0.
std::unique_ptr<platform::SerialPort> OpenOnce(const NetTarget& target, uint32_t t0, int timeout_ms,
                                               NetOpenError* error) {
  const uint32_t elapsed = platform::TickMs() - t0;
  if (elapsed >= static_cast<uint32_t>(timeout_ms)) {
    *error = NetOpenError::kTimeout;
    return nullptr;
  }
  platform::ConnectError ce = platform::ConnectError::kNone;
  std::unique_ptr<platform::Socket> socket =
      platform::ConnectTcp(target.host, target.port, timeout_ms - static_cast<int>(elapsed), &ce);
  if (!socket) {
    *error = FromConnectError(ce);
    return nullptr;
  }
  auto port = std::make_unique<NetPort>(std::move(socket), target.kind == NetTarget::kRfc2217);
  if (target.kind == NetTarget::kRfc2217) {
    *error = port->Negotiate(target.baud, t0, timeout_ms);
    if (*error != NetOpenError::kNone) return nullptr;
  }
  *error = NetOpenError::kNone;
  return port;
}

}  // namespace

std::unique_ptr<platform::SerialPort> NetOpen(const NetTarget& target, int timeout_ms, NetOpenError* error) {
  const uint32_t t0 = platform::TickMs();
  std::unique_ptr<platform::SerialPort> port = OpenOnce(target, t0, timeout_ms, error);
  // A server hangs up during the set-up when it still counts our own last
  // connection (closed a moment ago: a reopen at a new rate, the probe's
  // next rate) as the one client it takes. Once more, a little later, within
  // the same time-out; a port that another client really holds refuses again.
  const uint32_t elapsed = platform::TickMs() - t0;
  if (!port && *error == NetOpenError::kClosed &&
      elapsed + kBusyRetryMs < static_cast<uint32_t>(timeout_ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
    port = OpenOnce(target, t0, timeout_ms, error);
  }
  return port;
}

}  // namespace qm900
