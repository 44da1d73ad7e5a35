// Runs qm900-sim in its own process with a private HOME, so the library under
// test finds the emulated readers through ~/.qm900 exactly as a user would.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Temporary HOMEs made by this process, removed (whole trees) when it exits.
inline std::vector<std::string>& TempHomes() {
  static std::vector<std::string> homes;
  return homes;
}

inline void RemoveTempHomes() {
  for (const std::string& home : TempHomes()) {
    nftw(
        home.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
  }
}

// A fresh temporary HOME for this test process; the library reads HOME at
// each open, so setting it here points QM_ComInitial at the sim's links.
inline std::string UseTempHome() {
  char tmpl[] = "/tmp/qm900-e2e-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return {};
  if (TempHomes().empty()) (void)atexit(RemoveTempHomes);  // without it the homes merely stay
  TempHomes().emplace_back(dir);
  setenv("HOME", dir, 1);
  return dir;
}

// The qm900-sim to start: this build's, or, when QM900_E2E_SIM names one,
// that program (a cross build's tests against the host's emulator).
inline const char* SimPath() {
  const char* other = getenv("QM900_E2E_SIM");
  return other != nullptr && *other != '\0' ? other : QM900_SIM_PATH;
}

// Ends a child of this process: SIGTERM, then waits for it. One that ignores
// SIGTERM is a fault to report, not a test to hang: after 5 s it is killed
// and the status says so. Returns the wait status.
inline int StopChild(pid_t pid) {
  int status = -1;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

class SimProcess {
 public:
  // Starts qm900-sim with `args` and waits until it says it is ready (or
  // exits). `output` collects what it printed.
  bool Start(const std::vector<std::string>& args, int timeout_ms = 5000) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(pipefd[1], 1);
      dup2(pipefd[1], 2);
      close(pipefd[0]);
      close(pipefd[1]);
      std::vector<char*> argv;
      for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(const_cast<char*>(SimPath()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(pipefd[1]);
    out_ = pipefd[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      Drain();
      if (output.find("ready") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status = status;
        Drain();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Reads whatever the sim printed so far into `output`.
  void Drain() {
    if (out_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  }

  // Stops the sim (SIGTERM) and waits for it; returns its exit status.
  int Stop() {
    int status = -1;
    if (pid_ > 0) {
      status = StopChild(pid_);
      pid_ = -1;
    }
    Drain();
    if (out_ >= 0) close(out_);
    out_ = -1;
    return status;
  }

  ~SimProcess() { Stop(); }

  // Sends `sig` and, for SIGKILL, reaps the process (the way a crash ends it:
  // no clean-up runs).
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    if (sig == SIGKILL) {
      waitpid(pid_, &exit_status, 0);
      pid_ = -1;
    }
  }

  pid_t pid() const { return pid_; }
  // What it prints comes from here (non-blocking; -1 when not running), for
  // a caller that waits on it with poll() and then calls Drain().
  int output_fd() const { return out_; }

  // Until `stop`, hands each whole line it prints to `line` with the time it
  // came (read on the caller's thread; `output` is trimmed as it goes, so a
  // frame trace cannot grow it without bound).
  void StampedLines(
      const std::atomic<bool>& stop,
      const std::function<void(std::chrono::steady_clock::time_point, const std::string&)>& line) {
    size_t used = 0;
    while (!stop) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const auto at = std::chrono::steady_clock::now();
      Drain();
      size_t end;
      while ((end = output.find('\n', used)) != std::string::npos) {
        line(at, output.substr(used, end - used));
        used = end + 1;
      }
      if (used > (1u << 20)) {
        output.erase(0, used);
        used = 0;
      }
    }
  }

  std::string output;
  // Put before the emulator's path on its command line (e.g. setpriv ... env
  // HOME=...), to run it as someone else.
  std::vector<std::string> wrapper;
  // The wait status when it exited during Start (or was killed).
  int exit_status = -1;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The emulator with its output read on a thread of its own: each whole line
// goes to `on_line` (on that thread) with the time it came.
class StampedSim {
 public:
  using OnLine = std::function<void(std::chrono::steady_clock::time_point, const std::string&)>;
  bool Start(const std::vector<std::string>& args, OnLine on_line, int timeout_ms = 5000) {
    if (!sim_.Start(args, timeout_ms)) {
      std::fprintf(stderr, "qm900-sim %s did not start: %s\n", args.empty() ? "" : args[0].c_str(),
                   sim_.output.c_str());
      return false;
    }
    stop_ = false;
    reader_ = std::thread([this, on_line = std::move(on_line)] { sim_.StampedLines(stop_, on_line); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    sim_.Stop();
  }
  ~StampedSim() { Stop(); }

 private:
  SimProcess sim_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

// Runs a command line, returns its exit status and output (stdout+stderr).
inline int RunCommand(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace e2e
