"""The Pythonic layer: one Reader object over the library's one connection.

    with Reader.serial(1) as reader:            # COM1, 19200 baud, address 255
        for tag in reader.inventory():
            print(tag.epc.hex().upper())

Bytes go in and out as ``bytes``; every failure raises :class:`QM900Error`
with the library's result code. Start and count arguments of tag memory are
in bytes, as in the C interface (a Gen2 tag reads and writes whole 2-byte
words). Passwords are 32-bit unsigned integers.

Arguments are checked before anything is sent: an integer outside the field
it travels in (a byte, a 16-bit word, a password's 32 bits) raises
ValueError, an argument of the wrong type (a str for bytes, a float for an
integer) raises TypeError.
"""
from __future__ import annotations

import ctypes
import enum
import threading
import time
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import capi, raw
from ._check import (WIDE as _WIDE, baud as _baud, byte as _byte, data as _data, even as _even,
                     integer as _integer, params as _params, unsigned as _unsigned, words as _words,
                     work_mode as _work_mode)
from .capi import MAX_6B_WRITE as _MAX_6B_WRITE, POWER_RANGES, QM_DATA_MAX, QM_UID_LEN
from .errors import QM900Error, QM900FieldError, describe

__all__ = ["Reader", "Tag", "Sighting", "Bank", "LockTarget", "LockAction", "ISO6B"]

BytesLike = Union[bytes, bytearray, memoryview]

# Output buffers: room that always suffices (qm900.h asks for 1024 or 256
# bytes; QM_DATA_MAX is the 1024).
_RECORDS_SIZE = QM_DATA_MAX
_DATA_SIZE = QM_DATA_MAX
_READ_6B_SIZE = QM_DATA_MAX
_UID_SIZE = QM_UID_LEN
_MAX_INVENTORY_ROUNDS = 64  # bound on following a serial reader's "more tags" answers
# The field's inventory before a call that changes a tag, on the USB reader,
# which reports one tag per poll: at least this many polls (one strong tag
# must not end it alone), at most the other.
_FIELD_MIN_POLLS = 4
_FIELD_MAX_POLLS = 256
_INT32_MAX = (1 << 31) - 1

# Exports that the other model does not have. The HID model answers the three
# read-protection exports without an EPC with -1 rather than -254.
_SERIAL_ONLY = frozenset({
    "QM_ChangeBaud", "QM_GetWorkMode", "QM_SetWorkMode",
    "QM_G2_SetReadProtected", "QM_G2_SetUnlockReadProtected", "QM_G2_TestReadProtected",
    "QM_6B_SingleInventory", "QM_6B_MultiInventory", "QM_6B_Read", "QM_6B_Write",
    "QM_6B_TestLock", "QM_6B_Lock",
})
_USB_ONLY = frozenset({
    "QM_GetReaderSerial", "QM_GetReaderNo", "QM_Buzzer", "QM_Led",
    "QM_SetInventoryThreshold", "QM_GetInventoryThreshold",
})

# How exports report a refusal whose status they do not pass on: the serial
# QM_SetPower with -2; these with -1, the same as no answer at all.
_REFUSAL_WITHOUT_STATUS = {("QM_SetPower", "serial"): -2}
_NO_ANSWER_OR_REFUSAL = frozenset({
    "QM_Buzzer", "QM_Led", "QM_SetInventoryThreshold", "QM_GetInventoryThreshold",
    "QM_GetWorkMode", "QM_SetWorkMode",
})


class Bank(enum.IntEnum):
    """Gen2 memory banks."""
    RESERVED = 0
    EPC = 1
    TID = 2
    USER = 3


class LockTarget(enum.IntEnum):
    """What a Gen2 lock applies to."""
    KILL_PASSWORD = 0
    ACCESS_PASSWORD = 1
    EPC = 2
    TID = 3
    USER = 4


class LockAction(enum.IntEnum):
    """The two Gen2 lock action bits: bit 1 locks, bit 0 makes it permanent."""
    UNLOCK = 0
    PERMA_UNLOCK = 1
    LOCK = 2
    PERMA_LOCK = 3


class Tag(NamedTuple):
    """A Gen2 tag found by an inventory, and the reader address that found it."""
    epc: bytes
    reader: int


