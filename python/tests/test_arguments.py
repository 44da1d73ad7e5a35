"""Argument checks of the Reader and the ciphers, against a stand-in library:
a refused argument raises before any export is called, and the edges of
each field still pass."""
from __future__ import annotations

import pytest

import qm900
from qm900 import Bank, LockAction, LockTarget, capi
from qm900.handles import HandleReader

EPC = bytes.fromhex("300833B2DDD9014000000001")
UID = bytes(8)


class FakeLibrary:
    """Stands in for libQM900: every export answers 1 and is recorded."""

    def __init__(self) -> None:
        self.calls: list = []

    def __getattr__(self, name: str):
        if not name.startswith(("QM_", "DES")):
            raise AttributeError(name)

        def export(*args):
            self.calls.append((name, args))
            return 1
        return export


class FakeHandleLibrary:
    """Stands in for libQM900's handle API: qm_model says the model, every
    other qm_ function answers QM_OK and is recorded without its handle."""

    def __init__(self, model: str) -> None:
        self.calls: list = []
        self.model = capi.QM_MODEL_HID if model == "usb" else capi.QM_MODEL_SERIAL

    def __getattr__(self, name: str):
        if not name.startswith("qm_"):
            raise AttributeError(name)

        def export(handle, *args):
            if name == "qm_model":
                return self.model
            self.calls.append((name, args))
            return capi.QM_OK
        return export


@pytest.fixture
def fake() -> FakeLibrary:
    return FakeLibrary()


def open_fake(model: str, fake: FakeLibrary) -> qm900.Reader:
    reader = qm900.Reader.serial(1, library=fake) if model == "serial" else qm900.Reader.usb(library=fake)
    fake.calls.clear()
    return reader


def open_fake_handle(model: str) -> HandleReader:
    return HandleReader(FakeHandleLibrary(model), 1)


def setter(name, value):
    return lambda r: setattr(r, name, value)


REFUSED = [
    # model, call, error
    ("serial", setter("power", 2**40), ValueError),
    ("serial", setter("power", 256), ValueError),          # one byte on a serial reader
    ("usb", setter("power", 65536), ValueError),           # 16 bits on the USB reader
    ("serial", setter("power", -1), ValueError),
    ("serial", setter("power", "20"), TypeError),
    ("serial", setter("power", 20.0), TypeError),
    ("serial", setter("power", True), TypeError),
    ("serial", setter("reader_id", 256), ValueError),
    ("usb", setter("reader_id", 65536), ValueError),
    ("usb", setter("threshold", 1 << 16), ValueError),
    ("serial", setter("address", 256), ValueError),
    ("serial", setter("work_mode", "0102"), TypeError),
    ("serial", lambda r: r.change_baud(12345), ValueError),  # the library would quietly ask for 38400
    ("usb", lambda r: r.buzzer(1, 256, 1), ValueError),
    ("usb", lambda r: r.led(1, 1, None, 1, 1), TypeError),
    ("serial", lambda r: r.inventory((256, 0)), ValueError),
    ("serial", lambda r: r.inventory(5), TypeError),
    ("serial", lambda r: r.inventory(address=-1), ValueError),
    ("serial", lambda r: r.read(EPC, Bank.USER, 0, 256), ValueError),  # would send 0 words
    ("serial", lambda r: r.read(EPC, Bank.USER, -2, 2), ValueError),
    ("serial", lambda r: r.read(EPC, 4, 0, 2), ValueError),
    ("serial", lambda r: r.read(EPC.hex(), Bank.USER, 0, 2), TypeError),
    ("serial", lambda r: r.read(EPC, Bank.USER, 0, 2, password=1 << 32), ValueError),
    ("serial", lambda r: r.read(EPC, Bank.USER, 0, 2, password=-1), ValueError),
    ("serial", lambda r: r.write(EPC, Bank.USER, 0, 0x1234), TypeError),  # not two zero bytes
    # Tag memory moves in 2-byte words: odd addresses, counts and lengths are
    # refused rather than rounded (b"\xAA\xBB\xCC" would write only AABB).
    ("usb", lambda r: r.write(EPC, Bank.USER, 0, b"\xAA\xBB\xCC"), ValueError),
    ("serial", lambda r: r.write(EPC, Bank.USER, 3, b"\0\0"), ValueError),
    ("serial", lambda r: r.read(EPC, Bank.USER, 1, 2), ValueError),
    ("serial", lambda r: r.erase(EPC, Bank.USER, 0, 3), ValueError),
    ("serial", lambda r: r.erase(EPC, Bank.USER, 0, 1 << 8), ValueError),
    ("serial", lambda r: r.lock(EPC, 5, LockAction.LOCK), ValueError),
    ("serial", lambda r: r.lock(EPC, LockTarget.USER, 4), ValueError),
    ("serial", lambda r: r.kill(EPC, "55667788"), TypeError),
    ("serial", lambda r: r.lock_user(EPC, 256), ValueError),
    ("serial", lambda r: r.write_epc([0x30, 0x08]), TypeError),
    ("serial", lambda r: r.iso6b.read(UID, 0, 256), ValueError),
    ("serial", lambda r: r.iso6b.write(UID, 256, b"\1"), ValueError),
    ("serial", lambda r: r.iso6b.lock(UID, -1), ValueError),
    ("serial", lambda r: r.iso6b.test_lock(UID.hex(), 0), TypeError),
]


