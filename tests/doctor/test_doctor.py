"""qm900 doctor, run as a user would: against qm900-sim (serial readers at
rates other than the default, the HID reader), against problems staged in a
temporary HOME (a ~/.qm900 others may write to, a COM link a killed emulator
left), and against a staged system (QM900_DOCTOR_ROOT: a QM-900-H and a USB
serial adapter this user may not open, ModemManager running). Every run
parses the whole --json output as one object. The fixes doctor prints are run
where they are commands, and doctor must then be content."""

import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QM900_BUILD_DIR", SOURCE / "build"))
QM900 = BUILD / "bin" / "qm900"
SIM = BUILD / "bin" / "qm900-sim"
RULES_FILE = SOURCE / "packaging" / "60-qm900.rules"

sys.path.insert(0, str(SOURCE / "packaging" / "tests"))
import udev_rules  # noqa: E402
from test_udev_rules import tty_chain  # noqa: E402

IS_ROOT = os.geteuid() == 0


def private_dir(prefix):
    """A temporary directory anybody may traverse (doctor may run as nobody)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    path.chmod(0o755)
    return path


@pytest.fixture
def home():
    path = private_dir("qm900-doctor-home-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def environment(home, root=None):
    env = dict(os.environ, HOME=str(home), PATH="%s:%s" % (BUILD / "bin", os.environ.get("PATH", "")))
    env.pop("QM900_DOCTOR_ROOT", None)
    if root is not None:
        env["QM900_DOCTOR_ROOT"] = str(root)
    return env


class Sim:
    """qm900-sim in its own process with `home` as HOME, until the block ends."""

    def __init__(self, home, *args):
        self.proc = subprocess.Popen([str(SIM), *args], env=environment(home), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0)
        deadline = time.monotonic() + 10
        output = b""
        while b"ready" not in output:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.stop()
                raise AssertionError("qm900-sim %s did not get ready: %r" % (" ".join(args), output))
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                self.stop()
                raise AssertionError("qm900-sim %s exited: %r" % (" ".join(args), output))
            output += chunk

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def doctor(home, *args, root=None, as_nobody=False, text=False):
    """Runs qm900 doctor; returns (exit status, the JSON object or the text)."""
    command = [str(QM900), "doctor", *args] + ([] if text else ["--json"])
    if as_nobody:
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + command
    done = subprocess.run(command, env=environment(home, root), capture_output=True, text=True, timeout=120)
    if text:
        return done.returncode, done.stdout
    report = json.loads(done.stdout)  # the whole output: one object
    assert report["exit"] == done.returncode, done.stdout
    return done.returncode, report


def findings(report, check, subject=None):
    return [f for f in report["findings"] if f["check"] == check and (subject is None or f["subject"] == subject)]


def probe_of(report, description):
    matches = [p for p in report["probe"] if p["description"] == description]
    assert len(matches) == 1, report["probe"]
    return matches[0]


# ---- against the emulator ----------------------------------------------------------------

def line_speed(path, speed=None):
    """The output speed of terminal `path`; with `speed`, set it first."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
        if speed is not None:
            attrs[4] = attrs[5] = speed
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            attrs = termios.tcgetattr(fd)
        return attrs[5]
    finally:
        os.close(fd)


def test_probe_finds_each_reader_with_its_rate_and_address(home):
    with Sim(home, "--com", "3", "--baud", "38400", "--address", "12", "--version", "3.4"), \
            Sim(home, "--com", "4", "--baud", "115200"), Sim(home, "--hid", "desk"):
        com4 = os.path.realpath(home / ".qm900" / "com4")
        line_speed(com4, termios.B2400)
        status, report = doctor(home, "--probe")
        # The probe left COM4 at 115200; its line settings are put back.
        assert line_speed(com4) == termios.B2400
    assert status == 0
    com3 = probe_of(report, "COM3")
    assert (com3["answered"], com3["baud"], com3["address"], com3["version"]) == (True, 38400, 12, "3.4")
    assert com3["tried"] == [9600, 19200, 38400]
    assert com3["open_uri"].startswith("serial:/dev/") and com3["open_uri"].endswith("?baud=38400")
    com4 = probe_of(report, "COM4")
    assert (com4["answered"], com4["baud"], com4["address"]) == (True, 115200, 0)
    assert com4["tried"] == [9600, 19200, 38400, 57600, 115200]
    hid = [p for p in report["probe"] if p["model"] == "hid" and "desk" in p["uri"]]
    assert len(hid) == 1 and hid[0]["answered"] and hid[0]["version"]
    assert report["answered"] >= 3
    # A serial console of this machine is left alone: frames written there
    # would land on the console and change its line speed.
    active = pathlib.Path("/sys/class/tty/console/active")
    for name in (active.read_text().split() if active.exists() else []):
        for p in report["probe"]:
            if p["uri"] == "serial:/dev/" + name:
                assert p["error"] == "not probed: the system console", p
    # Without --probe the same readers count as reachable ports.
    assert {"COM3", "COM4"} <= {f["subject"] for f in findings(report, "com-link") if f["level"] == "ok"}


