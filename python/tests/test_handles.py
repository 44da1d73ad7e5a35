"""qm900.open and qm900.list_devices: readers over handles, several at once,
tags with their level, address and time, errors with the library's code and
reason. (The Reader methods themselves run on handles in test_reader.py.)"""
from __future__ import annotations

import gc
import os
import re
import threading
from datetime import datetime, timedelta, timezone

import pytest

import qm900
from qm900 import QM900ArgumentError, QM900Error, capi

from conftest import EPCS, KILL

LEVELS = {EPCS[0]: 0x80, EPCS[1]: 0x80, EPCS[2]: 32}  # as the tags file gives them


def hid_uri(home: str, name: str = "reader") -> str:
    return f"hid:{home}/.qm900/hid/0471_124a_{name}.sock"


def test_list_devices_gives_what_open_takes(start_sim, home):
    start_sim("--com", "3", "--hid", "door")
    devices = {d.uri: d for d in qm900.list_devices()}
    serial, hid = devices["com:3"], devices[hid_uri(home, "door")]
    assert serial.model == "serial" and serial.accessible is True and "qm900-sim" in serial.description
    assert serial.path == os.path.realpath(f"{home}/.qm900/com3")
    assert (hid.model, hid.vendor_id, hid.product_id, hid.accessible) == ("usb", 0x0471, 0x124A, True)
    with qm900.open(serial.uri) as a, qm900.open(hid.uri) as b:
        assert (a.version, b.version) == ((1, 5), (2, 1))
        assert (a.model, b.model) == ("serial", "usb")
        assert a.uri == "com:3?baud=19200" and b.uri == hid.uri


def test_tags_carry_level_address_and_utc_time(start_sim, tags_file):
    start_sim("--com", "1", "--hid", "--tags-file", tags_file)
    before = datetime.now(timezone.utc)
    with qm900.open("com:1") as serial, qm900.open("hid:") as hid:
        tags = serial.inventory()
        polls = [t for _ in range(30) for t in hid.inventory()]
    after = datetime.now(timezone.utc)
    assert [t.epc for t in tags] == EPCS
    for t in tags + polls:
        assert isinstance(t.epc, bytes) and t.address == 0
        assert t.time.tzinfo is timezone.utc and before - timedelta(seconds=1) <= t.time <= after
    assert all(t.level is None for t in tags)  # the serial reader has no level byte
    assert {t.epc for t in polls} == set(EPCS)
    assert all(t.level == LEVELS[t.epc] for t in polls)


def test_several_readers_at_once_from_threads(start_sim, home):
    start_sim("--com", "3", "--hid", "a", "--tags", "2", "--seed", "5")
    start_sim("--com", "4", "--tags", "3", "--seed", "9")
    start_sim("--com", "5", "--tags", "1", "--seed", "2")
    readers = [qm900.open("com:3"), qm900.open("com:4"), qm900.open(hid_uri(home, "a"))]
    # The 42's one connection still opens beside them.
    legacy = qm900.Reader.serial(5)
    expected = [{t.epc for t in r.inventory()} for r in readers[:2]] + [None]
    assert len(expected[0]) == 2 and len(expected[1]) == 3
    expected[2] = expected[0]  # the emulator's two readers share its field
    seen = [set() for _ in readers]
    errors = []

    def run(i):
        try:
            for _ in range(20):
                seen[i].update(t.epc for t in readers[i].inventory())
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(readers))]
    for t in threads:
        t.start()
    legacy_tags = {t.epc for _ in range(5) for t in legacy.inventory()}
    for t in threads:
        t.join(30)
    for r in readers + [legacy]:
        r.close()
    assert errors == [] and seen == expected and len(legacy_tags) == 1


