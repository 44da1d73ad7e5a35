"""QM900Error: a failed library call, with the library's result code."""
from __future__ import annotations

from . import raw

__all__ = ["QM900Error", "QM900ArgumentError", "describe"]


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


def describe(code: int, *, available: bool = True, tunnel: bool = False) -> str:
    """What a failing result code means.

    ``available`` is False when the export has no operation for the connected
    model: nothing was sent, whatever the code (-254, or -1 from the USB
    model's read-protection calls without an EPC). With it True, -254 is a
    refusal with status 0xFE. ``tunnel`` is True for the HID model's Gen2 operations, whose codes
    come from the reader's RF module.
    """
    if not available:
        return "not available on this model"
    if code == raw.NO_ANSWER:
        return "no valid answer from the reader"
    if tunnel:
        if code == raw.MODULE_ERROR:
            return "the RF module answered with an error or out of turn"
        if code == raw.BELOW_THRESHOLD:
            return "the tag lies below the inventory threshold"
        if code == 0:
            return "the reader answered with another command"
        return f"the RF module refused with code {-code} (0x{-code & 0xFF:02X})"
    if code == 0:
        return "the reader refused"
    return f"the reader refused with status {-code} (0x{-code & 0xFF:02X})"
