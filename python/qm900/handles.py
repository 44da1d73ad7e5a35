"""Readers over handles of the handle API (``qm900_reader.h``): any number
at once, in any threads.

    import qm900

    for device in qm900.list_devices():
        print(device.uri, device.description)

    with qm900.open("com:3?baud=115200") as door, qm900.open("hid:") as desk:
        for tag in door.inventory():
            print(tag.epc.hex(), tag.level, tag.address, tag.time.isoformat())

A handle reader offers what :class:`qm900.Reader` offers (the same methods,
arguments and checks), with the handle's result codes: a failure raises
:class:`QM900Error` whose ``code`` is the library's QM_E_* code (see
:mod:`qm900.capi`) and whose ``reason`` is ``qm_strerror``'s text. Calls on
one reader are serialised by the library; calls on different readers run at
the same time (ctypes lets go of the interpreter lock during each call).
"""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from dataclasses import dataclass
from datetime import datetime
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import capi, watch as _watch
from ._check import (WIDE as _WIDE, baud as _baud, byte as _byte, data as _data, even as _even,
                     integer as _integer, params as _params, unsigned as _unsigned, words as _words,
                     work_mode as _work_mode)
from .capi import QM_DATA_MAX, QM_INVENTORY_MAX, QM_OK, QM_UID_LEN, utc as _utc
from .errors import handle_error as _error, refused as _refused
from .reader import (ISO6B, Reader, _MAX_INVENTORY_ROUNDS, _bank, _bank_name, _epc, _u8_buffer, _uid, BytesLike,
                     LockAction, LockTarget)

__all__ = ["open", "list_devices", "Device", "TagRead", "HandleReader", "HandleISO6B"]

# Handle readers not closed yet (the tests check that none is left behind).
_open_handles: "weakref.WeakSet[HandleReader]" = weakref.WeakSet()


def _model(code: int) -> str:
    return "usb" if code == capi.QM_MODEL_HID else "serial"


def _password(value: object, name: str = "password") -> int:
    return _unsigned(name, value, 32)


@dataclass(frozen=True)
class TagRead:
    """One tag read by a handle reader's inventory."""
    epc: bytes
    level: Optional[int]  #: the reader's level byte 0..255; None where the model has none (serial)
    address: int          #: the reader address that answered
    time: datetime        #: when it was read (aware, UTC)

    @property
    def reader(self) -> int:
        """The reader address, as :class:`qm900.Tag` names it."""
        return self.address


@dataclass(frozen=True)
class Device:
    """A serial port or HID reader found by :func:`list_devices`."""
    uri: str                    #: what :func:`open` takes
    path: str                   #: the device node or socket
    model: str                  #: "serial" or "usb"
    vendor_id: int              #: USB IDs where the system says, else 0
    product_id: int
    serial_number: str          #: USB serial number where the system says, else ""
    description: str
    accessible: Optional[bool]  #: whether this user may open it; None unknown


def list_devices() -> List[Device]:
    """Every serial port a reader may be on and every HID reader present,
    virtual ones included (``qm_list``)."""
    lib = capi.library()
    count = ctypes.c_size_t(0)
    code = lib.qm_list(None, 0, ctypes.byref(count))
    found: "ctypes.Array[capi.QmDevice]" = (capi.QmDevice * 0)()
    # Devices may appear between two calls: ask again with more room.
    for _ in range(3):
        if code != QM_OK or count.value <= len(found):
            break
        found = (capi.QmDevice * (count.value + 4))()
        code = lib.qm_list(found, len(found), ctypes.byref(count))
    if code != QM_OK:
        raise _error(code, "listing the devices")
    return [Device(uri=os.fsdecode(d.uri), path=os.fsdecode(d.path), model=_model(d.model),
                   vendor_id=d.vendor_id, product_id=d.product_id,
                   serial_number=d.serial_number.decode("utf-8", "replace"),
                   description=d.description.decode("utf-8", "replace"),
                   accessible=None if d.accessible < 0 else bool(d.accessible))
            for d in found[:min(count.value, len(found))]]


