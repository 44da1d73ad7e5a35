"""The Reader class against qm900-sim in another process, on both models,
over the 42 C functions and over a handle."""
from __future__ import annotations

import pytest

import qm900
from qm900 import Bank, LockAction, LockTarget, QM900Error, capi, raw

from conftest import ACCESS, EPCS, KILL, is_handle, open_reader

# Status bytes of the emulated serial reader (qm900-sim --help) and the
# codes its RF module answers on the USB model.
BYTES = {
    "serial": {"no tag": 0xFB, "wrong password": 0xFA, "locked": 0xF9, "past end": 0xF8},
    "usb": {"no tag": 0x09, "wrong password": 0x0A, "locked": 0x0B, "past end": 0x0C},
}


def code(reader: qm900.Reader, case: str) -> int:
    """The code a refusal raises with: the byte negated by the 42, inside
    QM_E_STATUS / QM_E_MODULE on a handle."""
    b = BYTES[reader.model][case]
    if not is_handle(reader):
        return -b
    return capi.QM_E_STATUS(b) if reader.model == "serial" else capi.QM_E_MODULE(b)
USER_1 = (EPCS[0], Bank.USER)   # user memory behind the access password
USER_2 = (EPCS[1], Bank.USER)   # user memory with no passwords


def epcs(reader: qm900.Reader) -> set:
    """Every EPC the reader can find (the USB model finds one per poll)."""
    rounds = 1 if reader.model == "serial" else 30
    return {t.epc for _ in range(rounds) for t in reader.inventory()}


# ---- connection --------------------------------------------------------------

def test_context_manager_closes_the_connection(model, start_sim):
    start_sim("--com", "1", "--hid")
    with pytest.raises(ZeroDivisionError):
        with open_reader(model) as reader:
            assert not reader.closed
            address = reader.address
            reader.version
            1 / 0
    assert reader.closed
    # The library's connection is gone too (mode 0: a serial routine that
    # cannot write), and the Reader refuses to be used.
    assert raw.QM_GetReaderVersion(address) == raw.NO_ANSWER
    with pytest.raises(ValueError, match="closed"):
        reader.version
    reader.close()  # closing twice is harmless
    # The port (opened without sharing) and the one-Reader slot are free again.
    with open_reader(model) as again:
        assert again.version[0] > 0


@pytest.mark.parametrize("open_, code", [
    (lambda: qm900.Reader.serial(200), 0),  # no link, and no /dev/ttyS199
    (lambda: qm900.Reader.usb(), -1),
])
def test_open_without_a_reader_raises(home, open_, code):
    with pytest.raises(QM900Error) as e:
        open_()
    assert e.value.code == code and "opening" in str(e.value)
    with pytest.raises(QM900Error):  # a failed open leaves nothing held
        open_()


def test_one_reader_at_a_time(start_sim):
    start_sim("--com", "1", "--hid")
    with qm900.Reader.serial(1) as first:
        with pytest.raises(RuntimeError, match="one connection"):
            qm900.Reader.usb()
        assert first.version == (1, 5)


# ---- reader parameters -------------------------------------------------------

@pytest.mark.parametrize("model, version, new_id", [("serial", (1, 5), 7), ("usb", (2, 1), 0x1234)])
def test_version_and_reader_id(model, version, new_id, backend, start_sim):
    start_sim("--com", "1", "--hid")
    with open_reader(model, backend) as reader:
        assert reader.version == version
        assert reader.reader_id == 0
        reader.reader_id = new_id
        assert reader.reader_id == new_id


@pytest.mark.parametrize("model, power", [("serial", 25), ("usb", 1500)])
def test_power(model, power, backend, start_sim):
    start_sim("--com", "1", "--hid")
    with open_reader(model, backend) as reader:
        reader.power = power
        assert reader.power == power


