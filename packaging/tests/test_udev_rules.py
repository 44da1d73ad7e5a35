"""packaging/60-qm900.rules without udev: its syntax, and which devices it
reaches (the QM-900-H's hidraw node, nothing else) with what."""

import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import udev_rules  # noqa: E402

RULES_FILE = HERE.parent / "60-qm900.rules"


def hidraw_chain(vid, pid):
    """A USB HID device's hidraw node and its parents, as sysfs has them."""
    return [
        {"subsystem": "hidraw", "kernel": "hidraw3"},
        {"subsystem": "hid", "kernel": "0003:%s:%s.0004" % (vid.upper(), pid.upper()), "driver": "hid-generic"},
        {"subsystem": "usb", "kernel": "1-2:1.0", "driver": "usbhid", "attrs": {"bInterfaceNumber": "00"}},
        {"subsystem": "usb", "kernel": "1-2", "driver": "usb", "attrs": {"idVendor": vid, "idProduct": pid}},
    ]


def tty_chain(vid, pid):
    """A USB serial adapter's tty and its parents."""
    return [
        {"subsystem": "tty", "kernel": "ttyUSB0"},
        {"subsystem": "usb-serial", "kernel": "ttyUSB0", "driver": "ftdi_sio"},
        {"subsystem": "usb", "kernel": "1-3:1.0", "driver": "ftdi_sio", "attrs": {"bInterfaceNumber": "00"}},
        {"subsystem": "usb", "kernel": "1-3", "driver": "usb", "attrs": {"idVendor": vid, "idProduct": pid}},
    ]


def shipped():
    text = RULES_FILE.read_text()
    return ([udev_rules.parse_rule(r) for r in udev_rules.rules_in(text)],
            [udev_rules.parse_rule(r) for r in udev_rules.rules_in(text, commented=True)])


def test_every_rule_parses_with_known_keys():
    active, commented = shipped()
    assert len(active) == 1, "one active rule: the HID reader's"
    assert len(commented) == 1, "one commented template: ModemManager's"


@pytest.mark.parametrize("line", [
    'SUBSYSTEM=="hidraw", ATTRS{idVendor}=="0471"  MODE="0660"',  # comma missing
    'SUBSYSTEM=="hidraw", ATTRS{idVendor}="0471"',                # ATTRS cannot be assigned
    'SUBSYSTEM=="hidraw", GROUP=="plugdev"',                      # GROUP cannot be matched
    'SUBSYSTEM=="hidraw", MODE="660x"',
    'SUBSYSTEM=="hidraw", ATTRS=="0471"',                         # ATTRS needs {attribute}
    'SUBSYSTEM=="hidraw", TAG+="uaccess',                         # unterminated value
    'SUBSYSTEMS=="hidraw", ATRS{idVendor}=="0471"',               # unknown key
])
def test_malformed_rules_are_refused(line):
    with pytest.raises(udev_rules.RuleError):
        udev_rules.parse_rule(line)


HID_GRANT = {"TAG": {"uaccess"}, "GROUP": "plugdev", "MODE": "0660"}


@pytest.mark.parametrize("chain, action, expected", [
    (hidraw_chain("0471", "124a"), "add", HID_GRANT),
    (hidraw_chain("0471", "124a"), "change", HID_GRANT),        # udevadm trigger
    (hidraw_chain("046d", "c52b"), "add", None),                # another vendor's HID device
    (hidraw_chain("0471", "124b"), "add", None),                # another product of the vendor
    (hidraw_chain("0471", "124a")[3:], "add", None),            # the USB device itself, not its hidraw
    (tty_chain("0471", "124a"), "add", None),                   # a tty is not the HID reader
], ids=["reader", "reader-retrigger", "other-vendor", "other-product", "usb-device", "tty"])
def test_hid_rule_reaches_the_reader_only(chain, action, expected):
    (rule,), _ = shipped()
    got = udev_rules.apply(rule, chain, action)
    if expected is None:
        assert got is None
    else:
        assert got is not None
        assert got["TAG"] == expected["TAG"]
        assert (got["GROUP"], got["MODE"]) == (expected["GROUP"], expected["MODE"])


@pytest.mark.parametrize("chain, action, ignored", [
    (tty_chain("0403", "6001"), "add", True),
    (tty_chain("0403", "6001"), "change", True),
    (tty_chain("0403", "6001"), "remove", False),
    (tty_chain("10c4", "ea60"), "add", False),                  # another adapter
    (hidraw_chain("0403", "6001"), "add", False),               # not a tty
], ids=["adapter", "adapter-retrigger", "remove", "other-adapter", "hidraw"])
def test_modemmanager_template_reaches_its_adapter_only(chain, action, ignored):
    _, (rule,) = shipped()
    got = udev_rules.apply(rule, chain, action)
    assert (got is not None and got["ENV"].get("ID_MM_DEVICE_IGNORE") == "1") == ignored


def test_file_sorts_before_the_uaccess_rules():
    # 73-seat-late.rules turns the uaccess tag into an ACL: a tag set by a
    # file that sorts after it is never acted on.
    assert RULES_FILE.name < "73-seat-late.rules"


def test_udevadm_verify():
    udevadm = shutil.which("udevadm")
    if udevadm is None:
        pytest.skip("no udevadm here (no udev)")
    if subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode != 0:
        pytest.skip("this udevadm has no verify (it came with systemd 253; Debian 12 has 252)")
    done = subprocess.run([udevadm, "verify", str(RULES_FILE)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