def open(uri: str, *, address: Optional[int] = None) -> "HandleReader":  # noqa: A001 - qm900.open
    """Open the reader ``uri`` names: ``com:N[?baud=B]``, ``serial:PATH[?baud=B]``,
    ``hid:`` (the first USB HID reader) or ``hid:PATH``, as :func:`list_devices`
    gives them, or a reader behind a serial device server: ``tcp://HOST:PORT``
    (raw) or ``rfc2217://HOST:PORT[?baud=B]`` (Telnet, RFC 2217). ``address`` is the reader address commands go to (None: the
    model's usual one, 255 serial, 0 HID).

    Raises QM900Error with the library's code when it cannot be opened (a
    malformed URI raises QM900ArgumentError, a ValueError)."""
    if not isinstance(uri, str):
        raise TypeError(f"uri must be a str, not {type(uri).__name__}")
    if "\0" in uri:
        raise ValueError("uri must not contain NUL")
    lib = capi.library()
    handle = ctypes.c_void_p()
    code = lib.qm_open(os.fsencode(uri), ctypes.byref(handle))
    if code == capi.QM_E_URI:
        # What is wrong with it, as the library says ("no port: write HOST:PORT").
        why = lib.qm_uri_reason(os.fsencode(uri)).decode("utf-8", "replace")
        raise _error(code, f"opening {uri} ({why})")
    if code != QM_OK:
        raise _error(code, f"opening {uri}")
    try:
        return HandleReader(lib, handle.value, address)
    except BaseException:
        lib.qm_close(handle)
        raise


