"""GS1 tag data: an EPC read as its scheme, fields, URIs and GS1 key, and a
URI turned into the EPC to write (``qm_epc_decode``, ``qm_epc_encode`` and
``qm_epc_id_uri`` of ``qm900_reader.h``). No reader is needed::

    from qm900 import epc
    info = epc.decode(bytes.fromhex("3074257BF7194E4000001A85"))
    info.id_uri           # 'urn:epc:id:sgtin:0614141.812345.6789'
    info.element_string   # '(01)80614141123458(21)6789'
    data, pc = epc.encode("urn:epc:id:sgtin:0614141.812345.6789", filter=3)

An EPC that is not GS1 tag data decodes as raw (``info.gs1`` is False, its
``tag_uri`` is ``urn:epc:raw:BITS.xHEX``); that is no error.
"""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Dict, Optional, Tuple, Union

from . import capi
from .errors import handle_error as _error

__all__ = ["EpcInfo", "decode", "encode", "id_uri"]

BytesLike = Union[bytes, bytearray, memoryview]


def _text(raw: bytes) -> str:
    # The library writes ASCII only (the GS1 character set, hex, digits).
    return raw.decode("ascii")


@dataclass(frozen=True)
class EpcInfo:
    """A decoded EPC. ``filter`` and ``partition`` are None where the scheme
    has none (GID-96, raw); ``fields`` maps each field's name to its value
    (digits with their leading zeros), in the order of the Pure Identity URI;
    strings the scheme has none of are empty."""

    scheme: int
    scheme_name: str
    bits: int
    filter: Optional[int]
    partition: Optional[int]
    prefix_digits: int
    fields: Dict[str, str]
    tag_uri: str
    id_uri: str
    key_ai: str
    key: str
    element_string: str
    digital_link: str

    @property
    def gs1(self) -> bool:
        """Whether the EPC is GS1 tag data (not raw)."""
        return self.scheme != capi.QM_EPC_RAW


def decode(epc: BytesLike) -> EpcInfo:
    """The EPC bytes ``epc`` (0..QM_EPC_MAX of them) as GS1 tag data; raw
    when they are none."""
    data = bytes(epc)
    if len(data) > capi.QM_EPC_MAX:
        raise ValueError(f"an EPC has at most {capi.QM_EPC_MAX} bytes, not {len(data)}")
    info = capi.QmEpcInfo()
    buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    code = capi.library().qm_epc_decode(buf, len(data), ctypes.byref(info))
    if code != capi.QM_OK:
        raise _error(code, "EPC decode")
    return EpcInfo(
        scheme=info.scheme,
        scheme_name=_text(info.scheme_name),
        bits=info.bits,
        filter=info.filter if info.filter >= 0 else None,
        partition=info.partition if info.partition >= 0 else None,
        prefix_digits=info.prefix_digits,
        fields={_text(f.name): _text(f.value) for f in info.fields[:info.field_count]},
        tag_uri=_text(info.tag_uri),
        id_uri=_text(info.id_uri),
        key_ai=_text(info.key_ai),
        key=_text(info.key),
        element_string=_text(info.element_string),
        digital_link=_text(info.digital_link),
    )


def encode(uri: str, scheme: Optional[str] = None, filter: Optional[int] = None) -> Tuple[bytes, int]:  # noqa: A002
    """The EPC bytes of ``uri`` (a Tag URI, a Pure Identity URI or a raw
    URI) and the PC word for their length. ``scheme`` (e.g. ``"sgtin-198"``)
    and ``filter`` (0..7) are for a Pure Identity URI; by default it takes
    the shortest scheme that holds it and filter 0. Raises
    :class:`qm900.QM900ArgumentError` for a URI that is none, or a scheme or
    filter it does not agree with."""
    out = (ctypes.c_uint8 * capi.QM_EPC_MAX)()
    length = ctypes.c_size_t()
    pc = ctypes.c_uint16()
    code = capi.library().qm_epc_encode(uri.encode("utf-8"), scheme.encode("ascii") if scheme else None,
                                        -1 if filter is None else filter, out, len(out),
                                        ctypes.byref(length), ctypes.byref(pc))
    if code != capi.QM_OK:
        raise _error(code, f"EPC encode of {uri!r}")
    return bytes(out[:length.value]), pc.value


def id_uri(ai: str, key: str, serial: Optional[str] = None, *, prefix_digits: int) -> str:
    """The Pure Identity URI of a GS1 key: ``ai`` its Application Identifier
    ("01" GTIN, "00" SSCC, "414" GLN, "8003" GRAI, "8004" GIAI, ...), ``key``
    its value with the check digit, ``serial`` the AI that goes with it (the
    serial "21" after a GTIN, the extension "254" after a GLN), and
    ``prefix_digits`` (6..12) where the company prefix ends, which the key
    alone does not say."""
    out = ctypes.create_string_buffer(capi.QM_EPC_TEXT_MAX)
    code = capi.library().qm_epc_id_uri(ai.encode("ascii"), key.encode("utf-8"),
                                        serial.encode("utf-8") if serial is not None else None,
                                        prefix_digits, out, len(out))
    if code != capi.QM_OK:
        raise _error(code, f"GS1 key {ai} {key}")
    return _text(out.value)
