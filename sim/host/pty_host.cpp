// The serial reader on a pseudo-terminal, linked as ~/.qm900/com<n>.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "answers.h"
#include "host.h"
#include "userdir/links.h"
#include "serial_reader.h"

namespace sim {
namespace {

constexpr int kReconnectMs = 500;  // how long an unplugged reader stays away

class PtyHost final : public Host {
 public:
  PtyHost(SerialReader& reader, int com, const HostOptions& options,
          std::unique_ptr<qm900::platform::ComClaim> claim)
      : reader_(reader),
        com_(com),
        options_(options),
        claim_(std::move(claim)),
        unplug_(options.unplug, NowMs()),
        answers_(options_) {
    endpoint_ = RegisterEndpoint([this] { claim_.reset(); });
  }
  ~PtyHost() override {
    Close();
    UnregisterEndpoint(endpoint_);
  }

  // A fresh pty, published as COM n. On failure nothing stays open.
  bool Open(std::string* error) {
    if (!claim_) {
      *error = "COM" + std::to_string(com_) + " was given up";
      return false;
    }
    if (OpenPty(error) && claim_->Publish(slave_path_, error)) return true;
    Close();
    return false;
  }

  void AddPollFds(std::vector<pollfd>& fds) override {
    if (master_ >= 0) fds.push_back({master_, POLLIN, 0});
  }

  void OnPoll(const std::vector<pollfd>& fds) override {
    for (const pollfd& p : fds) {
      if (p.fd != master_ || master_ < 0) continue;
      if ((p.revents & POLLIN) == 0) continue;
      uint8_t buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;  // EIO while nobody has the port open
      if (options_.trace) Trace("COM" + std::to_string(com_) + " <- " + Hex(buf, static_cast<size_t>(n)));
      if (!HeardAtReaderRate(static_cast<size_t>(n))) continue;
      for (Bytes& answer : reader_.Feed(buf, static_cast<size_t>(n))) {
        answers_.Schedule(std::move(answer), LineRate());
      }
    }
  }

  int NextTimeoutMs() override {
    uint64_t due = answers_.NextDue();
    if (master_ < 0) due = std::min(due, reconnect_at_);
    due = std::min(due, unplug_.NextDue(master_ >= 0));
    if (due == UINT64_MAX) return -1;
    const uint64_t now = NowMs();
    return due <= now ? 0 : static_cast<int>(due - now);
  }

  void OnTimer() override {
    const uint64_t now = NowMs();
    if (master_ >= 0 && unplug_.UnplugDue(now)) {
      Trace("COM" + std::to_string(com_) + ": unplugged (--fault unplug-after)");
      Close();
      answers_.Clear();
      reconnect_at_ = UINT64_MAX;
      return;
    }
    if (master_ < 0 && unplug_.ReturnDue(now)) {
      std::string error;
      if (Open(&error)) {
        Trace("COM" + std::to_string(com_) + ": plugged in again on " + slave_path_);
        unplug_.Returned(now);
      } else {
        Trace("COM" + std::to_string(com_) + ": cannot come back: " + error);
        unplug_.RetryAt(now + kReconnectMs);
      }
      return;
    }
    if (master_ < 0 && now >= reconnect_at_) {
      std::string error;
      if (Open(&error)) {
        Trace("COM" + std::to_string(com_) + ": reader back on " + slave_path_);
      } else {
        Trace("COM" + std::to_string(com_) + ": cannot come back: " + error);
        reconnect_at_ = now + kReconnectMs;
      }
    }
    AnswerQueue::Outgoing out;
    while (answers_.PopDue(now, &out)) {
      if (out.hangup) {
        Trace("COM" + std::to_string(com_) + ": unplugged");
        Close();
        answers_.Clear();
        reconnect_at_ = now + kReconnectMs;
        return;
      }
      if (master_ < 0) continue;
      if (options_.trace) Trace("COM" + std::to_string(com_) + " -> " + Hex(out.bytes));
      size_t done = 0;
      while (done < out.bytes.size()) {
        const ssize_t w = write(master_, out.bytes.data() + done, out.bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }

  std::string Describe() const override {
    return "serial reader (address " + std::to_string(reader_.address) + ") on COM" + std::to_string(com_) +
           ": " + (claim_ ? claim_->link() : std::string()) + " -> " + slave_path_;
  }

 private:
  bool OpenPty(std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      *error = std::string("cannot create a pseudo-terminal: ") + strerror(errno);
      return false;
    }
    const char* name = ptsname(master_);
    if (name == nullptr) {
      *error = "cannot name the pseudo-terminal";
      return false;
    }
    slave_path_ = name;
    // Hold the terminal side open ourselves, so that the library closing it
    // does not leave the master reporting EIO until the next open.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
      *error = std::string("cannot open ") + name + ": " + strerror(errno);
      return false;
    }
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // A real UART set to another rate than the host's sees framing errors and
  // noise, and the reader answers nothing: with --baud, bytes the host sent
  // at another rate than the reader's are dropped. A pty carries no signal,
  // but the line speed the host set on it is there to compare.
  bool HeardAtReaderRate(size_t n) const {
    if (!options_.strict_baud || slave_ < 0) return true;
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) return true;
    const speed_t host = cfgetospeed(&tio);
    const speed_t reader = SpeedOf(reader_.BaudRate());
    if (host == reader) return true;
    if (options_.trace) {
      Trace("COM" + std::to_string(com_) + ": " + std::to_string(n) +
            " bytes at another rate than the reader's " + std::to_string(reader_.BaudRate()) +
            " baud: not understood");
    }
    return false;
  }

  static speed_t SpeedOf(int baud) {
    switch (baud) {
      case 9600:
        return B9600;
      case 19200:
        return B19200;
      case 38400:
        return B38400;
      case 57600:
        return B57600;
      case 115200:
        return B115200;
      default:
        return B0;
    }
  }

  // The rate the answer travels at: the reader's own with --baud; else the
  // one the host opened the port at (the reader answers at any rate then),
  // the reader's where the host's is none of the five.
  int LineRate() const {
    if (options_.strict_baud || slave_ < 0) return reader_.BaudRate();
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) return reader_.BaudRate();
    switch (cfgetospeed(&tio)) {
      case B9600:
        return 9600;
      case B19200:
        return 19200;
      case B38400:
        return 38400;
      case B57600:
        return 57600;
      case B115200:
        return 115200;
      default:
        return reader_.BaudRate();
    }
  }

  // The device goes away: its link first (only if it is still ours), then
  // the pty, so the library's open port sees a hang-up.
  void Close() {
    if (claim_) claim_->Withdraw();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    slave_ = master_ = -1;
  }

  SerialReader& reader_;
  int com_;
  HostOptions options_;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  // Holds COM n for this emulator's whole life (see userdir/links.h): the
  // lock record that tells a live emulator's link from a dead one's.
  std::unique_ptr<qm900::platform::ComClaim> claim_;
  UnplugTimer unplug_;
  int endpoint_ = 0;
  AnswerQueue answers_;
  uint64_t reconnect_at_ = UINT64_MAX;
};

}  // namespace

std::unique_ptr<Host> MakePtyHost(SerialReader& reader, int com, const HostOptions& options,
                                  std::string* error) {
  auto claim = qm900::platform::ComClaim::Claim(com, error);
  if (!claim) return nullptr;
  auto host = std::make_unique<PtyHost>(reader, com, options, std::move(claim));
  if (!host->Open(error)) return nullptr;
  return host;
}

}  // namespace sim
