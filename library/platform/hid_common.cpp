// The HID system seam shared by every operating system.
#include <mutex>
#include <utility>

#include "platform/hid.h"

namespace qm900::platform {
namespace {
std::mutex g_system_mutex;
// Callers hold g_system_mutex, since this hands out the shared pointer itself.
std::shared_ptr<HidSystem>& Installed() {
  static std::shared_ptr<HidSystem> system;
  return system;
}
}  // namespace

// Passing null makes CurrentHidSystem fall back to SystemHid(); the result is the previous
// override, or null.
std::shared_ptr<HidSystem> SetHidSystem(std::shared_ptr<HidSystem> system) {
  std::lock_guard<std::mutex> lock(g_system_mutex);
  return std::exchange(Installed(), std::move(system));
}

std::shared_ptr<HidSystem> CurrentHidSystem() {
  {
    std::lock_guard<std::mutex> lock(g_system_mutex);
    // The copy made under the lock keeps the system alive if another thread replaces it.
    if (Installed()) return Installed();
  }
  return SystemHid();
}

}  // namespace qm900::platform