# The 42's watch: inventory rounds in Python.
WATCH_42_REFUSED = [
    ("serial", lambda r: list(r.watch(interval="0.1", rounds=1)), TypeError),
    ("serial", lambda r: list(r.watch(addresses=[1, 300], rounds=2)), ValueError),
]


@pytest.mark.parametrize("model, call, error", REFUSED + WATCH_42_REFUSED)
def test_refused_arguments_reach_no_export(model, call, error, fake):
    with open_fake(model, fake) as reader:
        with pytest.raises(error):
            call(reader)
        assert fake.calls == []


HANDLE_REFUSED = REFUSED + [
    # The watch engine's options.
    ("serial", lambda r: r.watch(depart_ms=0), ValueError),
    ("serial", lambda r: r.watch(interval_ms=-1), ValueError),
    ("serial", lambda r: r.watch(repeat_ms=2**32), ValueError),
    ("serial", lambda r: r.watch(stats_ms=1.5), TypeError),
    ("serial", lambda r: r.watch(offline_after=0), ValueError),
    ("serial", lambda r: r.watch(addresses=[1, 256]), ValueError),
    ("usb", lambda r: r.watch(addresses=[65536]), ValueError),
    ("serial", lambda r: r.watch(addresses="12"), TypeError),
    ("serial", lambda r: r.watch(addresses=[]), ValueError),
    ("serial", lambda r: r.watch(epc_prefix="E2"), TypeError),
    ("serial", lambda r: r.watch(epc_prefix=bytes(63)), ValueError),
    ("serial", lambda r: r.watch(epc_prefix=b"\xe2", epc_mask=b"\xff\xff"), ValueError),
    ("serial", lambda r: r.watch(epc_mask=b"\xff"), ValueError),
    ("serial", lambda r: r.watch(min_level=10), ValueError),  # a serial reader has no level
    ("usb", lambda r: r.watch(min_level=256), ValueError),
    ("serial", lambda r: r.watch(params=(256, 0)), ValueError),
    ("serial", lambda r: r.watch(callback=5), TypeError),
    ("serial", lambda r: r.watch(queue_size=0), ValueError),
    ("serial", lambda r: r.iso6b.write(UID, 0, bytes(243)), ValueError),
]


@pytest.mark.parametrize("model, call, error", HANDLE_REFUSED)
def test_refused_arguments_reach_no_handle_call(model, call, error):
    with open_fake_handle(model) as reader:
        with pytest.raises(error):
            call(reader)
        assert reader._lib.calls == []


