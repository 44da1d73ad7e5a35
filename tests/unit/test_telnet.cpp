// The Telnet/RFC 2217 codec: escapes that survive any cut of the stream, the
// negotiation's answers (and the ones it must not give), the server's
// COM-PORT answers and notifications.
#include <gtest/gtest.h>

#include <vector>

#include "transport/Telnet.h"

namespace {

namespace t = qm900::telnet;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t IAC = t::kIac, SB = t::kSb, SE = t::kSe, WILL = t::kWill, WONT = t::kWont, DO = t::kDo,
                  DONT = t::kDont, COM = t::kOptComPort;

struct Fed {
  Bytes data, reply;
};

// Feeds `in` to a started client in pieces of `piece` bytes (0: at once).
Fed FeedIn(t::Client& c, const Bytes& in, size_t piece = 0) {
  Fed f;
  if (piece == 0) piece = in.size() + 1;
  for (size_t at = 0; at < in.size(); at += piece) {
    c.Feed(in.data() + at, std::min(piece, in.size() - at), &f.data, &f.reply);
  }
  return f;
}

TEST(Telnet, EscapeDoublesEveryIacAndNothingElse) {
  Bytes out;
  const Bytes data = {0x04, 0xFF, 0x00, 0xFF, 0xFF, 0xFE};
  t::Escape(data.data(), data.size(), &out);
  EXPECT_EQ(out, (Bytes{0x04, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
}

// Every cut of a stream that mixes escaped data, a negotiation and a
// subnegotiation (with an escaped 0xFF inside its value) gives the same
// data and the same state as the whole stream in one read.
TEST(Telnet, AnyCutOfTheStreamDecodesAlike) {
  const Bytes stream = {0x0D, 0xFF, 0xFF, 0x21, IAC,  DO,   COM,  0x00, IAC, SB,   COM,
                        101,  0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, IAC,  SE,  0xFF, 0xFF,
                        0x7F, IAC,  SB,   COM,  107,  0x30, IAC,  SE,   0x01};
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    t::Client c;
    Bytes opening;
    c.Start(&opening);
    const Fed f = FeedIn(c, stream, piece);
    SCOPED_TRACE(piece);
    EXPECT_EQ(f.data, (Bytes{0x0D, 0xFF, 0x21, 0x00, 0xFF, 0x7F, 0x01}));
    EXPECT_TRUE(f.reply.empty());  // DO COM-PORT answers our own WILL
    EXPECT_EQ(c.com_port(), t::Client::ComPort::kAgreed);
    const auto& rate = c.answer(t::kSetBaudRate);
    ASSERT_TRUE(rate.seen);
    EXPECT_EQ(Bytes(rate.value, rate.value + rate.length), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(c.modem_state(), 0x30);
  }
}

TEST(Telnet, StartOffersComPortAndBinaryAndAsksBinaryOfTheServer) {
  t::Client c;
  Bytes out;
  c.Start(&out);
  EXPECT_EQ(out, (Bytes{IAC, WILL, COM, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
}

// What the client answers to the server's requests and offers. An answer
// to what we asked for gets no answer back (no loops); what we do not want
// is declined once.
TEST(Telnet, NegotiationAnswers) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes reply;
    t::Client::ComPort com;
  } cases[] = {
      {"server agrees to COM-PORT", {IAC, DO, COM}, {}, t::Client::ComPort::kAgreed},
      {"server refuses COM-PORT", {IAC, DONT, COM}, {}, t::Client::ComPort::kRefused},
      {"server takes binary both ways", {IAC, DO, 0, IAC, WILL, 0}, {}, t::Client::ComPort::kAsked},
      {"echo offered: declined", {IAC, WILL, 1}, {IAC, DONT, 1}, t::Client::ComPort::kAsked},
      {"echo offered twice: declined each time",
       {IAC, WILL, 1, IAC, WILL, 1},
       {IAC, DONT, 1, IAC, DONT, 1},
       t::Client::ComPort::kAsked},
      {"terminal type asked: refused", {IAC, DO, 24}, {IAC, WONT, 24}, t::Client::ComPort::kAsked},
      {"server says it won't echo: nothing to say",
       {IAC, WONT, 1, IAC, DONT, 1},
       {},
       t::Client::ComPort::kAsked},
      {"server takes binary back: acknowledged",
       {IAC, DO, 0, IAC, DONT, 0},
       {IAC, WONT, 0},
       t::Client::ComPort::kAsked},
      {"NOP and GA are ignored", {IAC, 241, IAC, 249}, {}, t::Client::ComPort::kAsked},
      {"signature asked: ours",
       {IAC, SB, COM, 0, IAC, SE},
       {IAC, SB, COM, 0, 'Q', 'M', '9', '0', '0', IAC, SE},
       t::Client::ComPort::kAsked},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    t::Client c;
    Bytes opening;
    c.Start(&opening);
    const Fed f = FeedIn(c, k.in);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(f.reply, k.reply);
    EXPECT_EQ(c.com_port(), k.com);
  }
}

// A refusal's confirmation is not answered again: two peers that each
// answered every message would send each other the same three bytes for ever.
TEST(Telnet, RefusedOptionStaysRefusedWithoutAnsweringItsConfirmation) {
  t::Client c;
  Bytes opening;
  c.Start(&opening);
  Fed f = FeedIn(c, {IAC, DO, 24});
  EXPECT_EQ(f.reply, (Bytes{IAC, WONT, 24}));
  f = FeedIn(c, {IAC, DONT, 24});  // the server acknowledges
  EXPECT_TRUE(f.reply.empty());
}

TEST(Telnet, NotificationsAndFlowControlAreKept) {
  t::Client c;
  Bytes opening;
  c.Start(&opening);
  FeedIn(c, {IAC, SB, COM, 106, 0x60, IAC, SE, IAC, SB, COM, 108, IAC, SE});
  EXPECT_EQ(c.line_state(), 0x60);
  EXPECT_TRUE(c.suspended());
  FeedIn(c, {IAC, SB, COM, 109, IAC, SE});
  EXPECT_FALSE(c.suspended());
}

// Hostile subnegotiations: far too long, of another option, broken off by
// a command, an unknown COM-PORT code. None reaches the data or overruns.
TEST(Telnet, MalformedSubnegotiationsAreDropped) {
  t::Client c;
  Bytes opening;
  c.Start(&opening);
  Bytes in = {IAC, SB, COM, 101};
  in.insert(in.end(), 500, 0x41);
  in.insert(in.end(), {IAC, SE, 0x01, IAC,  SB,  24, 0,   'x', IAC, SE,  0x02, IAC, SB, COM, 107, 9,
                       IAC, DO, COM,  0x03, IAC, SB, COM, 250, 1,   IAC, SE,   IAC, SB, IAC, SE,  0x04});
  const Fed f = FeedIn(c, in);
  EXPECT_EQ(f.data, (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(c.answer(t::kSetBaudRate).length, 4u);  // cut to the value's size
  EXPECT_EQ(c.modem_state(), 0);                    // the broken-off one was dropped
  EXPECT_EQ(c.com_port(), t::Client::ComPort::kAgreed);
}

TEST(Telnet, RequestsEscapeTheirValues) {
  Bytes out;
  t::SetBaudRequest(0x0000FFFF, &out);  // no reader rate, but a value with 0xFF in it
  EXPECT_EQ(out, (Bytes{IAC, SB, COM, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}));
  out.clear();
  t::SetBaudRequest(115200, &out);
  EXPECT_EQ(out, (Bytes{IAC, SB, COM, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
}

}  // namespace