def test_serial_parameters(backend, start_sim):
    sim = start_sim("--com", "1", "--trace")
    with open_reader("serial", backend) as reader:
        reader.work_mode = b"\x01\x02\x03\x04\x05\x06"  # only the first two bytes travel
        assert reader.work_mode[:2] == b"\x01\x02"
        reader.change_baud(57600)
        rate = reader.uri.rsplit("=", 1)[1] if is_handle(reader) else str(reader.baud)
        assert rate == "57600" and reader.version == (1, 5)
    assert sim.wait_for("FF 28 05"), sim.output  # 57600 travelled as the reader's rate index 5


def test_usb_parameters(backend, start_sim):
    start_sim("--hid", "--trace")
    with open_reader("usb", backend) as reader:
        assert reader.serial_number == b"QM900H\x00\x01"
        assert reader.reader_number == 1
        reader.threshold = 0x50
        assert reader.threshold == 0x50
        reader.buzzer(1, 1, 1)
        reader.led(2, 1, 0, 1, 1)


@pytest.mark.parametrize("model, call, code", [
    ("serial", lambda r: r.threshold, -254),
    ("serial", lambda r: r.serial_number, -254),
    ("serial", lambda r: r.buzzer(1, 1, 1), -254),
    ("usb", lambda r: r.work_mode, -254),
    ("usb", lambda r: r.change_baud(9600), -254),
    ("usb", lambda r: r.iso6b.inventory(), -254),
    ("usb", lambda r: r.read_protected(), -1),  # the 42 answer -1 here, sending nothing
])
def test_not_available_on_this_model(model, call, code, backend, start_sim):
    start_sim("--com", "1", "--hid")
    with open_reader(model, backend) as reader:
        with pytest.raises(QM900Error, match="not available on this") as e:
            call(reader)
        assert e.value.code == (capi.QM_E_NOT_SUPPORTED if is_handle(reader) else code)


def test_a_silent_reader_raises_no_answer(backend, start_sim):
    # The serial reader answers address 0 and the broadcast 255 only.
    start_sim("--com", "1")
    with open_reader("serial", backend, address=9) as reader:
        with pytest.raises(QM900Error, match="no valid answer|no answer") as e:
            reader.power = 10
        assert e.value.code == (capi.QM_E_TIMEOUT if is_handle(reader) else raw.NO_ANSWER)
        assert "the library's own result" in str(e.value) and "refused" not in str(e.value)


# A refusal never reads as the library's failure, nor the export's own -2 as
# a status 2; a refused power names the ranges.
@pytest.mark.parametrize("model, value, said", [
    ("serial", 31, {"42": "the reader refused (this call does not report its status)",
                    "handle": "the reader refused with status 0xFD, the reader's own code"}),
    ("usb", 99, {"42": "no valid answer from the reader, or the reader refused",
                 "handle": "the reader refused with status 0xFD, the reader's own code"}),
])
def test_a_refused_power_says_so_and_names_the_ranges(model, value, said, backend, start_sim):
    start_sim("--com", "1", "--hid")
    with open_reader(model, backend) as reader:
        with pytest.raises(QM900Error) as e:
            reader.power = value
        text = str(e.value)
        assert said[backend] in text and "power is 0..30 on a serial reader, 1200..2000" in text
        assert "dBm on a serial reader, hundredths of a dBm on the USB reader" in text  # the units
        assert "status 2 " not in text and "library's own" not in text


# ---- Gen2 ----------------------------------------------------------------------

def test_inventory(reader):
    tags = reader.inventory()
    # The 42 name the address asked; a handle's tags, the reader's that answered.
    assert tags and all(t.reader == (0 if is_handle(reader) else reader.address) for t in tags)
    assert all(isinstance(t.epc, bytes) for t in tags)
    # The low-level third tag counts only while the threshold lets it.
    assert epcs(reader) == set(EPCS)


def test_inventory_follows_a_reader_with_more_tags_than_one_answer(backend, start_sim):
    start_sim("--com", "1", "--tags", "40")  # 40 EPC records need several answers
    with open_reader("serial", backend) as reader:
        first = reader.inventory(max_rounds=1)
        everything = reader.inventory()
    assert 0 < len(first) < 40
    assert len({t.epc for t in everything}) == len(everything) == 40


