"""QM900Error: a failed library call, with the library's result code."""
from __future__ import annotations

from typing import Optional

from . import raw

__all__ = ["QM900Error", "QM900ArgumentError", "describe", "BY_READER", "BY_LIBRARY"]


class QM900Error(Exception):
    """A library call failed.

    ``code`` is the library's result code, exactly as the C function returned
    it (see :mod:`qm900.raw` for the named ones); ``operation`` says what was
    being done; ``str(error)`` says both and what the code means.
    """

    def __init__(self, code: int, message: str, operation: str = "", reason: str = "") -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.operation = operation
        #: What the code means, on its own (for a handle's code: qm_strerror's text).
        self.reason = reason or message

    def __str__(self) -> str:
        return f"{self.message} ({self.code})"


class QM900ArgumentError(QM900Error, ValueError):
    """The library refused an argument before sending anything (a handle's
    QM_E_ARG: a value this reader model cannot take, such as an EPC longer
    than the HID reader selects). A ValueError too, like the package's own
    argument checks."""


# Appended to a failure so it names who failed: what a reader's status or
# module code means is the reader's own affair (the library passes it on).
BY_READER = "the reader's own code"
BY_LIBRARY = "the library's own result"


def describe(code: int, *, available: bool = True, tunnel: bool = False,
             refusal: Optional[int] = None, ambiguous: bool = False) -> str:
    """What a failing result code of one of the 42 exports means, naming who
    failed: the reader refusing (its status or RF-module code, shown as it
    came) or the library (no valid answer, not available on this model).

    ``available`` is False when the export has no operation for the connected
    model: nothing was sent, whatever the code (-254, or -1 from the USB
    model's read-protection calls without an EPC). With it True, -254 is a
    refusal with status 0xFE. ``tunnel`` is True for the HID model's Gen2
    operations, whose codes come from the reader's RF module. ``refusal`` is
    the code an export gives for a refusal whose status it does not report
    (-2 from the serial ``QM_SetPower``); ``ambiguous`` marks exports whose -1
    means either no answer or a refusal.
    """
    if not available:
        return f"not available on this model, nothing was sent ({BY_LIBRARY})"
    if refusal is not None and code == refusal:
        return "the reader refused (this call does not report its status)"
    if code == raw.NO_ANSWER:
        if ambiguous:
            return "no valid answer from the reader, or the reader refused (this call does not tell them apart)"
        return f"no valid answer from the reader: none within the time-out, or a spoilt one ({BY_LIBRARY})"
    if tunnel:
        if code == raw.MODULE_ERROR:
            return f"the RF module's answer was malformed or answered another command ({BY_LIBRARY})"
        if code == raw.BELOW_THRESHOLD:
            return f"the tag lies below the inventory threshold ({BY_LIBRARY})"
        if code == 0:
            return f"the reader answered with another command ({BY_LIBRARY})"
        return f"the RF module refused with error code 0x{-code & 0xFF:02X}, {BY_READER}"
    if code == 0:
        return "the reader refused (this call does not report its status)"
    return f"the reader refused with status 0x{-code & 0xFF:02X}, {BY_READER}"