def test_probe_of_a_silent_reader_tries_every_rate_and_fails(home):
    with Sim(home, "--com", "3", "--fault", "drop"):
        status, report = doctor(home, "--probe")
    com3 = probe_of(report, "COM3")
    assert not com3["answered"]
    assert com3["tried"] == [9600, 19200, 38400, 57600, 115200]
    assert com3["error"] == "no answer at any rate"
    assert status == 1 and report["answered"] == 0


# ---- problems staged in HOME -------------------------------------------------------------

def writable_qm900(home):
    (home / ".qm900").mkdir()
    (home / ".qm900").chmod(0o777)


def readable_qm900(home):
    (home / ".qm900").mkdir()
    (home / ".qm900").chmod(0o755)


def stale_link(home):
    # An emulator killed with SIGKILL leaves its link and lock record.
    Sim(home, "--com", "6").stop(signal.SIGKILL)


def dangling_link(home):
    (home / ".qm900").mkdir(mode=0o700)
    (home / ".qm900" / "com7").symlink_to("/dev/ttyUSB97")


@pytest.mark.parametrize("stage, check, subject, level, fix", [
    (writable_qm900, "userdir", "~/.qm900", "fail", "chmod 700 ~/.qm900"),
    (readable_qm900, "userdir", "~/.qm900", "warn", "chmod 700 ~/.qm900"),  # usable, but not private
    (stale_link, "com-link", "COM6", "fail", "qm900 ports unlink 6"),
    (dangling_link, "com-link", "COM7", "warn", None),
], ids=["writable-qm900", "readable-qm900", "stale-com-link", "link-to-nothing"])
def test_staged_home_problem_and_its_fix(home, stage, check, subject, level, fix):
    stage(home)
    status, report = doctor(home)
    (found,) = findings(report, check, subject)
    assert found["level"] == level, found
    if level == "fail":
        assert status == 1
    if fix is None:
        return
    assert found["fix"] == fix
    subprocess.run(["bash", "-c", fix], env=environment(home), check=True, capture_output=True)
    _, after = doctor(home)
    assert all(f["level"] == "ok" for f in findings(after, check, subject)), after["findings"]


# ---- a staged system ---------------------------------------------------------------------

def write(path, text, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)


