// Debian's ser2net (version 4) in front of an emulator's pty, for tests: a
// private YAML configuration on a free loopback port, run in the foreground
// with its own pid file, stopped and restarted by the test.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "sim_process.h"

namespace e2e {

// Where Debian puts it; empty when it is not installed.
inline std::string Ser2netPath() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

// A loopback port nothing listens on now (the kernel's pick).
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Whether something listens on 127.0.0.1:port, from /proc/net/tcp (asking by
// connecting would make ser2net open the device).
inline bool Listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(tcp, line)) {
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

class Ser2net {
 public:
  // `dir` is a private directory for the configuration and pid file;
  // `device` the pty; `rfc2217` the port's mode; `baud` the line settings
  // the port starts with (a raw port keeps them).
  Ser2net(std::string dir, std::string device, bool rfc2217, int baud)
      : dir_(std::move(dir)), device_(std::move(device)), rfc2217_(rfc2217), baud_(baud) {}
  ~Ser2net() { Stop(); }

  // Starts it on a free port the first time, on the same port after a
  // Stop; true once it listens.
  bool Start() {
    if (port_ == 0) port_ = FreeLoopbackPort();
    const std::string config = dir_ + "/ser2net.yaml";
    std::ofstream(config) << "connection: &reader\n"
                          << "  accepter: " << (rfc2217_ ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
                          << port_ << "\n"
                          << "  connector: serialdev," << device_ << "," << baud_ << "n81,local\n";
    const std::string pid_file = dir_ + "/ser2net.pid";
    const std::string path = Ser2netPath();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Its complaints (no mDNS here) are not the test's output.
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execl(path.c_str(), "ser2net", "-n", "-d", "-c", config.c_str(), "-P", pid_file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Listening(port_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SIGTERM and wait (SIGKILL after 5 s).
  void Stop() {
    if (pid_ > 0) StopChild(pid_);
    pid_ = -1;
  }

  int port() const { return port_; }
  // The URI the library opens it by.
  std::string Uri(int baud) const {
    const std::string where = "127.0.0.1:" + std::to_string(port_);
    return rfc2217_ ? "rfc2217://" + where + "?baud=" + std::to_string(baud) : "tcp://" + where;
  }

 private:
  std::string dir_, device_;
  bool rfc2217_;
  int baud_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace e2e