def test_usb_inventory_below_threshold(backend, start_sim, tags_file):
    start_sim("--hid", "--tags-file", tags_file)
    with open_reader("usb", backend) as reader:
        reader.threshold = 0x40  # above the third tag's level (32), below the others (0x80)
        results = set()
        for _ in range(30):
            try:
                results.update(t.epc for t in reader.inventory())
            except QM900Error as e:
                results.add(e.code)
    below = capi.QM_E_BELOW_THRESHOLD if backend == "handle" else raw.BELOW_THRESHOLD
    assert results == {EPCS[0], EPCS[1], below}


# The 42's Reader.watch (a handle reader's is the watch engine: test_watch.py).
def test_watch_counts_sightings(model, start_sim, tags_file):
    start_sim("--com", "1", "--hid", "--tags-file", tags_file)
    with open_reader(model) as reader:
        sightings = list(reader.watch(interval=0, rounds=12))
        address = reader.address
    seen = {}
    for s in sightings:
        assert s.tag.reader == address and s.tag.epc in EPCS
        seen[s.tag.epc] = seen.get(s.tag.epc, 0) + 1
        assert s.count == seen[s.tag.epc]
    assert max(seen.values()) >= 2


def test_watch_raises_when_the_reader_is_silent(start_sim):
    start_sim("--com", "1", "--tags", "2")
    with open_reader("serial", address=9) as reader:  # it answers 0 and 255 only
        with pytest.raises(QM900Error) as e:
            list(reader.watch(interval=0, rounds=3))
        assert e.value.code == raw.NO_ANSWER


def test_write_read_and_erase(reader):
    epc, bank = USER_1
    reader.write(epc, bank, 2, b"\xAB\xCD\xEF\x01", ACCESS)
    assert reader.read(epc, bank, 0, 8, ACCESS) == bytes.fromhex("0011ABCDEF016677")
    reader.erase(epc, bank, 2, 4, ACCESS)
    assert reader.read(epc, bank, 0, 8, ACCESS) == bytes.fromhex("0011000000006677")
    assert reader.read(epc, Bank.EPC, 4, 12) == epc  # EPC memory: CRC, PC, then the EPC


def test_write_epc(model, backend, start_sim, home):
    path = f"{home}/one.txt"
    with open(path, "w") as f:
        f.write("300833B2DDD9014000000009\n")
    start_sim("--com", "1", "--hid", "--tags-file", path)
    new = bytes.fromhex("E2000000000000000000ABCD")
    with open_reader(model, backend) as reader:
        reader.write_epc(new)
        assert epcs(reader) == {new}


NEW = bytes.fromhex("E2801160600002054CC2F0A1")
SHARED = EPCS[0][:4]  # the leading bytes of all three


def test_tag_changes_refuse_unless_they_reach_one_tag(reader):
    """With three tags in the field, a call that names no tag, names one by
    leading bytes all three share, or by an EPC none has, raises and sends
    nothing (without the look, the USB reader's selection would take the
    first of the three)."""
    calls = [
        lambda: reader.write_epc(NEW),
        lambda: reader.write_epc(NEW, current=SHARED),
        lambda: reader.write(SHARED, Bank.USER, 0, b"\xAB\xCD", ACCESS),
        lambda: reader.erase(SHARED, Bank.USER, 0, 2, ACCESS),
        lambda: reader.lock(SHARED, LockTarget.USER, LockAction.LOCK),
        lambda: reader.kill(b"\xE2\x00", KILL),
        lambda: reader.lock_user(SHARED, 0, ACCESS),
        lambda: reader.set_eas(SHARED, True),
        lambda: reader.read_protect(SHARED),
    ]
    for call in calls:
        with pytest.raises(qm900.QM900FieldError) as e:
            call()
        assert e.value.code == capi.QM_E_STATE
        assert sorted(e.value.seen) == EPCS and e.value.below_threshold == 0
        assert "nothing was sent to a tag" in str(e.value)
    assert "3 tags in the field have an EPC beginning with 300833B2" in str(e.value)
    assert reader.read(*USER_1, 0, 4, ACCESS) == bytes.fromhex("00112233")
    assert reader.eas_alarm() == 0
    assert epcs(reader) == set(EPCS)


