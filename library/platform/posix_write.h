// Writing a whole request to a non-blocking descriptor (a serial port, a
// socket) on POSIX systems: every byte, or -1, never waiting forever.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/types.h>

#include <cstdint>

namespace qm900::platform {

// Puts bytes[0..n) through `put(fd, data, size)` (write, or send without
// SIGPIPE), waiting at most `stall_ms` each time the descriptor has no
// room: a stalled adapter or peer must not hang the caller. n, or -1.
template <class Put>
int WriteAll(int fd, const uint8_t* bytes, int n, int stall_ms, Put put) {
  int done = 0;
  while (done < n) {
    const ssize_t w = put(fd, bytes + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, stall_ms) > 0 && (p.revents & POLLOUT) != 0) continue;
    }
    return -1;
  }
  return done;
}

}  // namespace qm900::platform