@pytest.fixture
def system():
    """A QM-900-H on hidraw0 (root's alone), a Logitech receiver on hidraw1,
    an FTDI adapter on ttyUSB0 (group dialout), ModemManager running, the
    kernel's console on the on-board ttyS0."""
    if not IS_ROOT:
        pytest.skip("staging devices that another user may not open needs root (doctor runs as nobody)")
    root = private_dir("qm900-doctor-root-")
    write(root / "sys/class/hidraw/hidraw0/device/uevent",
          "DRIVER=hid-generic\nHID_ID=0003:00000471:0000124A\nHID_NAME=QM QM-900-H\n")
    write(root / "sys/class/hidraw/hidraw1/device/uevent", "HID_ID=0003:0000046D:0000C52B\n")
    write(root / "dev/hidraw0", "", 0o600)
    write(root / "dev/hidraw1", "", 0o600)
    usb = root / "sys/devices/pci0000:00/usb1/1-3"
    for name, value in [("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                        ("product", "FT232R USB UART")]:
        write(usb / name, value + "\n")
    (usb / "1-3:1.0/ttyUSB0").mkdir(parents=True)
    write(root / "sys/class/tty/ttyUSB0/dev", "188:0\n")
    (root / "sys/class/tty/ttyUSB0/device").symlink_to(usb / "1-3:1.0/ttyUSB0")
    write(root / "dev/ttyUSB0", "", 0o660)
    os.chown(root / "dev/ttyUSB0", 0, 20)  # root:dialout
    write(root / "sys/class/tty/ttyS0/type", "4\n")
    write(root / "sys/class/tty/console/active", "tty0 ttyS0\n")
    write(root / "dev/ttyS0", "", 0o600)
    write(root / "proc/4242/comm", "ModemManager\n")
    write(root / "proc/1/comm", "systemd\n")
    yield root
    shutil.rmtree(root, ignore_errors=True)


def test_staged_reader_and_adapter_this_user_may_not_open(home, system):
    status, report = doctor(home, root=system, as_nobody=True)
    assert status == 1

    (hid,) = findings(report, "hid-reader")  # the Logitech receiver is no reader
    assert (hid["subject"], hid["level"]) == ("/dev/hidraw0", "fail")
    assert hid["details"]["rule_installed"] is None
    assert "sudo tee /etc/udev/rules.d/60-qm900.rules" in hid["fix"]
    # The rule doctor prints is the one the packages ship.
    assert udev_rules.rules_in(RULES_FILE.read_text()) == [hid["details"]["rule"]]
    assert "usermod -aG plugdev nobody" in hid["fix"]

    (tty,) = findings(report, "serial-port", "/dev/ttyUSB0")
    assert tty["level"] == "fail"
    assert (tty["details"]["vendor_id"], tty["details"]["product_id"], tty["details"]["group"]) == \
        ("0403", "6001", "dialout")
    assert tty["fix"].startswith("sudo usermod -aG dialout nobody")

    (console,) = findings(report, "serial-port", "/dev/ttyS0")
    assert console["level"] == "info" and "system console" in console["message"]

    (mm,) = findings(report, "modemmanager", "/dev/ttyUSB0")
    assert mm["level"] == "warn" and "4242" in mm["message"]
    # The rule doctor prints keeps ModemManager off this adapter and no other.
    rule = udev_rules.parse_rule(mm["details"]["rule"])
    assert udev_rules.apply(rule, tty_chain("0403", "6001"))["ENV"] == {"ID_MM_DEVICE_IGNORE": "1"}
    assert udev_rules.apply(rule, tty_chain("10c4", "ea60")) is None

    _, text = doctor(home, root=system, as_nobody=True, text=True)
    assert "FAIL  HID reader 0471:124A (QM QM-900-H) is present, but you may not open /dev/hidraw0" in text
    assert "      fix: sudo usermod -aG dialout nobody\n" in text


def test_staged_system_once_the_fixes_are_in(home, system):
    # The packages' rule installed (not yet applied), ModemManager told to
    # leave the adapter alone, the adapter opened up.
    write(system / "usr/lib/udev/rules.d/60-qm900.rules", RULES_FILE.read_text())
    write(system / "run/udev/data/c188:0", "I:1234\nE:ID_MM_DEVICE_IGNORE=1\nG:systemd\n")
    (system / "dev/ttyUSB0").chmod(0o666)
    status, report = doctor(home, root=system, as_nobody=True)

    (hid,) = findings(report, "hid-reader")
    assert hid["level"] == "fail"
    assert hid["details"]["rule_installed"] == "/usr/lib/udev/rules.d/60-qm900.rules"
    assert "is installed but has not reached this device" in hid["fix"]
    assert [f["level"] for f in findings(report, "serial-port", "/dev/ttyUSB0")] == ["ok"]
    assert [f["level"] for f in findings(report, "modemmanager", "/dev/ttyUSB0")] == ["ok"]

    (system / "dev/hidraw0").chmod(0o666)  # what the applied rule would do for the seat's user
    status, report = doctor(home, root=system, as_nobody=True)
    assert status == 0, report
    assert [f["level"] for f in findings(report, "hid-reader")] == ["ok"]