class HandleReader(Reader):
    """A :class:`qm900.Reader` over a handle of its own; open it with
    :func:`qm900.open`. Any number may be open at once."""

    def __init__(self, lib: ctypes.CDLL, handle: int, address: Optional[int] = None) -> None:
        # Reader.__init__ sets up the 42's state, which a handle has no use for.
        self._lib = lib
        self._handle = handle
        # Held for every call and by close(): a handle is never closed under
        # a call that still uses it.
        self._use = threading.Lock()
        # Held while a watch starts or stops and by close(), never by a
        # watch's callback: a stop waits for the callbacks, which may call
        # the reader (taking _use) meanwhile.
        self._life = threading.Lock()
        self._watch: Optional[_watch._Engine] = None
        self._closed = False
        self.model = _model(lib.qm_model(handle))
        self.address = address
        self.iso6b = HandleISO6B(self)
        self._closer = weakref.finalize(self, lib.qm_close, handle)
        _open_handles.add(self)

    # ---- state ---------------------------------------------------------

    @property
    def address(self) -> Optional[int]:  # type: ignore[override]
        """The reader address commands go to; None: the model's usual one."""
        return self._address

    @address.setter
    def address(self, value: Optional[int]) -> None:
        self._address = None if value is None else _unsigned("address", value, _WIDE[self.model])

    def _addr(self, address: Optional[int] = None) -> int:
        if address is not None:
            return _unsigned("address", address, _WIDE[self.model])
        return capi.QM_ADDRESS_DEFAULT if self._address is None else self._address

    @property
    def uri(self) -> str:
        """The reader's URI (canonical; after change_baud it names the new rate)."""
        with self._use:
            if self._closed:
                raise ValueError("uri: the reader is closed")
            return os.fsdecode(self._lib.qm_uri(self._handle))

    def close(self) -> None:
        """Close the handle, stopping its watch first; closing twice does
        nothing. Waits for a call another thread has running on it. Not from
        inside the reader's watch callback (stop the watch there)."""
        if _watch.inside_watch_of(self):
            raise RuntimeError("close: called from inside the reader's watch callback, which the close would "
                               "wait for; call stop() on the watch there and close the reader elsewhere")
        with self._life:
            if self._watch is not None:
                self._watch.stop_locked()
            with self._use:
                if self._closed:
                    return
                self._closed = True
                self._closer()
        _open_handles.discard(self)

    def __repr__(self) -> str:
        if self._closed:
            return f"<qm900.Reader {self.model}, closed>"
        address = "default" if self._address is None else self._address
        return f"<qm900.Reader {self.uri}, address {address}, open>"

    # ---- calling the library ---------------------------------------------

    def _run(self, what: str, name: str, *args: object, on_refusal: str = "") -> None:
        """Run ``qm_<name>`` on the handle; raise QM900Error unless QM_OK.
        ``on_refusal`` is added to the message when the reader refused."""
        with self._use:
            if self._closed:
                raise ValueError(f"{what}: the reader is closed")
            code = getattr(self._lib, name)(self._handle, *args)
        if code != QM_OK:
            raise _error(code, what, on_refusal)

    def _call(self, name: str, *args: object, what: str, ok: object = None) -> int:
        # The 42 act on the process's one connection, never on this handle.
        raise NotImplementedError(f"{what}: {name} is none of this handle's calls")

    # ---- reader parameters -----------------------------------------------

    @property
    def version(self) -> Tuple[int, int]:
        """Firmware version (major, minor)."""
        major, minor = ctypes.c_int(0), ctypes.c_int(0)
        self._run("reading the version", "qm_get_version", self._addr(), ctypes.byref(major), ctypes.byref(minor))
        return major.value, minor.value

    def _get_int(self, what: str, name: str) -> int:
        value = ctypes.c_int(0)
        self._run(what, name, self._addr(), ctypes.byref(value))
        return value.value

    @property
    def reader_id(self) -> int:
        """Reader ID (serial 0..255, USB 0..65535)."""
        return self._get_int("reading the reader ID", "qm_get_reader_id")

    @reader_id.setter
    def reader_id(self, value: int) -> None:
        value = _unsigned("reader_id", value, _WIDE[self.model])
        self._run("setting the reader ID", "qm_set_reader_id", self._addr(), value)

    @property
    def power(self) -> int:
        """RF power: 0..30 dBm on a serial reader, 1200..2000 on the USB
        reader in hundredths of a dBm (2000 is 20 dBm): what the readers are
        set up for; any value of the field, 0..255 or 0..65535, is sent, and
        the reader refuses what it cannot take."""
        return self._get_int("reading the power", "qm_get_power")

    @power.setter
    def power(self, value: int) -> None:
        value = _unsigned("power", value, _WIDE[self.model])
        self._run("setting the power", "qm_set_power", self._addr(), value, on_refusal=capi.POWER_RANGES)

    @property
    def threshold(self) -> int:
        """USB model: the inventory threshold (0..65535): the least level a
        tag needs to be reported, on the scale of the level byte a
        :class:`TagRead` carries (0..255; 0 takes every tag)."""
        return self._get_int("reading the inventory threshold", "qm_get_threshold")

    @threshold.setter
    def threshold(self, value: int) -> None:
        value = _unsigned("threshold", value, 16)
        self._run("setting the inventory threshold", "qm_set_threshold", self._addr(), value)

    @property
    def serial_number(self) -> bytes:
        """USB model: the reader's serial number."""
        buf = (ctypes.c_uint8 * QM_DATA_MAX)()
        n = ctypes.c_size_t(0)
        self._run("reading the serial number", "qm_get_serial_number", self._addr(), buf, QM_DATA_MAX,
                  ctypes.byref(n))
        return bytes(buf[:n.value])

    @property
    def reader_number(self) -> int:
        """USB model: the reader number (one byte)."""
        number = ctypes.c_uint8(0)
        self._run("reading the reader number", "qm_get_reader_no", self._addr(), ctypes.byref(number))
        return number.value

    @property
    def work_mode(self) -> bytes:
        """Serial models: the 6-byte work-mode record; setting it sends the
        first two bytes."""
        record = (ctypes.c_uint8 * 6)()
        self._run("reading the work mode", "qm_get_work_mode", self._addr(), record)
        return bytes(record)

    @work_mode.setter
    def work_mode(self, record: BytesLike) -> None:
        record = _work_mode(record)
        self._run("setting the work mode", "qm_set_work_mode", self._addr(), _u8_buffer(record[:6], 6))

    def change_baud(self, baud: int) -> None:
        """Serial models: move the reader to ``baud``; the handle follows."""
        baud = _baud(baud)
        self._run(f"changing the baud rate to {baud}", "qm_change_baud", self._addr(), baud)

    def buzzer(self, v1: int, v2: int, v3: int) -> None:
        """USB model: drive the buzzer (three byte values)."""
        v = [_byte(f"v{i + 1}", x) for i, x in enumerate((v1, v2, v3))]
        self._run("driving the buzzer", "qm_buzzer", self._addr(), *v)

    def led(self, v1: int, v2: int, v3: int, v4: int, v5: int) -> None:
        """USB model: drive the LEDs (five byte values)."""
        v = [_byte(f"v{i + 1}", x) for i, x in enumerate((v1, v2, v3, v4, v5))]
        self._run("driving the LEDs", "qm_led", self._addr(), *v)

    # ---- Gen2 inventory ----------------------------------------------------

    def _round(self, address: int, params: Optional[Tuple[int, int]]) -> Tuple[int, List[TagRead]]:
        request = capi.QmInventoryRequest(1, 0, 0) if params is None else capi.QmInventoryRequest(0, *params)
        tags = (capi.QmTag * QM_INVENTORY_MAX)()
        count, status = ctypes.c_size_t(0), ctypes.c_int(0)
        self._run("Gen2 inventory", "qm_inventory", address, ctypes.byref(request), tags, QM_INVENTORY_MAX,
                  ctypes.byref(count), ctypes.byref(status))
        return status.value, [TagRead(bytes(t.epc[:t.epc_len]), None if t.level < 0 else t.level, t.address,
                                      _utc(t.time_us))
                              for t in tags[:min(count.value, QM_INVENTORY_MAX)]]

    def _inventory_round(self, address: Optional[int], params: Optional[Tuple[int, int]]) -> Tuple[int, List[bytes]]:
        status, tags = self._round(self._addr(address), params)
        return status, [t.epc for t in tags]

    def _field_outcome(self, code: int) -> str:
        if code == capi.QM_E_BELOW_THRESHOLD:
            return "below"
        return "end" if _refused(code) else "fail"

    def watch(self, callback: Optional[Callable[[_watch.WatchEvent], object]] = None, *,  # type: ignore[override]
              addresses: Optional[Sequence[int]] = None, interval_ms: Optional[int] = None,
              depart_ms: Optional[int] = None, repeat_ms: Optional[int] = None, stats_ms: Optional[int] = None,
              epc_prefix: Optional[BytesLike] = None, epc_mask: Optional[BytesLike] = None,
              min_level: Optional[int] = None, params: Optional[Tuple[int, int]] = None,
              offline_after: Optional[int] = None, reconnect_max_ms: Optional[int] = None,
              offline_hold_ms: Optional[int] = None, queue_size: int = 10000) -> Union[_watch.Watch, _watch.WatchEvents]:
        """Read continuously with the library's watch engine; see
        :mod:`qm900.watch`. Without ``callback`` it returns an iterator of
        events (:class:`WatchEvents`, a context manager); with one, each
        event goes to ``callback`` on the library's thread and it returns a
        :class:`Watch` to stop.

        Events: :class:`Arrive`, :class:`Seen`, :class:`Depart` (``epc``,
        ``address``, ``level``, ``first_seen``, ``last_seen``, ``count``;
        a Depart's ``reason``), :class:`ReaderOffline` (``reason``),
        :class:`ReaderOnline` (``reason``, and who answered: ``address``,
        ``firmware``, ``device``), :class:`Stats`, each with its UTC
        ``time``.

        Options, as ``qm_watch_options``, times in milliseconds; each
        left out (None) is the library's default (``qm_watch_options_init``,
        see ``qm900_reader.h``):
        ``addresses`` polled in turn (default the reader's own),
        ``interval_ms`` pause after each pass
        over the field, ``depart_ms`` after which a tag not read departs,
        ``repeat_ms`` least time between a tag's Seen events (0: none),
        ``stats_ms`` period of Stats (0: none), ``epc_prefix`` with
        ``epc_mask`` (byte for byte; default all bits) to take only EPCs
        starting so, ``min_level`` (USB reader; the level byte, 0..255) to
        ignore weaker reads,
        ``params`` the serial inventory's request bytes as for
        :meth:`inventory`, ``offline_after`` failed rounds before
        ReaderOffline, ``reconnect_max_ms`` cap of the reopen back-off,
        ``offline_hold_ms`` how long an outage holds the field (0: not at
        all; past it every tag departs with reason "reader-offline").
        ``queue_size``: how far an iterating consumer may fall behind
        before the watch is stopped (:class:`WatchOverflow`).

        One watch per reader at a time (QM900Error with QM_E_STATE)."""
        return _watch.start(self, callback, addresses=addresses, interval_ms=interval_ms, depart_ms=depart_ms,
                            repeat_ms=repeat_ms, stats_ms=stats_ms, epc_prefix=epc_prefix, epc_mask=epc_mask,
                            min_level=min_level, params=params, offline_after=offline_after,
                            reconnect_max_ms=reconnect_max_ms, offline_hold_ms=offline_hold_ms,
                            queue_size=queue_size)

    def inventory(self, params: Optional[Tuple[int, int]] = None, *,  # type: ignore[override]
                  address: Optional[int] = None, max_rounds: int = _MAX_INVENTORY_ROUNDS) -> List[TagRead]:
        """The Gen2 tags in the field, each EPC once (its first read), in the
        order found: TagRead with ``epc``, ``level`` (None on serial
        readers), ``address`` and ``time`` (UTC).

        As :meth:`qm900.Reader.inventory`: a serial reader that says it has
        more tags than one answer holds is asked again, up to ``max_rounds``;
        ``params`` as there (the two request bytes of a serial reader). The
        USB model finds one tag per call (use a watch for the whole field)
        and raises QM900Error when it
        finds none (the RF module's code) or the tag lies below the
        threshold (QM_E_BELOW_THRESHOLD)."""
        a = self._addr(address)
        params = _params(params)
        max_rounds = _integer("max_rounds", max_rounds, 1, (1 << 31) - 1)
        seen: Dict[bytes, TagRead] = {}
        for _ in range(max_rounds):
            status, tags = self._round(a, params)
            for t in tags:
                seen.setdefault(t.epc, t)
            if self.model != "serial" or status not in (2, 3):
                break
        return list(seen.values())

    # ---- Gen2 tag memory -------------------------------------------------

    def read(self, epc: BytesLike, bank: int, start: int, count: int, password: int = 0) -> bytes:
        """Read ``count`` bytes of bank ``bank`` from byte ``start`` of the tag
        ``epc`` (both even: whole words)."""
        n, target = _epc(epc)
        bank, start, count = _bank(bank), _even("start", start), _even("count", count)
        data = (ctypes.c_uint8 * QM_DATA_MAX)()
        got = ctypes.c_size_t(0)
        self._run(f"reading {_bank_name(bank)}", "qm_read", self._addr(), target, n, bank, start // 2, count // 2,
                  _password(password), data, QM_DATA_MAX, ctypes.byref(got))
        return bytes(data[:got.value])

    def write(self, epc: BytesLike, bank: int, start: int, data: BytesLike, password: int = 0, *,
              force: bool = False) -> None:
        """Write ``data`` (whole words) to bank ``bank`` from byte ``start``
        of the tag ``epc`` names (the field is looked at first unless
        ``force``: see :class:`qm900.Reader`)."""
        epc = _data("epc", epc)
        bank, start, data, pw = _bank(bank), _even("start", start), _words("data", data), _password(password)
        n, target = _epc(self._aim(f"writing {_bank_name(bank)}", epc, force))
        self._run(f"writing {_bank_name(bank)}", "qm_write", self._addr(), target, n, bank, start // 2,
                  pw, _u8_buffer(data), len(data))

    def _write_epc_picked(self, n: int, target: "ctypes.Array[ctypes.c_ubyte]", password: int) -> None:
        self._run("writing the EPC", "qm_write_epc", self._addr(), target, n, _password(password))

    def erase(self, epc: BytesLike, bank: int, start: int, count: int, password: int = 0, *,
              force: bool = False) -> None:
        """Erase ``count`` bytes (whole words) of bank ``bank`` from byte ``start``."""
        epc = _data("epc", epc)
        bank, start, count, pw = _bank(bank), _even("start", start), _even("count", count), _password(password)
        n, target = _epc(self._aim(f"erasing {_bank_name(bank)}", epc, force))
        self._run(f"erasing {_bank_name(bank)}", "qm_erase", self._addr(), target, n, bank, start // 2, count // 2,
                  pw)

    def kill(self, epc: BytesLike, password: int, *, force: bool = False) -> None:
        """Kill the tag for good with its kill password."""
        epc, pw = _data("epc", epc), _password(password)
        n, target = _epc(self._aim("killing the tag", epc, force))
        self._run("killing the tag", "qm_kill", self._addr(), target, n, pw)

    def lock(self, epc: BytesLike, target: int, action: int, password: int = 0, *, force: bool = False) -> None:
        """Lock (or unlock) a password or memory bank: see LockTarget and LockAction."""
        epc = _data("epc", epc)
        target = int(LockTarget(_integer("target", target, 0, 4)))
        action = int(LockAction(_integer("action", action, 0, 3)))
        pw = _password(password)
        n, tag = _epc(self._aim("locking the tag", epc, force))
        self._run("locking the tag", "qm_lock", self._addr(), tag, n, target, action, pw)

    def read_protect(self, epc: Optional[BytesLike] = None, password: int = 0, *, force: bool = False) -> None:
        """Read protection of the tag ``epc``; without one (serial models), of
        the tag in the field."""
        pw = _password(password)
        if epc is None:
            self._aim("setting read protection", b"", force)
            self._run("setting read protection", "qm_read_protect", self._addr(), None, 0, pw)
        else:
            n, target = _epc(self._aim("setting read protection", _data("epc", epc), force))
            self._run("setting read protection", "qm_read_protect", self._addr(), target, n, pw)

    def read_unprotect(self, password: int = 0) -> None:
        """Serial models: lift read protection from the tag in the field."""
        self._run("lifting read protection", "qm_read_unprotect", self._addr(), _password(password))

    def read_protected(self) -> int:
        """Serial models: the reader's read-protection test of the tag in the
        field (nonzero: protected)."""
        return self._get_int("testing read protection", "qm_test_read_protect")

    def set_eas(self, epc: BytesLike, on: bool, password: int = 0, *, force: bool = False) -> None:
        """Raise (``on``) or clear the tag's EAS alarm bit."""
        epc, pw = _data("epc", epc), _password(password)
        n, target = _epc(self._aim("setting EAS", epc, force))
        self._run("setting EAS", "qm_set_eas", self._addr(), target, n, pw, 1 if on else 0)

    def eas_alarm(self) -> int:
        """The first byte of the reader's answer to the EAS test (nonzero: a
        tag in the field raises the alarm)."""
        data = (ctypes.c_uint8 * QM_DATA_MAX)()
        n = ctypes.c_size_t(0)
        self._run("testing EAS", "qm_test_eas", self._addr(), data, QM_DATA_MAX, ctypes.byref(n))
        return data[0] if n.value > 0 else 0

    def lock_user(self, epc: BytesLike, block: int, password: int = 0, *, force: bool = False) -> None:
        """Permanently lock user-memory block ``block`` (0..255)."""
        epc, block, pw = _data("epc", epc), _byte("block", block), _password(password)
        n, target = _epc(self._aim(f"locking user block {block}", epc, force))
        self._run(f"locking user block {block}", "qm_lock_user", self._addr(), target, n, pw, block)