def test_write_epc_by_its_current_epc_and_by_force(reader):
    reader.write_epc(NEW, current=EPCS[1])
    assert epcs(reader) == {EPCS[0], NEW, EPCS[2]}
    # Leading bytes that name one tag are enough (a serial reader is sent
    # the whole EPC, which is what it looks for).
    reader.write(NEW[:4], Bank.USER, 0, b"\xAB\xCD")
    assert reader.read(NEW, Bank.USER, 0, 2) == b"\xAB\xCD"
    # force: the reader picks one of the three.
    other = bytes.fromhex("E2801160600002054CC2F0A2")
    reader.write_epc(other, force=True)
    found = epcs(reader)
    assert len(found) == 3 and other in found
    with pytest.raises(TypeError):
        reader.write_epc(other, force=1)


def test_tags_that_share_an_epc_are_counted(backend, start_sim, home):
    """A serial answer lists each of two tags with one EPC (blank tags
    often share one); the USB reader's polls cannot tell them apart."""
    path = f"{home}/same.txt"
    with open(path, "w") as f:
        f.write(f"{EPCS[0].hex()}\n{EPCS[0].hex()}\n{EPCS[1].hex()}\n")
    start_sim("--com", "1", "--tags-file", path)
    with open_reader("serial", backend) as reader:
        with pytest.raises(qm900.QM900FieldError) as e:
            reader.write_epc(NEW, current=EPCS[0])
        assert e.value.reached == [EPCS[0], EPCS[0]]
        assert f"{EPCS[0].hex().upper()} (2 tags)" in str(e.value)


def test_a_tag_below_the_threshold_counts(backend, start_sim, tags_file):
    """The USB reader reports a tag below its threshold without the EPC: a
    write might reach it, so the call does not go ahead."""
    start_sim("--hid", "--tags-file", tags_file)
    with open_reader("usb", backend) as reader:
        reader.threshold = 0x40  # above the third tag's level (32)
        with pytest.raises(qm900.QM900FieldError) as e:
            reader.write(EPCS[1], Bank.USER, 0, b"\xAB\xCD")
        assert e.value.below_threshold > 0 and e.value.reached == [EPCS[1]]
        assert "below the inventory threshold" in str(e.value)
        reader.threshold = 0
        reader.write(EPCS[1], Bank.USER, 0, b"\xAB\xCD")


@pytest.mark.parametrize("case, call", [
    ("no tag", lambda r: r.read(b"\x01" * 12, Bank.USER, 0, 2)),
    ("wrong password", lambda r: r.write(*USER_1, 0, b"\0\0", ACCESS + 1)),
    ("past end", lambda r: r.read(*USER_2, 6, 4)),
    ("wrong password", lambda r: r.kill(EPCS[0], KILL + 1)),
])
def test_tag_errors_raise_with_the_reader_code(reader, case, call):
    with pytest.raises(QM900Error) as e:
        call(reader)
    assert e.value.code == code(reader, case)
    assert str(e.value.code) in str(e.value)


def test_lock(reader):
    epc, bank = USER_2
    reader.lock(epc, LockTarget.USER, LockAction.PERMA_LOCK)
    with pytest.raises(QM900Error) as e:
        reader.write(epc, bank, 0, b"\x12\x34")
    assert e.value.code == code(reader, "locked")
    if reader.model == "serial":
        # A password lock lets the access password in. (The USB model sends no
        # password with a lock, so a tag that has one refuses it there.)
        epc, bank = USER_1
        reader.lock(epc, LockTarget.USER, LockAction.LOCK, ACCESS)
        with pytest.raises(QM900Error):
            reader.write(epc, bank, 0, b"\x12\x34")
        reader.write(epc, bank, 0, b"\x12\x34", ACCESS)
        assert reader.read(epc, bank, 0, 2) == b"\x12\x34"
    else:
        with pytest.raises(QM900Error) as e:
            reader.lock(USER_1[0], LockTarget.USER, LockAction.LOCK, ACCESS)
        assert e.value.code == code(reader, "wrong password")


