"""DES and two-key Triple-DES on one 8-byte block, through the library.

They need no reader and keep no state. Blocks are 8 bytes, keys 8 (DES) or
16 (Triple-DES: K1 K2 K1) bytes; there is no padding and no chaining beyond
the one block.
"""
from __future__ import annotations

import ctypes
from typing import Optional, Union

from . import raw
from ._check import data as _data

__all__ = ["des", "des3", "des3_cbc"]

BytesLike = Union[bytes, bytearray, memoryview]


def _block(name: str, data: object, size: int) -> "ctypes.Array[ctypes.c_ubyte]":
    # The C functions read exactly this many bytes: shorter input would be
    # read past its end, so it is refused here.
    data = _data(name, data)
    if len(data) != size:
        raise ValueError(f"{name} must be {size} bytes, not {len(data)}")
    return (ctypes.c_ubyte * size).from_buffer_copy(data)


def _one_block(name: str, key: object, key_size: int, block: object, decrypt: bool,
               library: Optional[ctypes.CDLL], *iv: object) -> bytes:
    lib = library if library is not None else raw.library()
    out = (ctypes.c_ubyte * 8)()
    getattr(lib, name)(1 if decrypt else 0, _block("key", key, key_size), _block("block", block, 8), out,
                       *(_block("iv", v, 8) for v in iv))
    return bytes(out)


def des(key: BytesLike, block: BytesLike, *, decrypt: bool = False,
        library: Optional[ctypes.CDLL] = None) -> bytes:
    """One block of single DES (ECB); the key's parity bits are ignored."""
    return _one_block("DES", key, 8, block, decrypt, library)


def des3(key: BytesLike, block: BytesLike, *, decrypt: bool = False,
         library: Optional[ctypes.CDLL] = None) -> bytes:
    """One block of two-key Triple-DES (EDE with K1, K2, K1)."""
    return _one_block("DES3", key, 16, block, decrypt, library)


def des3_cbc(key: BytesLike, block: BytesLike, iv: BytesLike, *, decrypt: bool = False,
             library: Optional[ctypes.CDLL] = None) -> bytes:
    """One block of two-key Triple-DES chained with ``iv``: encrypting gives
    DES3(block XOR iv), decrypting DES3^-1(block) XOR iv."""
    return _one_block("DES3_CBC", key, 16, block, decrypt, library, iv)
