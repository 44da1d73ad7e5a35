// POSIX serial ports: termios in raw 8N1, exclusive open (TIOCEXCL + flock),
// COM numbers resolved through the per-user table in ~/.qm900 (paths.h).
#include "platform/paths.h"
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
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
    default: return B0;  // not a rate this driver interface can set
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
    int done = 0;
    while (done < n) {
      ssize_t w = write(fd_, bytes + done, static_cast<size_t>(n - done));
      if (w > 0) {
        done += static_cast<int>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Output queue full: wait for room, but never forever (a stalled
        // adapter must not hang the caller).
        pollfd p{fd_, POLLOUT, 0};
        int r = poll(&p, 1, kWriteStallMs);
        if (r > 0 && (p.revents & POLLOUT) != 0) continue;
      }
      return -1;
    }
    return done;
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
      return "/dev/ttyS" + std::to_string(port - 1);
    case ComState::kDeviceLink:
    case ComState::kLiveEmulator:
      return info.target;
    default:
      return {};  // refused: see OpenComDevice
  }
}

std::unique_ptr<SerialPort> OpenSystemSerialPort(int port, int baud) {
  const speed_t speed = SpeedFor(baud);
  if (speed == B0) return nullptr;
  // The trust rules of ~/.qm900 and the terminal check live in OpenComDevice;
  // the descriptor comes back non-blocking, and stays so: reads never wait
  // (VMIN = VTIME = 0 as well), and a write that finds the output queue full
  // waits in poll with a bound instead of in the driver for ever.
  int fd = OpenComDevice(port, nullptr);
  if (fd < 0) return nullptr;
  // Exclusive, as on Windows: flock keeps out other cooperating programs
  // (TIOCEXCL alone does not stop root).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return nullptr;
  }
  ioctl(fd, TIOCEXCL);

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    return nullptr;
  }
  // Raw bytes, 8 data bits, no parity, one stop bit. A Windows port is always
  // binary; on POSIX the line discipline must be told so, or it would echo,
  // translate CR/LF and swallow control bytes of the frames.
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
      tcsetattr(fd, TCSANOW, &tio) != 0) {
    close(fd);
    return nullptr;
  }
  termios check{};
  if (tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != speed) {
    close(fd);  // the driver did not take the rate
    return nullptr;
  }
  return std::make_unique<PosixSerialPort>(fd);
}

// A device named by path (the handle API's serial:PATH): the same set-up as
// a COM port, with the reason kept when it fails.
std::unique_ptr<SerialPort> OpenSystemSerialPath(const std::string& path, int baud,
                                                 SerialOpenError* error) {
  const speed_t speed = SpeedFor(baud);
  *error = SerialOpenError::kSetup;
  if (path.empty() || speed == B0) return nullptr;
  // Without blocking: a modem line waiting for carrier must not hang us.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR)
                 ? SerialOpenError::kNoDevice
             : (errno == EACCES || errno == EPERM) ? SerialOpenError::kPermission
             : errno == EBUSY                      ? SerialOpenError::kBusy
                                                   : SerialOpenError::kSetup;
    return nullptr;
  }
  if (!isatty(fd)) {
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
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
      tcsetattr(fd, TCSANOW, &tio) != 0 || tcgetattr(fd, &check) != 0 ||
      cfgetospeed(&check) != speed) {
    close(fd);
    return nullptr;
  }
  *error = SerialOpenError::kNone;
  return std::make_unique<PosixSerialPort>(fd);
}

}  // namespace qm900::platform