def test_lock_user_block(reader):
    epc, bank = USER_1
    reader.lock_user(epc, 1, ACCESS)  # block 1: bytes 2 and 3
    with pytest.raises(QM900Error) as e:
        reader.write(epc, bank, 2, b"\x00\x00", ACCESS)
    assert e.value.code == code(reader, "locked")
    reader.write(epc, bank, 0, b"\x99\x99", ACCESS)


def test_kill_removes_the_tag(reader):
    reader.kill(EPCS[0], KILL)
    assert epcs(reader) == set(EPCS[1:])


def test_read_protection_hides_the_tag(reader):
    reader.read_protect(EPCS[1])
    assert epcs(reader) == {EPCS[0], EPCS[2]}


def test_read_protection_of_the_tag_in_the_field(backend, start_sim, tags_file):
    start_sim("--com", "1", "--tags-file", tags_file)
    with open_reader("serial", backend) as reader:
        assert reader.read_protected() == 0
        # The reader picks the tag (the first, whose password this is): with
        # three in the field only by force.
        reader.read_protect(password=ACCESS, force=True)
        assert reader.read_protected() != 0
        assert EPCS[0] not in epcs(reader)
        reader.read_unprotect(ACCESS)
        assert epcs(reader) == set(EPCS)


def test_eas_alarm(reader):
    assert reader.eas_alarm() == 0
    reader.set_eas(EPCS[1], True)
    assert reader.eas_alarm() != 0
    reader.set_eas(EPCS[1], False)
    assert reader.eas_alarm() == 0


# ---- ISO 18000-6B (serial models) -----------------------------------------------

def test_6b_inventory_write_and_read_back(backend, start_sim):
    start_sim("--com", "1", "--tags-6b", "3")
    with open_reader("serial", backend) as reader:
        uids = reader.iso6b.inventory()
        assert len(uids) == 3 and all(len(u) == 8 for u in uids)
        assert reader.iso6b.single_inventory() in uids
        data = bytes(range(0x10, 0x1A))
        reader.iso6b.write(uids[1], 8, data)
        assert reader.iso6b.read(uids[1], 8, 10) == data
        assert reader.iso6b.read(uids[1], 10, 2) == data[2:4]


def test_6b_lock(backend, start_sim):
    start_sim("--com", "1", "--tags-6b", "1")
    with open_reader("serial", backend) as reader:
        (uid,) = reader.iso6b.inventory()
        assert reader.iso6b.test_lock(uid, 20) == 0
        reader.iso6b.lock(uid, 20)
        assert reader.iso6b.test_lock(uid, 20) != 0
        handle = is_handle(reader)
        with pytest.raises(QM900Error, match="refused with status 0xFC, the reader's own code") as e:
            reader.iso6b.write(uid, 19, b"\1\2")
        assert e.value.code == (capi.QM_E_STATUS(0xFC) if handle else -0xFC)
        with pytest.raises(QM900Error) as e:
            reader.iso6b.read(b"\xE0" * 8, 0, 4)
        assert e.value.code == (capi.QM_E_STATUS(0xFB) if handle else -0xFB)


@pytest.mark.parametrize("call", [
    lambda r: r.iso6b.read(b"\1" * 7, 0, 4),       # the library reads 8 UID bytes
    lambda r: r.iso6b.write(b"\1" * 8, 0, bytes(243)),  # more than one frame carries
    lambda r: r.read(b"", Bank.USER, 0, 2, password=1 << 32),
])
def test_bad_arguments_never_reach_the_library(call, backend, start_sim):
    start_sim("--com", "1")
    with open_reader("serial", backend) as reader:
        with pytest.raises(ValueError):
            call(reader)
