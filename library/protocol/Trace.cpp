// The frame trace.
#include "protocol/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/clock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qm900 {
namespace {

// QM900_TRACE, read once: "stderr", a file to append to, or nothing.
class EnvTrace {
 public:
  static EnvTrace& Get() {
    static EnvTrace trace;
    return trace;
  }
  bool On() const { return file_ != nullptr; }
  void Write(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);  // one whole line at a time
    std::fputs(line, file_);
    std::fflush(file_);
  }

 private:
  EnvTrace() {
    const char* v = std::getenv("QM900_TRACE");
    if (v == nullptr || v[0] == '\0') return;
    if (std::strcmp(v, "stderr") == 0) {
      file_ = stderr;
      return;
    }
#ifdef _WIN32
    file_ = std::fopen(v, "a");
#else
    // Traces hold tag data: the file is the user's alone when we create it.
    const int fd = open(v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file_ = fdopen(fd, "a");
      if (file_ == nullptr) close(fd);
    }
#endif
  }
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

// "2024-05-01T12:00:00.123456Z"
void WallClock(char* out, size_t room) {
  const int64_t us = platform::WallClockUs();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char date[32];
  // strftime leaves the buffer undefined when the text does not fit.
  if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) date[0] = '\0';
  std::snprintf(out, room, "%s.%06lldZ", date, static_cast<long long>(us % 1000000));
}

}  // namespace

bool TraceWanted(const Connection& c) { return c.trace.fn != nullptr || EnvTrace::Get().On(); }

void FrameMask::Add(int at, int length) {
  if (count_ < kMax && length > 0 && at >= 0) ranges_[count_++] = Range{at, length};
}

bool FrameMask::Masked(size_t offset) const {
  for (int i = 0; i < count_; ++i) {
    if (offset >= static_cast<size_t>(ranges_[i].at) &&
        offset < static_cast<size_t>(ranges_[i].at) + static_cast<size_t>(ranges_[i].length)) {
      return true;
    }
  }
  return false;
}

void FormatFrame(int direction, const uint8_t* bytes, size_t length, const FrameMask& mask, char* out,
                 size_t room) {
  static const char kHex[] = "0123456789ABCDEF";
  if (room == 0) return;
  size_t at = 0;
  auto put = [&](char ch) {
    if (at + 1 < room) out[at++] = ch;
  };
  put(direction == QM_TRACE_SENT ? '-' : '<');
  put(direction == QM_TRACE_SENT ? '>' : '-');
  for (size_t i = 0; i < length; ++i) {
    put(' ');
    if (mask.Masked(i)) {
      put('*');
      put('*');
    } else {
      put(kHex[bytes[i] >> 4]);
      put(kHex[bytes[i] & 0x0F]);
    }
  }
  out[at] = '\0';
}

void TraceFrame(const Connection& c, int direction, const uint8_t* bytes, size_t length,
                const FrameMask& mask) {
  const bool env = EnvTrace::Get().On();
  if (c.trace.fn == nullptr && !env) return;
  std::vector<uint8_t> shown(bytes, bytes + length);
  for (size_t i = 0; i < length; ++i) {
    if (mask.Masked(i)) shown[i] = 0;
  }
  std::vector<char> text(4 + 3 * length);
  FormatFrame(direction, bytes, length, mask, text.data(), text.size());
  if (c.trace.fn != nullptr) {
    qm_trace_frame frame{};
    frame.direction = direction;
    frame.monotonic_us = platform::MonotonicUs();
    frame.bytes = shown.data();
    frame.length = length;
    frame.text = text.data();
    frame.uri = c.trace.uri.c_str();
    c.trace.fn(c.trace.user, &frame);
  }
  if (env) {
    char when[48];
    WallClock(when, sizeof when);
    std::string line =
        std::string(when) + " " + (c.trace.uri.empty() ? "-" : c.trace.uri) + " " + text.data() + "\n";
    EnvTrace::Get().Write(line.c_str());
  }
}

}  // namespace qm900
