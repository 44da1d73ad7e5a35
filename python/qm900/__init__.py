"""Python interface to the QM900 UHF RFID reader library (libQM900).

    import qm900

    for device in qm900.list_devices():            # ports and HID readers present
        print(device.uri, device.description)

    with qm900.open("com:1?baud=19200") as reader:  # any number of readers at once
        print(reader.version, reader.power)
        for tag in reader.inventory():
            print(tag.epc.hex().upper(), tag.level, tag.address, tag.time)
        with reader.watch(depart_ms=2000) as events:   # arrive/depart events (qm900.watch)
            for event in events:
                print(event)

:func:`open` gives a :class:`Reader` over a handle of the handle API;
:meth:`Reader.serial` and :meth:`Reader.usb` give one over the library's
single process-wide connection (the 42 C functions). :mod:`qm900.raw`
declares the 42 one to one, :mod:`qm900.capi` the handle API. Failures raise
:class:`QM900Error` with the library's code. Calls that change a tag
first make sure they reach exactly one tag in the field
(:class:`QM900FieldError` otherwise; see :class:`Reader`). :mod:`qm900.epc`
reads an EPC as GS1 tag data (SGTIN, SSCC, ...) and encodes one; it needs no
reader.
"""
from __future__ import annotations

from . import capi, epc, raw
from ._constants import VERSION
from .cipher import des, des3, des3_cbc
from .errors import QM900ArgumentError, QM900Error, QM900FieldError
from .handles import Device, HandleReader, TagRead, list_devices, open
from .reader import ISO6B, Bank, LockAction, LockTarget, Reader, Sighting, Tag
from .watch import (Arrive, Depart, ReaderOffline, ReaderOnline, Seen, Stats, TagEvent, Watch, WatchEvent,
                    WatchEvents, WatchOverflow)

__version__ = VERSION  # the project's, written into _constants.py from CMakeLists.txt

__all__ = [
    "raw", "capi", "epc", "open", "list_devices", "Device", "TagRead", "Reader", "HandleReader", "ISO6B", "Tag", "Sighting",
    "Bank", "LockTarget", "LockAction", "QM900Error", "QM900ArgumentError", "QM900FieldError", "des", "des3", "des3_cbc",
    "dll_version", "__version__", "WatchEvent", "TagEvent", "Arrive", "Seen", "Depart", "ReaderOffline",
    "ReaderOnline", "Stats", "Watch", "WatchEvents", "WatchOverflow",
]


def dll_version() -> int:
    """The library's interface version (6)."""
    return int(raw.library().QM_GetDLLVersion())