@pytest.mark.parametrize("model, call, function, sent", [
    ("serial", setter("power", 255), "qm_set_power", (-1, 255)),
    ("usb", setter("power", 65535), "qm_set_power", (-1, 65535)),
    ("serial", lambda r: r.read(EPC, Bank.USER, 254, 254, password=0xFFFFFFFF), "qm_read",
     (-1, None, 12, 3, 127, 127, 0xFFFFFFFF, None, capi.QM_DATA_MAX, None)),
    ("serial", lambda r: r.erase(EPC, Bank.USER, 2, 4, force=True), "qm_erase", (-1, None, 12, 3, 1, 2, 0)),
    ("serial", lambda r: r.inventory((7, 9), address=255), "qm_inventory",
     (255, (0, 7, 9), None, capi.QM_INVENTORY_MAX, None, None)),
    ("serial", lambda r: r.read_protect(force=True), "qm_read_protect", (-1, None, 0, 0)),
    ("usb", lambda r: r.led(0, 255, 0, 255, 0), "qm_led", (-1, 0, 255, 0, 255, 0)),
])
def test_the_edges_of_each_field_pass_a_handle(model, call, function, sent):
    with open_fake_handle(model) as reader:
        call(reader)
        name, args = reader._lib.calls[0]
    assert name == function

    def shown(a):
        request = getattr(a, "_obj", None)  # byref(qm_inventory_request)
        if isinstance(request, capi.QmInventoryRequest):
            return request.flag, request.b1, request.b2
        return a if isinstance(a, int) else None  # None: a buffer or output the call builds
    assert tuple(shown(a) for a in args) == sent


@pytest.mark.parametrize("open_, error", [
    (lambda lib: qm900.Reader.serial(7, 2**32 + 19200, library=lib), ValueError),
    (lambda lib: qm900.Reader.serial(0, library=lib), ValueError),
    (lambda lib: qm900.Reader.serial("7", library=lib), TypeError),
    (lambda lib: qm900.Reader.serial(7, address=256, library=lib), ValueError),
    (lambda lib: qm900.Reader.usb(address=1 << 16, library=lib), ValueError),
])
def test_refused_open_arguments(open_, error, fake):
    with pytest.raises(error):
        open_(fake)
    assert fake.calls == []


@pytest.mark.parametrize("model, call, export, sent", [
    ("serial", setter("power", 255), "QM_SetPower", (255, 255)),
    ("usb", setter("power", 65535), "QM_SetPower", (0, 65535)),
    ("usb", setter("reader_id", 0xFFFF), "QM_SetReaderID", (0, 0xFFFF)),
    ("serial", lambda r: r.read(EPC, Bank.USER, 254, 254, password=0xFFFFFFFF), "QM_G2_Read",
     (255, 12, None, 3, 254, 254, -1, None, None)),
    ("serial", lambda r: r.lock(EPC, 4, 3, force=True), "QM_G2_SetProtected", (255, 12, None, 4, 3, 0)),
    ("serial", lambda r: r.iso6b.lock(UID, 255), "QM_6B_Lock", (255, None, 255)),
    ("usb", lambda r: r.led(0, 255, 0, 255, 0), "QM_Led", (0, 0, 255, 0, 255, 0)),
])
def test_the_edges_of_each_field_pass(model, call, export, sent, fake):
    with open_fake(model, fake) as reader:
        call(reader)
    name, args = fake.calls[0]
    assert name == export
    # None stands for a buffer the call builds.
    assert tuple(None if not isinstance(a, int) else a for a in args) == sent


def test_serial_opens_at_the_rate_it_reports(fake):
    with qm900.Reader.serial(7, 115200, library=fake) as reader:
        assert fake.calls[0] == ("QM_ComInitial", (7, 115200)) and reader.baud == 115200


@pytest.mark.parametrize("call, error", [
    (lambda: qm900.des("k" * 8, bytes(8)), TypeError),
    (lambda: qm900.des3(bytes(16), 12345678), TypeError),
    (lambda: qm900.des3_cbc(bytes(16), bytes(8), bytes(7)), ValueError),
])
def test_cipher_arguments(call, error):
    with pytest.raises(error):
        call()
