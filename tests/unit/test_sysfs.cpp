// What sysfs says of a serial port (userdir/sysfs.h), on staged trees shaped
// like a real /sys: which ttys are serial ports, and the USB device of an
// adapter's tty - the nearest one up, never one above /sys.
#include <gtest/gtest.h>

#include <string>

#include "staged_root.h"
#include "userdir/sysfs.h"

namespace {

namespace p = qm900::platform;

// A USB device directory with its IDs and strings.
void UsbDevice(const staged::Root& root, const std::string& dir, const std::string& vid,
               const std::string& pid, const std::string& maker = "", const std::string& product = "",
               const std::string& serial = "") {
  root.Write(dir + "/idVendor", vid + "\n");
  root.Write(dir + "/idProduct", pid + "\n");
  if (!maker.empty()) root.Write(dir + "/manufacturer", maker + "\n");
  if (!product.empty()) root.Write(dir + "/product", product + "\n");
  if (!serial.empty()) root.Write(dir + "/serial", serial + "\n");
}

TEST(SerialTtyKind, UsbAndOnBoardPortsByNameAndHardware) {
  staged::Root root;
  ASSERT_FALSE(root.path().empty());
  root.Write("/sys/class/tty/ttyS0/type", "4\n");  // a 16550A
  root.Write("/sys/class/tty/ttyS1/type", "0\n");  // no UART behind it
  root.Dir("/sys/class/tty/ttyS2");                // no type file
  struct Case {
    const char* name;
    p::TtyKind kind;
  } cases[] = {
      {"ttyUSB0", p::TtyKind::kUsb}, {"ttyACM12", p::TtyKind::kUsb},  {"ttyS0", p::TtyKind::kOnBoard},
      {"ttyS1", p::TtyKind::kNone},  {"ttyS2", p::TtyKind::kNone},    {"ttyS9", p::TtyKind::kNone},
      {"ttyUSB", p::TtyKind::kNone}, {"ttyUSB0x", p::TtyKind::kNone}, {"ttyusb0", p::TtyKind::kNone},
      {"tty0", p::TtyKind::kNone},   {"console", p::TtyKind::kNone},  {"ttyS", p::TtyKind::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(p::SerialTtyKind(root.path(), c.name), c.kind) << c.name;
}

TEST(UsbDeviceOfTty, TheNearestUsbDeviceAboveTheTtysDevice) {
  staged::Root root;
  ASSERT_FALSE(root.path().empty());
  const std::string bus = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
  // ttyUSB0: an FTDI adapter, the tty below its interface.
  UsbDevice(root, bus + "/1-3", "0403", "6001", "FTDI", "FT232R USB UART", "A10K5XYZ");
  root.Dir(bus + "/1-3/1-3:1.0/ttyUSB0");
  root.Link("/sys/class/tty/ttyUSB0/device", bus + "/1-3/1-3:1.0/ttyUSB0");
  // ttyACM0: a CDC device behind two hubs, which have IDs of their own.
  UsbDevice(root, bus + "/1-1", "05e3", "0610");
  UsbDevice(root, bus + "/1-1/1-1.4", "2109", "2813");
  UsbDevice(root, bus + "/1-1/1-1.4/1-1.4.2", "2341", "0043", "", "Uno");
  root.Dir(bus + "/1-1/1-1.4/1-1.4.2/1-1.4.2:1.0");
  root.Link("/sys/class/tty/ttyACM0/device", bus + "/1-1/1-1.4/1-1.4.2/1-1.4.2:1.0");

  p::UsbDevice d;
  ASSERT_TRUE(p::UsbDeviceOfTty(root.path(), "ttyUSB0", &d));
  EXPECT_EQ(d.vendor_id, 0x0403);
  EXPECT_EQ(d.product_id, 0x6001);
  EXPECT_EQ(d.serial, "A10K5XYZ");
  EXPECT_EQ(d.Name(), "FTDI FT232R USB UART");
  ASSERT_TRUE(p::UsbDeviceOfTty(root.path(), "ttyACM0", &d));
  EXPECT_EQ(d.vendor_id, 0x2341);  // the device's, not a hub's
  EXPECT_EQ(d.product_id, 0x0043);
  EXPECT_EQ(d.Name(), "Uno");
  EXPECT_EQ(d.serial, "");
}

TEST(UsbDeviceOfTty, NothingForAPortThatIsNotUsbNorAboveSys) {
  staged::Root root;
  ASSERT_FALSE(root.path().empty());
  root.Dir("/sys/devices/platform/serial8250/tty/ttyS0");
  root.Link("/sys/class/tty/ttyS0/device", "/sys/devices/platform/serial8250");
  // IDs above /sys (in the staged root, beside it) belong to no tty.
  UsbDevice(root, "", "dead", "beef");
  UsbDevice(root, "/elsewhere", "dead", "beef");
  root.Dir("/elsewhere/tty");
  root.Link("/sys/class/tty/ttyUSB3/device", "/elsewhere/tty");
  // A device link that leads nowhere, and a tty without one.
  root.Link("/sys/class/tty/ttyUSB4/device", "/sys/devices/gone");
  root.Dir("/sys/class/tty/ttyUSB5");
  p::UsbDevice d;
  d.vendor_id = 1;
  for (const char* name : {"ttyS0", "ttyUSB3", "ttyUSB4", "ttyUSB5", "ttyUSB6", "../ttyS0", ""}) {
    EXPECT_FALSE(p::UsbDeviceOfTty(root.path(), name, &d)) << name;
  }
  EXPECT_EQ(d.vendor_id, 1);  // untouched
}

}  // namespace