class Sighting(NamedTuple):
    """One tag seen once more by :meth:`Reader.watch`.

    ``count`` is how often this (reader, EPC) pair has been seen so far in the
    watch, this time included (1 on the first sighting); ``time`` is
    ``time.monotonic()`` at the round that saw it.
    """
    tag: Tag
    count: int
    time: float


# The library holds one connection for the whole process: one open Reader.
_open_lock = threading.Lock()
_open_reader: Optional["Reader"] = None


def _u8_buffer(data: bytes, size: int = 0) -> "ctypes.Array[ctypes.c_ubyte]":
    """A C byte array holding ``data``, at least ``size`` bytes (never 0)."""
    buf = (ctypes.c_ubyte * max(len(data), size, 1))()
    ctypes.memmove(buf, data, len(data))
    return buf


def _password(value: object, name: str = "password") -> int:
    """A 32-bit unsigned password as the int32_t the C interface takes."""
    v = _unsigned(name, value, 32)
    return v - (1 << 32) if v >= 1 << 31 else v


def _uid(uid: object) -> "ctypes.Array[ctypes.c_ubyte]":
    uid = _data("uid", uid)
    if len(uid) != _UID_SIZE:
        raise ValueError(f"a 6B UID has {_UID_SIZE} bytes, not {len(uid)}")
    return _u8_buffer(uid)


def _epc(epc: object, name: str = "epc") -> Tuple[int, "ctypes.Array[ctypes.c_ubyte]"]:
    """An EPC's length and a C copy of it (the HID model writes the EPC the
    tag answered with back into it)."""
    epc = _data(name, epc)
    return len(epc), _u8_buffer(epc)


def _bank(bank: object) -> int:
    return int(Bank(_integer("bank", bank, 0, 3)))


def _bank_name(bank: int) -> str:
    names = {0: "reserved memory", 1: "EPC memory", 2: "TID memory", 3: "user memory"}
    return names.get(bank, f"memory bank {bank}")


def _walk_records(records: "ctypes.Array[ctypes.c_ubyte]", count: int, size: int) -> List[bytes]:
    """EPCs out of an inventory's record list of ``size`` bytes, never past it."""
    raw_bytes = bytes(records)[:max(0, min(size, len(records)))]
    out: List[bytes] = []
    at = 0
    for _ in range(max(0, count)):
        if at >= len(raw_bytes):
            break
        n = raw_bytes[at]
        if at + 1 + n > len(raw_bytes):
            break
        out.append(raw_bytes[at + 1:at + 1 + n])
        at += 1 + n
    return out


def _force(value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"force must be True or False, not {type(value).__name__}")
    return value