def test_errors_carry_the_code_and_the_librarys_reason(start_sim, home):
    start_sim("--com", "3", "--hid", "--tags", "1")
    cases = [
        (lambda: qm900.open("com:200"), capi.QM_E_NO_DEVICE, QM900Error),  # no link, no /dev/ttyS199
        (lambda: qm900.open("nonsense:1"), capi.QM_E_URI, QM900ArgumentError),
        (lambda: qm900.open("com:3?baud=12345"), capi.QM_E_URI, QM900ArgumentError),
    ]
    with qm900.open("com:3") as serial, qm900.open("hid:") as hid:
        epc = serial.inventory()[0].epc
        cases += [
            (lambda: qm900.open("com:3"), capi.QM_E_BUSY, QM900Error),  # held by `serial`
            (lambda: serial.kill(epc, KILL), capi.QM_E_STATUS(0xFA), QM900Error),  # its kill password is 0
            (lambda: hid.work_mode, capi.QM_E_NOT_SUPPORTED, QM900Error),
            # The HID reader selects a tag by 23 EPC bytes at most: refused unsent.
            (lambda: hid.write(bytes(24), qm900.Bank.USER, 0, b"\0\0", force=True), capi.QM_E_ARG,
             QM900ArgumentError),
        ]
        for call, code, kind in cases:
            with pytest.raises(kind) as e:
                call()
            assert e.value.code == code
            assert e.value.reason == capi.strerror(code)
            # Who failed: the reader (its own code) or the library.
            who = "the reader's own code" if code <= -0x100 else "(the library's own result)"
            sep = ", " if code <= -0x100 else " "
            assert str(e.value).endswith(f" failed: {capi.strerror(code)}{sep}{who} ({code})")
    assert "0xFA" in capi.strerror(capi.QM_E_STATUS(0xFA))
    os.chmod(f"{home}/.qm900", 0o777)  # others may plant links: refused
    with pytest.raises(QM900Error) as e:
        qm900.open("com:3")
    assert e.value.code == capi.QM_E_UNTRUSTED
    os.chmod(f"{home}/.qm900", 0o700)


def test_a_reader_that_goes_away_and_a_closed_one(start_sim):
    sim = start_sim("--com", "3")
    reader = qm900.open("com:3")
    sim.stop()
    with pytest.raises(QM900Error) as e:
        reader.version
    assert e.value.code in (capi.QM_E_GONE, capi.QM_E_TIMEOUT)
    reader.close()
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        reader.version


def test_close_waits_for_a_call_in_flight_and_a_dropped_reader_is_closed(start_sim):
    start_sim("--com", "3", "--tags", "1", "--delay-ms", "150")  # within the 200 ms time-out
    reader = qm900.open("com:3")
    calling = threading.Event()
    outcome = []

    def inventory():
        calling.set()
        try:
            outcome.append(reader.inventory())
        except ValueError as e:  # close() came first
            outcome.append(e)

    t = threading.Thread(target=inventory)
    t.start()
    calling.wait(5)
    reader.close()  # never frees the handle under the running call
    t.join(10)
    assert len(outcome) == 1 and (isinstance(outcome[0], ValueError) or len(outcome[0]) == 1)
    # A reader nobody holds closes its handle: the port is free again.
    qm900.open("com:3").version
    gc.collect()
    with qm900.open("com:3") as again:
        assert again.version == (1, 5)


def test_a_reader_on_the_network_and_the_reasons_for_a_refused_uri(start_sim, home):
    sim = start_sim("--rfc2217", "0", "--tags", "2")
    uri = re.search(r"rfc2217://127\.0\.0\.1:\d+", sim.output).group(0)
    with qm900.open(uri + "?baud=57600") as reader:
        assert reader.uri == uri + "?baud=57600"
        assert len(reader.inventory()) == 2
    for bad, reason in [("tcp://10.0.0.7:4001?baud=9600", "fixed on the server"),
                        ("rfc2217://10.0.0.7", "no port"), ("tcp://10.0.0.7:70000", "out of range")]:
        with pytest.raises(QM900ArgumentError) as e:
            qm900.open(bad)
        assert e.value.code == capi.QM_E_URI and reason in str(e.value)
