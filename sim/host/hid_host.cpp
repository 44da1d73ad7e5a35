// The USB HID reader on a virtual HID socket: a SOCK_SEQPACKET listener at
// ~/.qm900/hid/0471_124a_<name>.sock. Every message on a connection is one
// 65-byte report (ID 0, chunk length, 63 bytes), in both directions.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>

#include "hid_reader.h"
#include "host.h"
#include "userdir/hid_dir.h"

namespace sim {
namespace {

constexpr size_t kReportLength = 65;
constexpr int kSplitGapMs = 300;  // past one 200 ms time-out unit, inside the 2000 ms report wait
constexpr int kLateMs = 2500;     // past the library's 2000 ms report wait
constexpr int kUsbFrameMs = 1;    // --pace: an interrupt endpoint moves one report per frame
constexpr int kRetryMs = 500;     // a reader that could not come back tries again after this

struct Client {
  uint64_t id = 0;
  int fd = -1;
  HidMessageAssembler assembler;
};

struct Outgoing {
  uint64_t due = 0;
  uint64_t client = 0;
  Bytes report;
  bool hangup = false;  // close the connection instead of sending
};

class HidHost final : public Host {
 public:
  HidHost(World& world, std::string name, const HostOptions& options)
      : reader_(world), name_(std::move(name)), options_(options), unplug_(options.unplug, NowMs()) {
    if (options_.trace) reader_.trace = [](const std::string& line) { Trace("hid: " + line); };
    endpoint_ = RegisterEndpoint([this] { RemoveSocket(); });
  }
  ~HidHost() override {
    for (Client& c : clients_) close(c.fd);
    RemoveSocket();
    if (dir_ >= 0) close(dir_);
    UnregisterEndpoint(endpoint_);
  }
  HidHost(const HidHost&) = delete;
  HidHost& operator=(const HidHost&) = delete;

  bool Open(std::string* error) {
    if (name_.empty() || name_.find('/') != std::string::npos || name_ == "." || name_ == "..") {
      *error = "'" + name_ + "' cannot name a socket";
      return false;
    }
    // ~/.qm900 and hid/ are made 0700 when missing, and refused unless each
    // is a real directory of this user's that nobody else can write to:
    // whoever can write there could stand in for this reader.
    qm900::platform::DirCheck check;
    dir_ = qm900::platform::OpenVirtualHidDir(true, &check);
    if (dir_ < 0) {
      *error = "refusing to serve there: " + check.Explain();
      return false;
    }
    dir_path_ = qm900::platform::VirtualHidDirPath();
    file_ = "0471_124a_" + name_ + ".sock";
    return Listen(error);
  }

  void AddPollFds(std::vector<pollfd>& fds) override {
    if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
  }

