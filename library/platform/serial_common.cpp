// The opener seam shared by every operating system.
#include "platform/serial.h"

#include <mutex>
#include <utility>

namespace qm900::platform {
namespace {
std::mutex g_opener_mutex;
SerialOpener& Opener() {
  static SerialOpener opener;
  return opener;
}
}  // namespace

SerialOpener SetSerialOpener(SerialOpener opener) {
  std::lock_guard<std::mutex> lock(g_opener_mutex);
  return std::exchange(Opener(), std::move(opener));
}

std::unique_ptr<SerialPort> OpenSerial(const SerialTarget& target, int baud, SerialOpenError* error) {
  SerialOpenError ignored = SerialOpenError::kNone;
  if (error == nullptr) error = &ignored;
  *error = SerialOpenError::kNone;
  SerialOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    opener = Opener();
  }
  if (opener) return opener(target, baud, error);
  return OpenSystemSerial(target, baud, error);
}

std::string NetworkComUri(int n) {
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    if (Opener()) return {};
  }
  return SystemNetworkComUri(n);
}

}  // namespace qm900::platform
