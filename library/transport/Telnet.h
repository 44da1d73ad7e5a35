// The client's side of Telnet with the COM-PORT option (RFC 2217), as a
// codec over bytes with no socket in it: the server's stream in, the data
// and the answers the negotiation needs out. The stream may be cut anywhere,
// an escape or a subnegotiation included; the server's bytes are untrusted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm900::telnet {

using Bytes = std::vector<uint8_t>;

// Telnet commands (RFC 854) and the options a COM-port client speaks.
constexpr uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254, kIac = 255;
constexpr uint8_t kOptBinary = 0, kOptSuppressGoAhead = 3, kOptComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers with the
// same command plus kServerOffset (SET-BAUDRATE 1 is answered with 101).
enum ComCommand : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;
constexpr int kComCommands = 13;

// Values of the settings QM900 asks for: 8 data bits, no parity, one stop
// bit, no flow control; a purge of both the server's buffers.
constexpr uint8_t kParityNone = 1, kStopOne = 1, kControlNoFlow = 1, kPurgeBoth = 3;

// Appends `n` data bytes to *out with every IAC doubled.
void Escape(const uint8_t* data, size_t n, Bytes* out);

// Appends IAC SB COM-PORT-OPTION `command` <value, escaped> IAC SE.
void ComPortRequest(uint8_t command, const uint8_t* value, size_t n, Bytes* out);
// SET-BAUDRATE with its four bytes, most significant first.
void SetBaudRequest(uint32_t baud, Bytes* out);

class Client {
 public:
  // Where the COM-PORT option stands: asked for, agreed by the server, or
  // refused by it (a Telnet server without RFC 2217).
  enum class ComPort { kAsked, kAgreed, kRefused };

  // The server's last answer to one COM-PORT command.
  struct Answer {
    bool seen = false;
    uint8_t value[4] = {};
    size_t length = 0;  // bytes of value kept (at most 4; longer ones are cut)
  };

  // The client's opening: it will speak the COM-PORT option and binary, and
  // asks the server for binary and no go-aheads (8-bit data both ways, no
  // line discipline).
  void Start(Bytes* out);

  // Takes `n` bytes from the server: the data among them goes to *data, what
  // the negotiation answers to *reply (to send back).
  void Feed(const uint8_t* in, size_t n, Bytes* data, Bytes* reply);

  ComPort com_port() const { return com_port_; }
  // The last answer to `command` (0..12); an unanswered one is not seen.
  const Answer& answer(uint8_t command) const;
  // Forgets answers, so that the next request's can be waited for.
  void ForgetAnswers();
  uint8_t line_state() const { return line_state_; }    // last NOTIFY-LINESTATE
  uint8_t modem_state() const { return modem_state_; }  // last NOTIFY-MODEMSTATE
  // The server asked us to hold our data (FLOWCONTROL-SUSPEND) and has not
  // resumed since.
  bool suspended() const { return suspended_; }

 private:
  // One option's side as RFC 1143 keeps it, without the queue bit: a side
  // is switched on or off only on an answer to what we asked, or on a
  // request we then answer once, so that no two peers loop.
  enum class Side : uint8_t { kNo, kYes, kWantYes, kWantNo };
  struct Option {
    Side us = Side::kNo;   // we perform it (WILL / WONT)
    Side him = Side::kNo;  // the server performs it (DO / DONT)
  };
  static bool WeWant(uint8_t option);
  static bool HeMay(uint8_t option);
  void Verb(uint8_t verb, uint8_t option, Bytes* reply);
  void Subnegotiation(Bytes* reply);
  static void Send(uint8_t verb, uint8_t option, Bytes* reply);

  enum class State : uint8_t { kData, kIac, kVerb, kSub, kSubIac };
  static constexpr size_t kSubMax = 64;  // longer ones are cut (a signature text)

  State state_ = State::kData;
  uint8_t verb_ = 0;
  uint8_t sub_[kSubMax] = {};
  size_t sub_length_ = 0;
  Option options_[256];
  ComPort com_port_ = ComPort::kAsked;
  Answer answers_[kComCommands];
  uint8_t line_state_ = 0;
  uint8_t modem_state_ = 0;
  bool suspended_ = false;
};

}  // namespace qm900::telnet
