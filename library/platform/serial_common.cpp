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

std::unique_ptr<SerialPort> OpenSerialPort(int port, int baud) {
  SerialOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    opener = Opener();
  }
  if (opener) return opener(port, baud);
  return OpenSystemSerialPort(port, baud);
}

namespace {
std::mutex g_path_opener_mutex;
SerialPathOpener& PathOpener() {
  static SerialPathOpener opener;
  return opener;
}
}  // namespace

std::unique_ptr<SerialPort> OpenSerialPortWithReason(int port, int baud,
                                                     SerialOpenError* error) {
  SerialOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    opener = Opener();
  }
  *error = SerialOpenError::kNone;
  if (opener) {
    auto p = opener(port, baud);
    if (!p) *error = SerialOpenError::kNoDevice;
    return p;
  }
  return OpenSystemSerialPortWithReason(port, baud, error);
}

SerialPathOpener SetSerialPathOpener(SerialPathOpener opener) {
  std::lock_guard<std::mutex> lock(g_path_opener_mutex);
  return std::exchange(PathOpener(), std::move(opener));
}

std::unique_ptr<SerialPort> OpenSerialPath(const std::string& path, int baud,
                                           SerialOpenError* error) {
  SerialPathOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_path_opener_mutex);
    opener = PathOpener();
  }
  *error = SerialOpenError::kNone;
  if (opener) return opener(path, baud, error);
  return OpenSystemSerialPath(path, baud, error);
}

}  // namespace qm900::platform
