// What the socket files of every system share: name resolution bounded in
// time, and the connect that tries each address the name has.
#ifdef _WIN32
// platform/win32.h first: <windows.h> lean, so that it brings no winsock.h.
#include "platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/socket_common.h"

namespace qm900::platform {
namespace {

// A lookup's result, shared by the caller and the resolving thread; whoever
// is left last frees it.
struct Lookup {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  int result = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

addrinfo Hints(int flags) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  return hints;
}

}  // namespace

void AddressesFree::operator()(addrinfo* a) const {
  if (a != nullptr) freeaddrinfo(a);
}

ConnectError ResolveWithin(const std::string& host, int port, int timeout_ms, Addresses* out) {
  if (!StartSockets()) return ConnectError::kOther;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const addrinfo numeric = Hints(AI_NUMERICHOST);
  if (getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) {
    out->reset(found);
    return ConnectError::kNone;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service] {
      // No AI_ADDRCONFIG: it drops ::1 for "localhost" on a machine whose
      // only IPv6 address is the loopback one.
      const addrinfo hints = Hints(0);
      addrinfo* result = nullptr;
      const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      std::lock_guard<std::mutex> hold(lookup->lock);
      lookup->result = r;
      lookup->found = result;
      lookup->done = true;
      lookup->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return ConnectError::kOther;
  }
  std::unique_lock<std::mutex> hold(lookup->lock);
  if (!lookup->done_signal.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                    [&] { return lookup->done; })) {
    return ConnectError::kTimeout;
  }
  if (lookup->result != 0 || lookup->found == nullptr) return ConnectError::kNoHost;
  out->reset(std::exchange(lookup->found, nullptr));
  return ConnectError::kNone;
}

std::unique_ptr<Socket> ConnectTcp(const std::string& host, int port, int timeout_ms, ConnectError* error) {
  ConnectError ignored = ConnectError::kNone;
  if (error == nullptr) error = &ignored;
  const uint32_t t0 = TickMs();
  Addresses addresses;
  *error = ResolveWithin(host, port, timeout_ms, &addresses);
  if (*error != ConnectError::kNone) return nullptr;
  *error = ConnectError::kNoHost;
  // Each address the name has, in the resolver's order, in what is left of
  // the time.
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const uint32_t elapsed = TickMs() - t0;
    if (elapsed >= static_cast<uint32_t>(timeout_ms)) {
      *error = ConnectError::kTimeout;
      break;
    }
    std::unique_ptr<Socket> socket = ConnectAddress(*a, timeout_ms - static_cast<int>(elapsed), error);
    if (socket) {
      *error = ConnectError::kNone;
      return socket;
    }
  }
  return nullptr;
}

}  // namespace qm900::platform
