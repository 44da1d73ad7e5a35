"""Argument checks of the Pythonic layer, done before anything reaches the
library: a wrong type raises TypeError, an integer outside the field it
travels in raises ValueError. (ctypes would otherwise cut an integer to its
C type without a word, and the library cuts it again to the bits on the wire.)
Both readers (the 42's and the handles') and the watch check with these.
"""
from __future__ import annotations

import operator
from typing import Optional, Tuple, Union

from ._constants import BAUD_RATES

__all__ = ["integer", "unsigned", "byte", "data", "even", "words", "params", "baud", "work_mode", "WIDE"]

BytesLike = Union[bytes, bytearray, memoryview]

#: Width of each model's address, reader ID and power fields, in bits.
WIDE = {"serial": 8, "usb": 16}


def integer(name: str, value: object, lo: int, hi: int) -> int:
    """``value`` as an int within ``lo..hi``. Any integer type (an IntEnum
    too) will do; bool, float and str will not."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        v = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not lo <= v <= hi:
        raise ValueError(f"{name} {v} is outside {lo}..{hi}")
    return v


def unsigned(name: str, value: object, bits: int) -> int:
    """``value`` as an unsigned integer of ``bits`` bits."""
    return integer(name, value, 0, (1 << bits) - 1)


def byte(name: str, value: object) -> int:
    return unsigned(name, value, 8)


def data(name: str, value: object) -> bytes:
    """``value`` as bytes; only bytes, bytearray and memoryview will do (an
    int would make that many zero bytes, a str has no bytes of its own)."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    return bytes(value)


def even(name: str, value: object) -> int:
    """A byte address or count of Gen2 tag memory: 0..255 and whole words."""
    v = unsigned(name, value, 8)
    if v % 2:
        raise ValueError(f"{name} {v} is odd: tag memory is read and written in whole 2-byte words")
    return v


def words(name: str, value: object) -> bytes:
    """Bytes for Gen2 tag memory: a whole number of 2-byte words (a reader
    would write the whole words and drop the odd byte without a word)."""
    v = data(name, value)
    if len(v) % 2:
        raise ValueError(f"{name} holds {len(v)} bytes: tag memory is written in whole 2-byte words")
    return v


def params(value: object) -> Optional[Tuple[int, int]]:
    """The two request bytes of a serial inventory, or None."""
    if value is None:
        return None
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"params must be a pair of bytes or None, not {value!r}")
    return byte("params[0]", value[0]), byte("params[1]", value[1])


def baud(value: object) -> int:
    """One of the rates a serial reader knows."""
    v = integer("baud", value, 0, (1 << 31) - 1)
    if v not in BAUD_RATES:
        raise ValueError(f"baud {v} is none of {', '.join(map(str, BAUD_RATES))}")
    return v


def work_mode(value: object) -> bytes:
    """A work-mode record: the reader takes its first two bytes."""
    record = data("record", value)
    if len(record) < 2:
        raise ValueError("a work-mode record needs at least 2 bytes")
    return record
