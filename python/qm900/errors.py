"""QM900Error: a failed library call, with the library's result code, and
what a code means: :func:`describe` for the 42's codes, :func:`handle_error`
for a handle's."""
from __future__ import annotations

from typing import List, Optional

from . import capi, raw

__all__ = ["QM900Error", "QM900ArgumentError", "QM900FieldError", "describe", "handle_error", "refused",
           "BY_READER", "BY_LIBRARY"]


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


class QM900FieldError(QM900Error):
    """A call that changes a tag did not go ahead: the field did not hold
    exactly one tag it would reach, and nothing was sent to a tag.

    ``seen`` lists the EPCs the inventory found (an EPC as often as tags
    carry it: blank tags often share one), ``reached`` those the call would
    reach, ``below_threshold`` the polls of the USB reader that found a tag
    below its inventory threshold (whose EPC is not reported). ``code`` is
    the handle API's QM_E_STATE whatever the reader: no library call failed.
    """

    def __init__(self, operation: str, epc: bytes, seen: List[bytes], reached: List[bytes],
                 below_threshold: int) -> None:
        why = _why_not_one(epc, seen, reached, below_threshold)
        super().__init__(capi.QM_E_STATE, f"{operation}: {why}; nothing was sent to a tag", operation, why)
        self.seen = seen
        self.reached = reached
        self.below_threshold = below_threshold

    def __str__(self) -> str:
        return self.message


def _listing(epcs: List[bytes]) -> str:
    """"A, B (2 tags), C": at most five EPCs, and how many more."""
    parts: List[str] = []
    i = 0
    while i < len(epcs) and len(parts) < 5:
        same = 1
        while i + same < len(epcs) and epcs[i + same] == epcs[i]:
            same += 1
        parts.append(epcs[i].hex().upper() + (f" ({same} tags)" if same > 1 else ""))
        i += same
    return ", ".join(parts) + (f" and {len(epcs) - i} more" if i < len(epcs) else "")


def _tags(n: int) -> str:
    return f"{n} tag" + ("" if n == 1 else "s")


def _why_not_one(epc: bytes, seen: List[bytes], reached: List[bytes], below: int) -> str:
    """Why a call naming ``epc`` (empty: the tag in the field) does not reach
    exactly one tag, in the words qm900.hpp's why_not_one uses."""
    weak = "a tag below the inventory threshold, whose EPC the reader does not report" if below else ""
    if not epc:
        if not reached:
            return f"no tag in the field but {weak}" if weak else "no tag in the field"
        text = f"{_tags(len(reached))} in the field: {_listing(reached)}"
    elif not reached:
        text = f"no tag in the field has an EPC beginning with {epc.hex().upper()}"
        if seen:
            text += f" ({_tags(len(seen))} seen: {_listing(seen)})"
    else:
        have = "has" if len(reached) == 1 else "have"
        text = f"{_tags(len(reached))} in the field {have} an EPC beginning with {epc.hex().upper()}: " \
               f"{_listing(reached)}"
    return f"{text}, and {weak}" if weak else text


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


def refused(code: int) -> bool:
    """Whether a handle's ``code`` is a reader's refusal (QM_E_STATUS or
    QM_E_MODULE), not the library's own failure."""
    return capi.QM_IS_STATUS(code) or capi.QM_IS_MODULE(code)


def handle_error(code: int, what: str, on_refusal: str = "") -> QM900Error:
    """The error to raise for a handle call that returned ``code`` while
    doing ``what``: its ``reason`` is qm_strerror's text, and the message
    names who failed. ``on_refusal`` is added when the reader refused."""
    text = capi.strerror(code)
    cls = QM900ArgumentError if code in (capi.QM_E_ARG, capi.QM_E_URI) else QM900Error
    if refused(code):
        said = f"{text}, {BY_READER}" + (f"; {on_refusal}" if on_refusal else "")
    else:
        said = f"{text} ({BY_LIBRARY})"
    return cls(code, f"{what} failed: {said}", what, text)
