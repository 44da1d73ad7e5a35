"""Python interface to the QM900 UHF RFID reader library (libQM900).

    import qm900

    with qm900.Reader.serial(1) as reader:          # COM1 at 19200 baud
        print(reader.version, reader.power)
        for tag in reader.inventory():
            print(tag.epc.hex().upper(), "via reader", tag.reader)

:class:`Reader` is the Pythonic layer; :mod:`qm900.raw` declares the 42 C
exports one to one for callers who want the C interface and its result codes
as they are. Failures raise :class:`QM900Error` with the library's code.
"""
from __future__ import annotations

from . import raw
from .cipher import des, des3, des3_cbc
from .errors import QM900Error
from .reader import ISO6B, Bank, LockAction, LockTarget, Reader, Sighting, Tag

__version__ = "1.0.0"

__all__ = [
    "raw", "Reader", "ISO6B", "Tag", "Sighting", "Bank", "LockTarget", "LockAction",
    "QM900Error", "des", "des3", "des3_cbc", "dll_version", "__version__",
]


def dll_version() -> int:
    """The library's interface version (6)."""
    return int(raw.library().QM_GetDLLVersion())