class Reader:
    """A connection to one QM-900 reader.

    Open it with :func:`qm900.open` (a handle of its own: any number of
    readers at once), or with :meth:`serial` or :meth:`usb` (the library's one
    process-wide connection of the 42 C functions); use it as a context
    manager or call :meth:`close`. ``address`` is the reader address every
    command is sent to (serial models: 255 reaches any reader; the HID model:
    usually 0).

    Only one Reader opened with :meth:`serial` or :meth:`usb` can be open at
    a time; opening a second raises RuntimeError.

    The calls that change a tag (write, write_epc, erase, kill, lock,
    lock_user, set_eas, read_protect) first take an inventory of the field
    and go ahead only when the call reaches exactly one tag there: its EPC
    argument, or its leading bytes, names one tag (write_epc: one tag is in
    the field, or ``current=`` names one). Otherwise they raise
    :class:`QM900FieldError` and send nothing to a tag; ``force=True``
    sends at once, as the C functions do (the reader acts on whichever tag
    the EPC reaches, or picks one).
    """

    def __init__(self, model: str, address: int, port: int = 0, baud: int = 0,
                 library: Optional[ctypes.CDLL] = None) -> None:
        # Use Reader.serial() or Reader.usb(); this only records the state.
        self._lib = library if library is not None else raw.library()
        self.model = model
        self.address = address
        self.port = _integer("port", port, 1 if model == "serial" else 0, _INT32_MAX)
        self.baud = _integer("baud", baud, 1 if model == "serial" else 0, _INT32_MAX)
        self._closed = True
        self.iso6b = ISO6B(self)

    @property
    def address(self) -> int:
        """The reader address commands go to (serial 0..255, USB 0..65535)."""
        return self._address

    @address.setter
    def address(self, value: int) -> None:
        self._address = self._address_field("address", value)

    def _address_field(self, name: str, value: object) -> int:
        return _unsigned(name, value, _WIDE.get(self.model, 16))

    # ---- opening and closing ---------------------------------------------

    @classmethod
    def serial(cls, port: int, baud: int = 19200, address: int = 255, *,
               library: Optional[ctypes.CDLL] = None) -> "Reader":
        """Open a serial model (QM-900-U/-3/-8) on COM port ``port`` (1 = COM1).

        On POSIX, COM n is ~/.qm900/com<n> when that link exists, else
        /dev/ttyS<n-1>. Raises QM900Error(0) when the port cannot be opened.
        """
        reader = cls("serial", address, port, baud, library)
        reader._open()
        return reader

    @classmethod
    def usb(cls, address: int = 0, *, library: Optional[ctypes.CDLL] = None) -> "Reader":
        """Open the USB HID model QM-900-H (VID 0x0471, PID 0x124A).

        Raises QM900Error(-1) when no such device is present.
        """
        reader = cls("usb", address, library=library)
        reader._open()
        return reader

    def _open(self) -> None:
        global _open_reader
        with _open_lock:
            if _open_reader is not None:
                raise RuntimeError(f"{_open_reader!r} is still open: the library holds one "
                                   "connection per process, close it first")
            if self.model == "serial":
                r = self._lib.QM_ComInitial(self.port, self.baud)
                if r != 1:
                    raise QM900Error(r, f"opening COM{self.port} at {self.baud} baud failed: "
                                        "no such port, held by another program, or rate refused",
                                     "open")
            else:
                r = self._lib.QM_USBHIDInitial()
                if r != 1:
                    raise QM900Error(r, "opening the USB reader failed: no QM-900-H "
                                        "(VID 0471, PID 124A) found", "open")
            self._closed = False
            _open_reader = self

    def close(self) -> None:
        """Close the connection; closing twice does nothing."""
        global _open_reader
        with _open_lock:
            if self._closed:
                return
            self._closed = True
            if _open_reader is self:
                _open_reader = None
            if self.model == "serial":
                self._lib.QM_ComFree()
            else:
                self._lib.QM_USBHIDFree()

    @property
    def closed(self) -> bool:
        """True once the connection is closed."""
        return self._closed

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        where = f"COM{self.port} at {self.baud} baud" if self.model == "serial" else "USB"
        state = "closed" if self._closed else "open"
        return f"<qm900.Reader {self.model} {where}, address {self.address}, {state}>"

    # ---- calling the library ---------------------------------------------

    def _call(self, name: str, *args: object, what: str,
              ok: Callable[[int], bool] = lambda r: r > 0, on_refusal: str = "") -> int:
        """Run export ``name``; raise QM900Error unless ``ok(result)``.
        ``on_refusal`` is added to the message when the reader refused."""
        if self._closed:
            raise ValueError(f"{what}: the reader is closed")
        r = int(getattr(self._lib, name)(*args))
        if not ok(r):
            usb = self.model == "usb"
            available = name not in (_SERIAL_ONLY if usb else _USB_ONLY)
            tunnel = usb and (name.startswith("QM_G2_") or name == "QM_GetPower")
            refusal = _REFUSAL_WITHOUT_STATUS.get((name, self.model))
            ambiguous = name in _NO_ANSWER_OR_REFUSAL or (usb and name == "QM_SetPower")
            text = describe(r, available=available, tunnel=tunnel, refusal=refusal, ambiguous=ambiguous)
            if on_refusal and available and (r == refusal or "refused" in text):
                text += f"; {on_refusal}"
            raise QM900Error(r, f"{what} failed: {text}", what)
        return r

    # ---- reader parameters -----------------------------------------------

    @property
    def version(self) -> Tuple[int, int]:
        """Firmware version (major, minor). (0, 0) is also what a refusal gives."""
        v = self._call("QM_GetReaderVersion", self.address, what="reading the version",
                       ok=lambda r: r >= 0)
        return (v >> 8) & 0xFF, v & 0xFF

    @property
    def reader_id(self) -> int:
        """Reader ID (serial: the address the reader answers with, 0..255;
        USB: 0..65535). 0 is also what a refusal gives."""
        return self._call("QM_GetReaderID", self.address, what="reading the reader ID",
                          ok=lambda r: r >= 0)

    @reader_id.setter
    def reader_id(self, value: int) -> None:
        value = _unsigned("reader_id", value, _WIDE[self.model])
        # The reader's status is not examined: only a missing answer fails.
        self._call("QM_SetReaderID", self.address, value, what="setting the reader ID")

    @property
    def power(self) -> int:
        """RF power: 0..30 dBm on a serial reader, 1200..2000 on the USB
        reader in hundredths of a dBm (2000 is 20 dBm): what the readers are
        set up for; any value of the field, 0..255 or 0..65535, is sent, and
        the reader refuses what it cannot take."""
        return self._call("QM_GetPower", self.address, what="reading the power",
                          ok=lambda r: r >= 0)

    @power.setter
    def power(self, value: int) -> None:
        value = _unsigned("power", value, _WIDE[self.model])
        self._call("QM_SetPower", self.address, value, what="setting the power", on_refusal=POWER_RANGES)

    @property
    def threshold(self) -> int:
        """USB model: the inventory threshold (0..65535), on the scale of the
        level byte the reader reports for a tag (0..255; 0 takes every tag):
        an inventory refuses a tag below it."""
        return self._call("QM_GetInventoryThreshold", self.address,
                          what="reading the inventory threshold", ok=lambda r: r >= 0)

    @threshold.setter
    def threshold(self, value: int) -> None:
        value = _unsigned("threshold", value, 16)
        self._call("QM_SetInventoryThreshold", self.address, value,
                   what="setting the inventory threshold")

    @property
    def serial_number(self) -> bytes:
        """USB model: the reader's serial number.

        The library reports a refusal with the answer's length too, leaving
        the buffer untouched: such an answer reads as zero bytes here.
        """
        buf = (ctypes.c_ubyte * _DATA_SIZE)()
        n = self._call("QM_GetReaderSerial", self.address, buf, what="reading the serial number",
                       ok=lambda r: r >= 0)
        return bytes(buf)[:min(n, _DATA_SIZE)]

    @property
    def reader_number(self) -> int:
        """USB model: the reader number (one byte)."""
        number = ctypes.c_ubyte(0)
        self._call("QM_GetReaderNo", self.address, ctypes.byref(number),
                   what="reading the reader number", ok=lambda r: r >= 0)
        return number.value

    @property
    def work_mode(self) -> bytes:
        """Serial models: the 6-byte work-mode record. Setting it sends the
        first two bytes (the reader takes only those)."""
        record = (ctypes.c_ubyte * 6)()
        self._call("QM_GetWorkMode", self.address, record, what="reading the work mode")
        return bytes(record)

    @work_mode.setter
    def work_mode(self, record: BytesLike) -> None:
        record = _work_mode(record)
        self._call("QM_SetWorkMode", self.address, _u8_buffer(record, 6),
                   what="setting the work mode")

    def change_baud(self, baud: int) -> None:
        """Serial models: move the reader to ``baud`` (9600, 19200, 38400,
        57600 or 115200) and reopen the port at that rate.

        The reader's status is not examined; only a missing answer fails.
        """
        baud = _baud(baud)
        self._call("QM_ChangeBaud", self.address, baud, what=f"changing the baud rate to {baud}")
        r = self._lib.QM_ComInitial(self.port, baud)
        if r != 1:
            self.close()
            raise QM900Error(r, f"reopening COM{self.port} at {baud} baud failed", "change_baud")
        self.baud = baud

    def buzzer(self, v1: int, v2: int, v3: int) -> None:
        """USB model: drive the buzzer (three values, 8 bits each; their
        meaning is the reader's)."""
        v = [_byte(f"v{i + 1}", x) for i, x in enumerate((v1, v2, v3))]
        self._call("QM_Buzzer", self.address, *v, what="driving the buzzer")

    def led(self, v1: int, v2: int, v3: int, v4: int, v5: int) -> None:
        """USB model: drive the LEDs (five values, 8 bits each)."""
        v = [_byte(f"v{i + 1}", x) for i, x in enumerate((v1, v2, v3, v4, v5))]
        self._call("QM_Led", self.address, *v, what="driving the LEDs")

    # ---- Gen2 inventory ----------------------------------------------------

    def _inventory_round(self, address: int, params: Optional[Tuple[int, int]]) -> Tuple[int, List[bytes]]:
        count = ctypes.c_int32(0)
        byte_count = ctypes.c_int32(0)
        records = (ctypes.c_ubyte * _RECORDS_SIZE)()
        flag, b1, b2 = (1, 0, 0) if params is None else (0, params[0], params[1])
        status = self._call("QM_G2_Inventory", address, flag, b1, b2, ctypes.byref(count),
                            ctypes.byref(byte_count), records, what="Gen2 inventory")
        # The serial byte count covers the whole list; the USB model's is the
        # EPC length of its one record, without that record's length byte.
        size = byte_count.value + (1 if self.model == "usb" else 0)
        return status, _walk_records(records, count.value, size)

    def inventory(self, params: Optional[Tuple[int, int]] = None, *,
                  address: Optional[int] = None, max_rounds: int = _MAX_INVENTORY_ROUNDS) -> List[Tag]:
        """The Gen2 tags in the field, each EPC once, in the order found.

        ``params``: the two request bytes ``(b1, b2)`` of a serial reader's
        inventory, sent with flag 0; None asks for a plain round (every tag,
        as many as one answer holds). Their meaning is the reader's: qm900-sim
        takes b1 as a cap on the records of one answer (0: none) and b2 as the
        least signal level a tag needs (0: any), as the CLI's ``--cap`` and
        ``--min-level``; ``(5, 0)`` asks for at most five tags an answer. A serial
        reader that answers 2 or 3 has more tags than one answer holds: further
        rounds follow, up to ``max_rounds``. The USB model finds one tag per
        call (it polls one tag at a time; for continuous reading of the whole
        field, use a watch), and raises QM900Error when it finds none (the RF
        module's code) or the tag lies below the inventory threshold (-5); it
        ignores ``params``. ``address`` defaults to the reader's.
        """
        address = self.address if address is None else self._address_field("address", address)
        params = _params(params)
        max_rounds = _integer("max_rounds", max_rounds, 1, _INT32_MAX)
        seen: Dict[bytes, None] = {}
        for _ in range(max_rounds):
            status, epcs = self._inventory_round(address, params)
            for epc in epcs:
                seen.setdefault(epc, None)
            if self.model != "serial" or status not in (2, 3):
                break
        return [Tag(epc, address) for epc in seen]

    def watch(self, interval: float = 0.1, *, rounds: Optional[int] = None,
              addresses: Optional[Sequence[int]] = None,
              params: Optional[Tuple[int, int]] = None) -> Iterator[Sighting]:
        """Inventory rounds every ``interval`` seconds: yields a Sighting for
        every tag of every round. It runs ``rounds`` rounds, or with None
        until the caller leaves the loop.

        ``addresses`` cycles the rounds through several reader addresses (one
        per round), as a multi-reader installation does; default: the
        reader's own. A round the reader refuses (no tag, a tag below the
        threshold) yields nothing; a reader that stops answering, or an
        inventory this model does not have, raises QM900Error.
        """
        cycle = [self._address_field("address", a) for a in addresses] if addresses else [self.address]
        params = _params(params)
        if rounds is not None:
            rounds = _integer("rounds", rounds, 0, 1 << 62)
        if isinstance(interval, bool) or not isinstance(interval, (int, float)):
            raise TypeError(f"interval must be a number of seconds, not {type(interval).__name__}")
        if not 0 <= interval < float("inf"):
            raise ValueError(f"interval {interval} is not a number of seconds >= 0")
        counts: Dict[Tuple[int, bytes], int] = {}
        k = 0
        next_round = time.monotonic()
        while rounds is None or k < rounds:
            address = cycle[k % len(cycle)]
            k += 1
            now = time.monotonic()
            try:
                _, epcs = self._inventory_round(address, params)
            except QM900Error as e:
                if self._watch_fatal(e.code):
                    raise
                epcs = []
            for epc in epcs:
                key = (address, epc)
                counts[key] = counts.get(key, 0) + 1
                yield Sighting(Tag(epc, address), counts[key], now)
            next_round += interval
            delay = next_round - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_round = time.monotonic()

    def _watch_fatal(self, code: int) -> bool:
        """Whether a failed round ends a watch: the reader is silent, or has
        no inventory."""
        return code in (raw.NO_ANSWER, raw.NOT_AVAILABLE)

    # ---- making sure of the tag --------------------------------------------

    def _field_outcome(self, code: int) -> str:
        """What a failed inventory round says about the field: "below" a tag
        below the threshold answered, "end" no (more) tags answer (the RF
        module refused), "fail" the round failed."""
        if self.model == "usb":
            if code == raw.BELOW_THRESHOLD:
                return "below"
            if code not in (raw.NO_ANSWER, raw.MODULE_ERROR, raw.NOT_AVAILABLE, 0):
                return "end"
        return "fail"

    def _field(self) -> Tuple[List[bytes], int]:
        """The Gen2 tags in the field, as qm900.hpp's read_field takes them:
        each EPC as often as one answer listed it, in the order found, and
        the polls that found a tag below the threshold. A serial reader is
        asked again while it says its answer held part of the field and a
        round brings a new tag; the USB reader, one tag a poll, is polled
        until a tag comes round again or none answers."""
        walks = self.model == "usb"
        found: Dict[bytes, int] = {}
        below, lap = 0, False
        for k in range(_FIELD_MAX_POLLS if walks else _MAX_INVENTORY_ROUNDS):
            try:
                status, epcs = self._inventory_round(self.address, None)
            except QM900Error as e:
                outcome = self._field_outcome(e.code)
                if outcome == "fail":
                    raise
                if outcome == "end":
                    break
                below += 1
            else:
                here: Dict[bytes, int] = {}
                for epc in epcs:
                    here[epc] = here.get(epc, 0) + 1
                fresh = any(epc not in found for epc in here)
                for epc, n in here.items():
                    lap = lap or epc in found
                    found[epc] = max(found.get(epc, 0), n)
                if not walks and (not fresh or status not in (2, 3)):
                    break
            if walks and k + 1 >= _FIELD_MIN_POLLS and (lap or not found):
                break
        return [epc for epc, n in found.items() for _ in range(n)], below

    def _aim(self, what: str, epc: bytes, force: bool) -> bytes:
        """The EPC a call that changes a tag sends, once the field showed
        that ``epc`` (empty: whichever tag) reaches exactly one tag; raises
        QM900FieldError otherwise. A serial reader is sent the tag's whole
        EPC (it looks for the EPC it is sent), the USB reader ``epc`` as
        given (it selects by leading bits)."""
        if _force(force):
            return epc
        seen, below = self._field()
        reached = [e for e in seen if e.startswith(epc)]
        if below or len(reached) != 1:
            raise QM900FieldError(what, epc, seen, reached, below)
        return reached[0] if self.model == "serial" else epc

    def _write_epc_of(self, tag: bytes, new_epc: bytes, password: int) -> None:
        """Give the tag ``tag`` names the EPC ``new_epc`` by a selected write
        of its PC word (the length field set, the other bits kept) and EPC:
        ``tag`` is the access mask."""
        pc = self.read(tag, Bank.EPC, 2, 2, password)
        if len(pc) < 2:
            raise QM900Error(capi.QM_E_MALFORMED, "writing the EPC failed: the PC word read back short",
                             "writing the EPC")
        self.write(tag, Bank.EPC, 2, bytes([(pc[0] & 0x07) | (len(new_epc) // 2) << 3, pc[1]]) + new_epc,
                   password, force=True)

    # ---- Gen2 tag memory -------------------------------------------------

    def read(self, epc: BytesLike, bank: int, start: int, count: int, password: int = 0) -> bytes:
        """Read ``count`` bytes (whole words) of memory bank ``bank`` from byte
        ``start`` of the tag ``epc``."""
        n, target = _epc(epc)
        bank, start, count = _bank(bank), _even("start", start), _even("count", count)
        data_len = ctypes.c_int32(0)
        data = (ctypes.c_ubyte * _DATA_SIZE)()
        self._call("QM_G2_Read", self.address, n, target, bank, start, count,
                   _password(password), ctypes.byref(data_len), data,
                   what=f"reading {_bank_name(bank)}")
        return bytes(data)[:max(0, min(data_len.value, _DATA_SIZE))]

    def write(self, epc: BytesLike, bank: int, start: int, data: BytesLike, password: int = 0, *,
              force: bool = False) -> None:
        """Write ``data`` (whole words) to bank ``bank`` from byte ``start``
        of the tag ``epc`` names (see the class: the field is looked at
        first unless ``force``)."""
        epc = _data("epc", epc)
        bank, start, data, pw = _bank(bank), _even("start", start), _words("data", data), _password(password)
        n, target = _epc(self._aim(f"writing {_bank_name(bank)}", epc, force))
        self._call("QM_G2_Write", self.address, n, target, bank, start,
                   pw, len(data), _u8_buffer(data),
                   what=f"writing {_bank_name(bank)}")

    def write_epc(self, new_epc: BytesLike, password: int = 0, *, current: Optional[BytesLike] = None,
                  force: bool = False) -> None:
        """Give a tag the EPC ``new_epc``: the one tag in the field, or with
        ``current`` the tag whose EPC is (or begins with) ``current``, which
        is then the access mask of a selected write. ``force`` writes
        without looking at the field first: without ``current`` to the tag
        the reader picks."""
        if current is None:
            n, target = _epc(new_epc, "new_epc")
            _unsigned("password", password, 32)
            self._aim("writing the EPC", b"", force)
            self._write_epc_picked(n, target, password)
            return
        new_epc, current = _words("new_epc", new_epc), _data("current", current)
        _unsigned("password", password, 32)
        self._write_epc_of(self._aim("writing the EPC", current, force), new_epc, password)

    def _write_epc_picked(self, n: int, target: "ctypes.Array[ctypes.c_ubyte]", password: int) -> None:
        """The reader's own EPC write, to the tag it picks."""
        self._call("QM_G2_WriteEPC", self.address, n, target, _password(password), what="writing the EPC")

    def erase(self, epc: BytesLike, bank: int, start: int, count: int, password: int = 0, *,
              force: bool = False) -> None:
        """Erase ``count`` bytes (whole words) of bank ``bank`` from byte ``start``."""
        epc = _data("epc", epc)
        bank, start, count, pw = _bank(bank), _even("start", start), _even("count", count), _password(password)
        n, target = _epc(self._aim(f"erasing {_bank_name(bank)}", epc, force))
        self._call("QM_G2_Earse", self.address, n, target, bank, start, count,
                   pw, what=f"erasing {_bank_name(bank)}")

    def kill(self, epc: BytesLike, password: int, *, force: bool = False) -> None:
        """Kill the tag for good with its kill password."""
        epc, pw = _data("epc", epc), _password(password)
        n, target = _epc(self._aim("killing the tag", epc, force))
        self._call("QM_G2_KillTag", self.address, n, target, pw,
                   what="killing the tag")

    def lock(self, epc: BytesLike, target: int, action: int, password: int = 0, *, force: bool = False) -> None:
        """Lock (or unlock) a password or memory bank of the tag: see
        LockTarget and LockAction.

        The USB model sends no access password with a lock, so there a tag
        that has an access password refuses it (wrong password)."""
        epc = _data("epc", epc)
        target = int(LockTarget(_integer("target", target, 0, 4)))
        action = int(LockAction(_integer("action", action, 0, 3)))
        pw = _password(password)
        n, tag = _epc(self._aim("locking the tag", epc, force))
        self._call("QM_G2_SetProtected", self.address, n, tag, target, action,
                   pw, what="locking the tag")

    def read_protect(self, epc: Optional[BytesLike] = None, password: int = 0, *, force: bool = False) -> None:
        """Turn on read protection of the tag ``epc``; without an EPC (serial
        models only), of the single tag in the field."""
        pw = _password(password)
        if epc is None:
            self._aim("setting read protection", b"", force)
            self._call("QM_G2_SetReadProtected", self.address, pw,
                       what="setting read protection")
        else:
            n, target = _epc(self._aim("setting read protection", _data("epc", epc), force))
            self._call("QM_G2_SetReadProtectedWithEPC", self.address, n, target,
                       pw, what="setting read protection")

    def read_unprotect(self, password: int = 0) -> None:
        """Serial models: lift read protection from the tag in the field."""
        self._call("QM_G2_SetUnlockReadProtected", self.address, _password(password),
                   what="lifting read protection")

    def read_protected(self) -> int:
        """Serial models: the reader's answer byte to the read-protection
        test of the tag in the field (nonzero: protected)."""
        value = ctypes.c_int32(0)
        self._call("QM_G2_TestReadProtected", self.address, ctypes.byref(value),
                   what="testing read protection")
        return value.value

    def set_eas(self, epc: BytesLike, on: bool, password: int = 0, *, force: bool = False) -> None:
        """Raise (``on``) or clear the tag's EAS alarm bit."""
        epc, pw = _data("epc", epc), _password(password)
        n, target = _epc(self._aim("setting EAS", epc, force))
        self._call("QM_G2_SetEASAlert", self.address, n, target,
                   pw, 1 if on else 0, what="setting EAS")

    def eas_alarm(self) -> int:
        """The first byte of the reader's answer to the EAS test (nonzero: a
        tag in the field raises the alarm)."""
        data = (ctypes.c_ubyte * _DATA_SIZE)()
        self._call("QM_G2_TestEASAlert", self.address, data, what="testing EAS")
        return data[0]

    def lock_user(self, epc: BytesLike, block: int, password: int = 0, *, force: bool = False) -> None:
        """Permanently lock user-memory block ``block`` (0..255)."""
        epc, block, pw = _data("epc", epc), _byte("block", block), _password(password)
        n, target = _epc(self._aim(f"locking user block {block}", epc, force))
        self._call("QM_G2_LockUser", self.address, n, target, pw,
                   block, what=f"locking user block {block}")


class ISO6B:
    """ISO 18000-6B tags through a serial model (``reader.iso6b``). UIDs are
    8 bytes, passed back exactly as an inventory found them."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def inventory(self) -> List[bytes]:
        """UIDs of the tags in the field (one answer: at most 31 of them)."""
        r = self._reader
        count = ctypes.c_int32(0)
        uids = (ctypes.c_ubyte * _RECORDS_SIZE)()
        # 0 means the reader reported nothing: no tags rather than a failure.
        result = r._call("QM_6B_MultiInventory", r.address, ctypes.byref(count), uids,
                         what="6B inventory", ok=lambda v: v >= 0)
        if result == 0:
            return []
        n = max(0, min(count.value, _RECORDS_SIZE // _UID_SIZE))
        data = bytes(uids)
        return [data[i * _UID_SIZE:(i + 1) * _UID_SIZE] for i in range(n)]

    def single_inventory(self) -> bytes:
        """The UID of one tag in the field."""
        r = self._reader
        uid = (ctypes.c_ubyte * _UID_SIZE)()
        r._call("QM_6B_SingleInventory", r.address, uid, what="6B single inventory")
        return bytes(uid)

    def read(self, uid: BytesLike, start: int, length: int) -> bytes:
        """``length`` (0..255) bytes of the tag's memory from byte ``start``."""
        r = self._reader
        uid, start, length = _uid(uid), _byte("start", start), _byte("length", length)
        data = (ctypes.c_ubyte * _READ_6B_SIZE)()
        r._call("QM_6B_Read", r.address, uid, start, length, data, what="6B read")
        # The export reports no length: the bytes asked for are what the caller gets.
        return bytes(data)[:length]

    def write(self, uid: BytesLike, start: int, data: BytesLike) -> None:
        """Write ``data`` (at most 242 bytes) from byte ``start``."""
        uid, start, data = _uid(uid), _byte("start", start), _data("data", data)
        if len(data) > _MAX_6B_WRITE:
            raise ValueError(f"one 6B write carries at most {_MAX_6B_WRITE} bytes, not {len(data)}")
        r = self._reader
        r._call("QM_6B_Write", r.address, uid, start, len(data), _u8_buffer(data),
                what="6B write")

    def lock(self, uid: BytesLike, address: int) -> None:
        """Lock byte ``address`` of the tag for good."""
        r = self._reader
        uid, address = _uid(uid), _byte("address", address)
        r._call("QM_6B_Lock", r.address, uid, address, what=f"locking 6B byte {address}")

    def test_lock(self, uid: BytesLike, address: int) -> int:
        """The reader's lock state of byte ``address`` (nonzero: locked)."""
        r = self._reader
        uid, address = _uid(uid), _byte("address", address)
        value = ctypes.c_int32(0)
        r._call("QM_6B_TestLock", r.address, uid, address, ctypes.byref(value),
                what=f"testing the lock of 6B byte {address}")
        return value.value