class HandleISO6B(ISO6B):
    """ISO 18000-6B tags through a handle reader's serial model."""

    _reader: HandleReader

    def inventory(self) -> List[bytes]:
        """UIDs of the tags in the field (one answer)."""
        r = self._reader
        uids = (ctypes.c_uint8 * (capi.QM_6B_INVENTORY_MAX * QM_UID_LEN))()
        count = ctypes.c_size_t(0)
        r._run("6B inventory", "qm_6b_inventory", r._addr(), uids, capi.QM_6B_INVENTORY_MAX, ctypes.byref(count))
        data = bytes(uids)
        return [data[i * QM_UID_LEN:(i + 1) * QM_UID_LEN]
                for i in range(min(count.value, capi.QM_6B_INVENTORY_MAX))]

    def single_inventory(self) -> bytes:
        """The UID of one tag in the field."""
        r = self._reader
        uid = (ctypes.c_uint8 * QM_UID_LEN)()
        r._run("6B single inventory", "qm_6b_inventory_single", r._addr(), uid)
        return bytes(uid)

    def read(self, uid: BytesLike, start: int, length: int) -> bytes:
        """``length`` (0..255) bytes of the tag's memory from byte ``start``."""
        r = self._reader
        target, start, length = _uid(uid), _byte("start", start), _byte("length", length)
        data = (ctypes.c_uint8 * QM_DATA_MAX)()
        got = ctypes.c_size_t(0)
        r._run("6B read", "qm_6b_read", r._addr(), target, start, length, data, QM_DATA_MAX, ctypes.byref(got))
        return bytes(data[:got.value])

    def write(self, uid: BytesLike, start: int, data: BytesLike) -> None:
        """Write ``data`` (at most 242 bytes) from byte ``start``."""
        target, start, data = _uid(uid), _byte("start", start), _data("data", data)
        if len(data) > capi.MAX_6B_WRITE:
            raise ValueError(f"one 6B write carries at most {capi.MAX_6B_WRITE} bytes, not {len(data)}")
        r = self._reader
        r._run("6B write", "qm_6b_write", r._addr(), target, start, _u8_buffer(data), len(data))

    def lock(self, uid: BytesLike, address: int) -> None:
        """Lock byte ``address`` of the tag for good."""
        r = self._reader
        target, address = _uid(uid), _byte("address", address)
        r._run(f"locking 6B byte {address}", "qm_6b_lock", r._addr(), target, address)

    def test_lock(self, uid: BytesLike, address: int) -> int:
        """The reader's lock state of byte ``address`` (nonzero: locked)."""
        r = self._reader
        target, address = _uid(uid), _byte("address", address)
        value = ctypes.c_int(0)
        r._run(f"testing the lock of 6B byte {address}", "qm_6b_test_lock", r._addr(), target, address,
               ctypes.byref(value))
        return value.value

