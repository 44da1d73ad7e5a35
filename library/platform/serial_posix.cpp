// POSIX serial ports: termios in raw 8N1, exclusive open (TIOCEXCL + flock),
// COM numbers resolved through the per-user table in ~/.qm900 (userdir/links.h).
#include "userdir/links.h"
#include "platform/posix_write.h"
#include "platform/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace qm900::platform {
namespace {

speed_t SpeedFor(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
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
    case 230400:
      return B230400;
#ifdef B460800
    case 460800:
      return B460800;
#endif
#ifdef B921600
    case 921600:
      return B921600;
#endif
    default:
      return B0;  // not a rate this driver interface can set
  }
}

class PosixSerialPort final : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override {
    tcflush(fd_, TCIOFLUSH);
    ioctl(fd_, TIOCNXCL);
    close(fd_);  // also drops the flock
  }
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  void PurgeInput() override { tcflush(fd_, TCIFLUSH); }
  void PurgeOutput() override { tcflush(fd_, TCOFLUSH); }

  int Write(const uint8_t* bytes, int n) override {
    return WriteAll(fd_, bytes, n, kWriteStallMs,
                    [](int fd, const uint8_t* p, size_t k) { return ::write(fd, p, k); });
  }

  int BytesWaiting() override {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0) return -1;
    if (waiting > 0) return waiting;
    // Nothing queued: tell an idle port from one whose other side is gone.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
        (p.revents & POLLIN) == 0) {
      return -1;
    }
    return 0;
  }

  int Read(uint8_t* dest, int n) override {
    if (n <= 0) return 0;
    for (;;) {
      ssize_t r = read(fd_, dest, static_cast<size_t>(n));
      if (r >= 0) return static_cast<int>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  int WaitReadable(int ms) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      int r = poll(&p, 1, ms < 0 ? 0 : ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) return 0;
      if ((p.revents & POLLIN) != 0) return 1;
      return -1;  // POLLHUP / POLLERR / POLLNVAL without data
    }
  }

 private:
  static constexpr int kWriteStallMs = 2000;
  int fd_;
};

}  // namespace

std::string SerialPortPath(int port) {
  if (port < 1) return {};
  const ComPortInfo info = DescribeComPort(port);
  switch (info.state) {
    case ComState::kNone:
      return OnboardComPath(port);
    case ComState::kDeviceLink:
    case ComState::kNetworkLink:  // the URI, for the record's device
    case ComState::kLiveEmulator:
      return info.target;
    default:
      return {};  // refused: see OpenComDevice
  }
}

std::string SystemNetworkComUri(int n) { return ComNetworkUri(n); }

namespace {

SerialOpenError FromPortProblem(PortProblem p) {
  switch (p) {
    case PortProblem::kNone:
      return SerialOpenError::kNone;
    case PortProblem::kBadNumber:
    case PortProblem::kNoDevice:
    case PortProblem::kStaleLink:  // its emulator is gone
      return SerialOpenError::kNoDevice;
    case PortProblem::kPermission:
      return SerialOpenError::kPermission;
    case PortProblem::kBusy:
      return SerialOpenError::kBusy;
    case PortProblem::kUntrusted:
      return SerialOpenError::kUntrusted;
    case PortProblem::kNotTerminal:
      break;
  }
  return SerialOpenError::kSetup;
}

// A terminal descriptor from OpenComDevice or OpenTerminalAt made into a
// port: exclusive, raw 8N1 at `baud`. Takes the descriptor over.
std::unique_ptr<SerialPort> SetUp(int fd, int baud, SerialOpenError* error) {
  const speed_t speed = SpeedFor(baud);
  *error = SerialOpenError::kSetup;
  if (speed == B0) {
    close(fd);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    *error = SerialOpenError::kBusy;
    return nullptr;
  }
  ioctl(fd, TIOCEXCL);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    return nullptr;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  termios check{};
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0 ||
      tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != speed) {
    close(fd);
    return nullptr;
  }
  *error = SerialOpenError::kNone;
  return std::make_unique<PosixSerialPort>(fd);
}

}  // namespace

std::unique_ptr<SerialPort> OpenSystemSerial(const SerialTarget& target, int baud, SerialOpenError* error) {
  SerialOpenError ignored = SerialOpenError::kNone;
  if (error == nullptr) error = &ignored;
  if (SpeedFor(baud) == B0) {
    *error = SerialOpenError::kSetup;
    return nullptr;
  }
  PortError why;
  // A COM number goes by the COM rule and its trust checks; a path names the
  // device directly, no COM link, and a pseudo-terminal there must be this
  // user's own (another user's is a program of theirs on the other side).
  const int fd = target.path.empty() ? OpenComDevice(target.com, &why)
                                     : OpenTerminalAt(AT_FDCWD, target.path, true, &why);
  if (fd < 0) {
    *error = FromPortProblem(why.problem);
    return nullptr;
  }
  return SetUp(fd, baud, error);
}

}  // namespace qm900::platform
