// What the gateway's two benchmarks share: free loopback ports, child
// programs with their output in a log file, and a private mosquitto on
// loopback.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm900::bench {

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
inline int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return bound ? ntohs(a.sin_port) : 0;
}

// Something on 127.0.0.1:`port` takes connections.
inline bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Starts args[0] with the rest as its arguments, its stdout and stderr
// appended to `log`; its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Stops a child with SIGTERM, SIGKILL after 10 s; its exit status.
inline int end_process(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

// A mosquitto of its own on a free loopback port, anonymous, nothing kept
// on disk; its configuration and log in a directory of the caller's.
struct MosquittoBroker {
  int port = 0;
  pid_t pid = -1;

  ~MosquittoBroker() { stop(); }

  // Starts `exe` and waits (at most 5 s) until it takes connections.
  bool start(const std::string& exe, const std::string& dir) {
    port = free_port();
    const std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                        << "persistence false\nlog_type error\n";
    pid = spawn({exe, "-c", conf}, dir + "/mosquitto.log");
    for (int i = 0; i < 100 && pid > 0 && !accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid > 0 && accepts(port);
  }
  void stop() {
    end_process(pid);
    pid = -1;
  }
};

}  // namespace qm900::bench
