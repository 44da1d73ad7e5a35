// The sysfs side of serial ports (sysfs.h): a tty's kind and its USB device,
// found by walking up from the tty's device directory.
#include "userdir/sysfs.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>

namespace qm900::platform {
namespace {

// A tty's device sits below its USB device by an interface (ttyACM) or an
// interface and a port (ttyUSB); eight levels leave room for whatever a
// driver puts between them.
constexpr int kMaxLevels = 8;
constexpr size_t kMaxText = 127;

// `name` is prefix followed by decimal digits only.
bool Numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return name.size() > n && name.compare(0, n, prefix) == 0 &&
         name.find_first_not_of("0123456789", n) == std::string::npos;
}

// The first line of a small sysfs file, or "".
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line.size() > kMaxText ? line.substr(0, kMaxText) : line;
}

uint16_t Hex16(const std::string& text) {
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16) & 0xFFFFu);
}

}  // namespace

TtyKind SerialTtyKind(const std::string& root, const std::string& name) {
  if (Numbered(name, "ttyUSB") || Numbered(name, "ttyACM")) return TtyKind::kUsb;
  if (!Numbered(name, "ttyS")) return TtyKind::kNone;
  const std::string type = ReadLine(root + "/sys/class/tty/" + name + "/type");
  return !type.empty() && type != "0" ? TtyKind::kOnBoard : TtyKind::kNone;
}

std::string UsbDevice::Name() const {
  if (manufacturer.empty()) return product;
  if (product.empty()) return manufacturer;
  return manufacturer + " " + product;
}

bool UsbDeviceOfTty(const std::string& root, const std::string& name, UsbDevice* out) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  char resolved[PATH_MAX], top[PATH_MAX];
  if (realpath((root + "/sys/class/tty/" + name + "/device").c_str(), resolved) == nullptr ||
      realpath((root + "/sys").c_str(), top) == nullptr) {
    return false;
  }
  const std::string sys = top;
  std::string dir = resolved;
  for (int level = 0; level < kMaxLevels && dir.size() > sys.size() && dir.compare(0, sys.size(), sys) == 0 &&
                      dir[sys.size()] == '/';
       ++level) {
    const std::string vid = ReadLine(dir + "/idVendor");
    if (!vid.empty()) {
      UsbDevice d;
      d.vendor_id = Hex16(vid);
      d.product_id = Hex16(ReadLine(dir + "/idProduct"));
      d.manufacturer = ReadLine(dir + "/manufacturer");
      d.product = ReadLine(dir + "/product");
      d.serial = ReadLine(dir + "/serial");
      *out = std::move(d);
      return true;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
  return false;
}

}  // namespace qm900::platform
