// Telnet with the COM-PORT option, the client's side (RFC 854, 1143, 2217).
#include "transport/Telnet.h"

#include <algorithm>
#include <cstring>

namespace qm900::telnet {
namespace {

// What a client tells a server that asks who it is (SIGNATURE with no text).
constexpr char kOurSignature[] = "QM900";

}  // namespace

// A lone 255 in the data would read as the start of a command, so {1, 255, 2} goes out as {1, 255,
// 255, 2}. Appends without clearing *out.
void Escape(const uint8_t* data, size_t n, Bytes* out) {
  for (size_t i = 0; i < n; ++i) {
    out->push_back(data[i]);
    if (data[i] == kIac) out->push_back(kIac);
  }
}

void ComPortRequest(uint8_t command, const uint8_t* value, size_t n, Bytes* out) {
  // The framing bytes go in raw. Only the value passes through Escape, or the receiver would take
  // the frame's own IACs for data.
  out->insert(out->end(), {kIac, kSb, kOptComPort, command});
  Escape(value, n, out);  // a baud rate may hold 0xFF
  out->insert(out->end(), {kIac, kSe});
}

void SetBaudRequest(uint32_t baud, Bytes* out) {
  // Shifts give the same order on any host: 115200 is 0x0001C200 and goes out as 0, 1, 194, 0.
  const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  ComPortRequest(kSetBaudRate, value, sizeof value, out);
}

bool Client::WeWant(uint8_t option) {
  return option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
}

// COM-PORT is absent here because only our side performs it: a server's own WILL for it is
// answered with DONT.
bool Client::HeMay(uint8_t option) { return option == kOptBinary || option == kOptSuppressGoAhead; }

void Client::Send(uint8_t verb, uint8_t option, Bytes* reply) {
  reply->insert(reply->end(), {kIac, verb, option});
}

// Each side is marked kWantYes as its request goes out, so Verb takes the server's DO or WILL as
// the answer and sends nothing back.
void Client::Start(Bytes* out) {
  Option& com = options_[kOptComPort];
  com.us = Side::kWantYes;
  Send(kWill, kOptComPort, out);
  for (uint8_t option : {kOptBinary, kOptSuppressGoAhead}) {
    options_[option].us = Side::kWantYes;
    Send(kWill, option, out);
    options_[option].him = Side::kWantYes;
    Send(kDo, option, out);
  }
  com_port_ = ComPort::kAsked;
}

// The fallback is static so that the returned reference stays valid for a command of 13 or more.
const Client::Answer& Client::answer(uint8_t command) const {
  static const Answer kNone;
  return command < kComCommands ? answers_[command] : kNone;
}

void Client::ForgetAnswers() {
  for (Answer& a : answers_) a = Answer();
}

// A uint8_t option cannot overrun the 256 entries of options_. A verb that matches the current
// state gets no reply, which keeps two peers from confirming each other endlessly.
void Client::Verb(uint8_t verb, uint8_t option, Bytes* reply) {
  Option& o = options_[option];
  switch (verb) {
    case kDo:  // the server asks us to perform the option
      if (o.us == Side::kYes) break;
      if (o.us == Side::kWantYes || WeWant(option)) {
        if (o.us != Side::kWantYes) Send(kWill, option, reply);
        o.us = Side::kYes;
      } else {
        if (o.us != Side::kWantNo) Send(kWont, option, reply);
        o.us = Side::kNo;
      }
      break;
    case kDont:
      if (o.us == Side::kNo) break;
      // From kWantYes a DONT is the refusal of our WILL and needs no reply; only switching off an
      // agreed option is confirmed.
      if (o.us == Side::kYes) Send(kWont, option, reply);
      o.us = Side::kNo;
      break;
    case kWill:  // the server offers to perform the option
      if (o.him == Side::kYes) break;
      if (o.him == Side::kWantYes || HeMay(option)) {
        if (o.him != Side::kWantYes) Send(kDo, option, reply);
        o.him = Side::kYes;
      } else {
        if (o.him != Side::kWantNo) Send(kDont, option, reply);
        o.him = Side::kNo;
      }
      break;
    case kWont:
      if (o.him == Side::kNo) break;
      if (o.him == Side::kYes) Send(kDont, option, reply);
      o.him = Side::kNo;
      break;
    default:
      break;
  }
  // Runs even where the switch left early, so a repeated DO or DONT gives the same result, and a
  // later DONT turns kAgreed into kRefused.
  if (option == kOptComPort && (verb == kDo || verb == kDont)) {
    com_port_ = o.us == Side::kYes ? ComPort::kAgreed : ComPort::kRefused;
  }
}

void Client::Subnegotiation(Bytes* reply) {
  // The option and command bytes must both be there, or sub_length_ - 2 below would wrap around.
  if (sub_length_ < 2 || sub_[0] != kOptComPort) return;  // no other option has any
  const uint8_t code = sub_[1];
  const uint8_t* value = sub_ + 2;
  const size_t length = sub_length_ - 2;
  if (code == kSignature) {
    // The server asks who we are (an empty signature is the question).
    if (length == 0) {
      ComPortRequest(kSignature, reinterpret_cast<const uint8_t*>(kOurSignature), sizeof kOurSignature - 1,
                     reply);
    }
    return;
  }
  // Accepts 100 to 112, which become indexes 0 to 12 of answers_.
  if (code < kServerOffset || code >= kServerOffset + kComCommands) return;
  const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
  if (length >= 1) {
    if (command == kNotifyLineState) line_state_ = value[0];
    if (command == kNotifyModemState) modem_state_ = value[0];
  }
  if (command == kFlowControlSuspend) suspended_ = true;
  if (command == kFlowControlResume) suspended_ = false;
  Answer& a = answers_[command];
  a.seen = true;
  // Bytes of a longer earlier answer may remain in a.value past a.length, so a reader must go by
  // length.
  a.length = std::min(length, sizeof a.value);
  std::memcpy(a.value, value, a.length);
}

// state_, verb_ and sub_ outlive the call, so an IAC that ends one buffer is completed by the
// first byte of the next.
void Client::Feed(const uint8_t* in, size_t n, Bytes* data, Bytes* reply) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data->push_back(b);
        }
        break;
      case State::kIac:
        // Set first, so that a two-byte command not handled below is dropped and data resumes
        // after it.
        state_ = State::kData;
        if (b == kIac) {
          data->push_back(kIac);  // an escaped data byte
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::kVerb;
        } else if (b == kSb) {
          sub_length_ = 0;
          state_ = State::kSub;
        }
        // Other commands (NOP, GA, AYT, ...) carry nothing for a COM port.
        break;
      case State::kVerb:
        Verb(verb_, b, reply);
        state_ = State::kData;
        break;
      case State::kSub:
        if (b == kIac) {
          // Bytes past kSubMax are dropped, but the scan for IAC SE goes on, so the stream stays
          // in step.
          state_ = State::kSubIac;
        } else if (sub_length_ < kSubMax) {
          sub_[sub_length_++] = b;
        }
        break;
      case State::kSubIac:
        if (b == kIac) {
          if (sub_length_ < kSubMax) sub_[sub_length_++] = kIac;
          state_ = State::kSub;
        } else if (b == kSe) {
          Subnegotiation(reply);
          state_ = State::kData;
        } else {
          // IAC and a command inside a subnegotiation: the server broke it
          // off; drop it and take the command as a fresh one.
          state_ = State::kIac;
          // The loop's ++i brings the same byte back in state kIac. At i == 0 the unsigned index
          // wraps and returns to 0.
          --i;
        }
        break;
    }
  }
}

}  // namespace qm900::telnet