  void OnPoll(const std::vector<pollfd>& fds) override {
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == listen_) {
        Accept();
        continue;
      }
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == p.fd; });
      if (it != clients_.end() && !Receive(*it)) Drop(it);
    }
  }

  int NextTimeoutMs() override {
    uint64_t due = unplug_.NextDue(listen_ >= 0);
    if (!queue_.empty()) {
      due = std::min(due,
                     std::min_element(queue_.begin(), queue_.end(), [](const Outgoing& a, const Outgoing& b) {
                       return a.due < b.due;
                     })->due);
    }
    if (due == UINT64_MAX) return -1;
    const uint64_t now = NowMs();
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
  }

  void OnTimer() override {
    const uint64_t now = NowMs();
    if (listen_ >= 0 && unplug_.UnplugDue(now)) {
      // Unplugged: every open device fails (the library reads end-of-file),
      // and the socket is gone from the directory until the reader returns.
      // The socket goes first: a library that notices its device failing
      // must not find the old socket still there and open it again.
      Trace("HID: unplugged (--fault unplug-after)");
      RemoveSocket();
      for (Client& c : clients_) close(c.fd);
      clients_.clear();
      queue_.clear();
      return;
    }
    if (listen_ < 0 && unplug_.ReturnDue(now)) {
      std::string error;
      if (Listen(&error)) {
        Trace("HID: plugged in again on " + dir_path_ + "/" + file_);
        unplug_.Returned(now);
      } else {
        RemoveSocket();
        Trace("HID: cannot come back: " + error);
        unplug_.RetryAt(now + kRetryMs);
      }
      return;
    }
    // Sent in the order scheduled: reports of one connection never overtake
    // each other, because each one is due no earlier than the one before.
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      Outgoing out = std::move(*it);
      it = queue_.erase(it);
      auto c =
          std::find_if(clients_.begin(), clients_.end(), [&](const Client& k) { return k.id == out.client; });
      if (c == clients_.end()) continue;  // the library closed the device
      if (out.hangup) {
        Trace("HID: unplugged (connection closed)");
        Drop(c);
        continue;
      }
      if (send(c->fd, out.report.data(), out.report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
          options_.trace) {
        Trace(std::string("HID: report not sent: ") + strerror(errno));
      }
    }
  }

  std::string Describe() const override {
    return "USB HID reader (reader ID " + std::to_string(reader_.reader_id) + ") on " + dir_path_ + "/" +
           file_;
  }

 private:
  // Binds and listens on file_ inside dir_ (reached through the directory's
  // descriptor, see userdir/hid_dir.h). A socket file left by a reader that
  // is gone is replaced; one that is listened on is not.
  bool Listen(std::string* error) {
    const std::string path = dir_path_ + "/" + file_;
    sockaddr_un addr{};
    if (!qm900::platform::SocketAddressAt(dir_, file_, dir_path_, &addr)) {
      *error = path + ": path too long for a socket";
      return false;
    }
    struct stat st {};
    if (fstatat(dir_, file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket; not replacing it";
        return false;
      }
      if (Listening(addr)) {
        *error = path + ": another reader is already listening there";
        return false;
      }
      unlinkat(dir_, file_.c_str(), 0);  // left behind by a reader that did not exit cleanly
    }
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      *error = "cannot create " + path + ": " + strerror(errno);
      return false;
    }
    // Which file is ours: on exit only that one is removed.
    if (fstatat(dir_, file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      bound_dev_ = st.st_dev;
      bound_ino_ = st.st_ino;
      bound_ = true;
    }
    fchmodat(dir_, file_.c_str(), 0600, 0);
    if (listen(listen_, 8) != 0) {
      *error = "cannot listen on " + path + ": " + strerror(errno);
      return false;
    }
    return true;
  }

  static bool Listening(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  // Stops listening and removes the socket file if it is still the one this
  // emulator bound.
  void RemoveSocket() {
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    struct stat st {};
    if (bound_ && fstatat(dir_, file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == bound_dev_ &&
        st.st_ino == bound_ino_) {
      unlinkat(dir_, file_.c_str(), 0);
    }
    bound_ = false;
  }

  void Accept() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Client c;
      c.id = ++next_id_;
      c.fd = fd;
      clients_.push_back(std::move(c));
      if (options_.trace) Trace("HID: device opened (connection " + std::to_string(next_id_) + ")");
    }
  }

  // Reads every waiting report; false when the connection ended.
  bool Receive(Client& c) {
    uint8_t report[kReportLength + 1];
    for (;;) {
      const ssize_t n = recv(c.fd, report, sizeof report, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (static_cast<size_t>(n) != kReportLength && options_.trace) {
        Trace("HID: report of " + std::to_string(n) + " bytes, expected 65");
      }
      Bytes message;
      if (!c.assembler.Feed(report, static_cast<size_t>(n), &message)) continue;
      if (options_.trace) Trace("HID <- " + Hex(message));
      for (Bytes& answer : reader_.HandleMessage(message)) Schedule(c.id, std::move(answer));
    }
  }

  void Drop(std::list<Client>::iterator it) {
    close(it->fd);
    if (options_.trace) Trace("HID: device closed (connection " + std::to_string(it->id) + ")");
    clients_.erase(it);
  }

  void Push(uint64_t client, uint64_t at, Bytes report, bool hangup = false) {
    uint64_t due = std::max(at, last_due_);
    if (options_.pace && !hangup) due = std::max(due, last_due_ + kUsbFrameMs);
    last_due_ = due;
    queue_.push_back({due, client, std::move(report), hangup});
  }

  void PushMessage(uint64_t client, uint64_t at, const Bytes& message, int gap_ms = 0) {
    if (options_.trace) Trace("HID -> " + Hex(message));
    for (Bytes& r : ToReports(message)) {
      Push(client, at, std::move(r));
      at += static_cast<uint64_t>(gap_ms);
    }
  }

  void Schedule(uint64_t client, Bytes answer) {
    const uint64_t at = NowMs() + static_cast<uint64_t>(options_.delay_ms);
    switch (DueFault(options_, answers_, answer)) {
      case Fault::kDrop:
        return;
      case Fault::kSplit:
        PushMessage(client, at, answer, kSplitGapMs);
        return;
      case Fault::kLate:
        PushMessage(client, at + kLateMs, answer);
        return;
      case Fault::kGarbage:
        // A short report of noise reads as a whole (broken) message.
        PushMessage(client, at, Bytes{0x00, 0x13, 0x37});
        PushMessage(client, at, answer);
        return;
      case Fault::kDouble:
        PushMessage(client, at, answer);
        PushMessage(client, at, answer);
        return;
      case Fault::kHangup: {
        // The first half of the reports (none of a one-report answer), then
        // the device goes away.
        std::vector<Bytes> reports = ToReports(answer);
        for (size_t i = 0; i < reports.size() / 2; ++i) Push(client, at, std::move(reports[i]));
        Push(client, at, {}, true);
        return;
      }
      case Fault::kCorrupt:  // flipped already: it travels as it is
      case Fault::kNone:
        break;
    }
    PushMessage(client, at, answer);
  }

  HidReader reader_;
  std::string name_;
  HostOptions options_;
  int dir_ = -1;          // ~/.qm900/hid, checked
  std::string dir_path_;  // the same, for messages
  std::string file_;      // the socket's name in it
  bool bound_ = false;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  int endpoint_ = 0;
  UnplugTimer unplug_;
  int listen_ = -1;
  std::list<Client> clients_;
  std::list<Outgoing> queue_;
  uint64_t next_id_ = 0;
  uint64_t last_due_ = 0;
  uint64_t answers_ = 0;
};

}  // namespace

std::unique_ptr<Host> MakeHidHost(World& world, const std::string& name, const HostOptions& options,
                                  std::string* error) {
  auto host = std::make_unique<HidHost>(world, name, options);
  if (!host->Open(error)) return nullptr;
  return host;
}

}  // namespace sim
