"""The handle API of libQM900 (``qm900_reader.h``) through ctypes: its
constants, its structures and the prototypes of its ``qm_`` functions.

The header's numbers come from ``_constants``, which the build generates
from the headers (every ``QM_`` name here is the header's own, with its
value). The structures and prototypes are written here; the tests read the
header and check every constant, every structure's fields and every
prototype, so a change there that is not made here fails the tests rather
than a caller.

The functions are declared on the library :func:`qm900.raw.library` loads;
:func:`library` returns it with them declared. Most callers want
:func:`qm900.open` and :func:`qm900.list_devices` instead.
"""
from __future__ import annotations

import ctypes
import struct
import sys
import threading
from datetime import datetime, timedelta, timezone
from typing import Dict, Optional, Tuple

from . import raw
# Every QM_ constant and function-like macro of the headers, and the
# package's names for two of them (BAUD_RATES, MAX_6B_WRITE), offered to callers.
from ._constants import *  # noqa: F401,F403
from ._constants import (QM_EPC_FIELD_MAX, QM_EPC_FIELDS, QM_EPC_MAX, QM_EPC_TEXT_MAX, QM_POWER_HID_MAX,
                         QM_POWER_HID_MIN, QM_POWER_SERIAL_MAX, QM_POWER_SERIAL_MIN, QM_URI_MAX)

# ---- Limits in words -------------------------------------------------------------

POWER_RANGES = (f"power is {QM_POWER_SERIAL_MIN}..{QM_POWER_SERIAL_MAX} on a serial reader, "
                f"{QM_POWER_HID_MIN}..{QM_POWER_HID_MAX} on the USB HID reader (dBm on a serial reader, "
                f"hundredths of a dBm on the USB reader: 2000 is 20 dBm)")

# ---- Times ---------------------------------------------------------------------------

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def utc(time_us: int) -> datetime:
    """A time of the handle API (``time_us`` and the like: microseconds since
    1970-01-01 UTC) as an aware datetime, exactly."""
    return _EPOCH + timedelta(microseconds=time_us)


# ---- Structures --------------------------------------------------------------------

_u8, _i16, _i32, _i64 = ctypes.c_uint8, ctypes.c_int16, ctypes.c_int32, ctypes.c_int64
_u16, _u32, _u64 = ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64


class QmDevice(ctypes.Structure):
    _fields_ = [
        ("uri", ctypes.c_char * QM_URI_MAX),
        ("path", ctypes.c_char * 256),
        ("model", ctypes.c_int),
        ("vendor_id", _u16),
        ("product_id", _u16),
        ("serial_number", ctypes.c_char * 64),
        ("description", ctypes.c_char * 128),
        ("accessible", ctypes.c_int),
    ]


class QmTag(ctypes.Structure):
    _fields_ = [
        ("epc_len", _u8),
        ("epc", _u8 * QM_EPC_MAX),
        ("level", _i16),
        ("address", _i32),
        ("time_us", _i64),
    ]


class QmInventoryRequest(ctypes.Structure):
    _fields_ = [("flag", ctypes.c_int), ("b1", ctypes.c_int), ("b2", ctypes.c_int)]


class QmTraceFrame(ctypes.Structure):
    _fields_ = [
        ("direction", ctypes.c_int),
        ("monotonic_us", _i64),
        ("bytes", ctypes.POINTER(_u8)),
        ("length", ctypes.c_size_t),
        ("text", ctypes.c_char_p),
        ("uri", ctypes.c_char_p),
    ]


class QmEvent(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("time_us", _i64),
        ("address", _i32),
        ("epc_len", _u8),
        ("epc", _u8 * QM_EPC_MAX),
        ("level", _i16),
        ("first_seen_us", _i64),
        ("last_seen_us", _i64),
        ("count", _u64),
        ("error", ctypes.c_int),
        ("rounds_per_s", ctypes.c_double),
        ("reads_per_s", ctypes.c_double),
        ("rounds", _u64),
        ("reads", _u64),
        ("failed_rounds", _u64),
        ("tags_present", _u32),
        ("depart_reason", ctypes.c_int),
        ("firmware", ctypes.c_int),
        ("device", ctypes.c_char_p),
    ]


class QmWatchTag(ctypes.Structure):
    _fields_ = [
        ("address", _i32),
        ("epc_len", _u8),
        ("epc", _u8 * QM_EPC_MAX),
        ("first_seen_us", _i64),
        ("last_seen_us", _i64),
        ("count", _u64),
    ]


class QmWatchOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("addresses", ctypes.POINTER(_i32)),
        ("address_count", ctypes.c_size_t),
        ("interval_ms", _u32),
        ("depart_ms", _u32),
        ("seen_ms", _u32),
        ("stats_ms", _u32),
        ("epc_prefix", ctypes.POINTER(_u8)),
        ("epc_mask", ctypes.POINTER(_u8)),
        ("filter_len", ctypes.c_size_t),
        ("min_level", ctypes.c_int),
        ("request", QmInventoryRequest),
        ("offline_after", _u32),
        ("reconnect_max_ms", _u32),
        ("initial", ctypes.POINTER(QmWatchTag)),
        ("initial_count", ctypes.c_size_t),
        ("offline_hold_ms", _u32),
    ]


class QmEpcField(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 24), ("value", ctypes.c_char * QM_EPC_FIELD_MAX)]


class QmEpcInfo(ctypes.Structure):
    _fields_ = [
        ("scheme", ctypes.c_int),
        ("scheme_name", ctypes.c_char * 16),
        ("bits", ctypes.c_int),
        ("filter", ctypes.c_int),
        ("partition", ctypes.c_int),
        ("prefix_digits", ctypes.c_int),
        ("field_count", ctypes.c_int),
        ("fields", QmEpcField * QM_EPC_FIELDS),
        ("tag_uri", ctypes.c_char * QM_EPC_TEXT_MAX),
        ("id_uri", ctypes.c_char * QM_EPC_TEXT_MAX),
        ("key_ai", ctypes.c_char * 8),
        ("key", ctypes.c_char * QM_EPC_FIELD_MAX),
        ("element_string", ctypes.c_char * QM_EPC_TEXT_MAX),
        ("digital_link", ctypes.c_char * QM_EPC_TEXT_MAX),
    ]


# Callbacks use the library's calling convention (__stdcall on 32-bit Windows).
if sys.platform == "win32" and struct.calcsize("P") == 4:
    _FUNCTYPE = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
else:
    _FUNCTYPE = ctypes.CFUNCTYPE

TraceFn = _FUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(QmTraceFrame))
EventFn = _FUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(QmEvent))

# ---- Functions -----------------------------------------------------------------------

_H = ctypes.c_void_p  # qm_reader *, opaque
_int, _pint, _size, _psize = ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)
_pu8 = ctypes.POINTER(_u8)

# name -> (result type, argument types)
PROTOTYPES: Dict[str, Tuple[Optional[type], Tuple[type, ...]]] = {
    "qm_strerror": (ctypes.c_char_p, (_int,)),
    "qm_version": (ctypes.c_char_p, ()),
    "qm_open": (_int, (ctypes.c_char_p, ctypes.POINTER(_H))),
    "qm_check_uri": (_int, (ctypes.c_char_p,)),
    "qm_uri_reason": (ctypes.c_char_p, (ctypes.c_char_p,)),
    "qm_close": (None, (_H,)),
    "qm_model": (_int, (_H,)),
    "qm_uri": (ctypes.c_char_p, (_H,)),
    "qm_list": (_int, (ctypes.POINTER(QmDevice), _size, _psize)),
    "qm_get_version": (_int, (_H, _i32, _pint, _pint)),
    "qm_get_reader_id": (_int, (_H, _i32, _pint)),
    "qm_set_reader_id": (_int, (_H, _i32, _int)),
    "qm_get_power": (_int, (_H, _i32, _pint)),
    "qm_set_power": (_int, (_H, _i32, _int)),
    "qm_change_baud": (_int, (_H, _i32, _int)),
    "qm_get_work_mode": (_int, (_H, _i32, _pu8)),
    "qm_set_work_mode": (_int, (_H, _i32, _pu8)),
    "qm_get_serial_number": (_int, (_H, _i32, _pu8, _size, _psize)),
    "qm_get_reader_no": (_int, (_H, _i32, _pu8)),
    "qm_get_threshold": (_int, (_H, _i32, _pint)),
    "qm_set_threshold": (_int, (_H, _i32, _int)),
    "qm_buzzer": (_int, (_H, _i32, _int, _int, _int)),
    "qm_led": (_int, (_H, _i32, _int, _int, _int, _int, _int)),
    "qm_inventory": (_int, (_H, _i32, ctypes.POINTER(QmInventoryRequest), ctypes.POINTER(QmTag), _size,
                            _psize, _pint)),
    "qm_read": (_int, (_H, _i32, _pu8, _size, _int, ctypes.c_uint, ctypes.c_uint, _u32, _pu8, _size, _psize)),
    "qm_write": (_int, (_H, _i32, _pu8, _size, _int, ctypes.c_uint, _u32, _pu8, _size)),
    "qm_write_epc": (_int, (_H, _i32, _pu8, _size, _u32)),
    "qm_erase": (_int, (_H, _i32, _pu8, _size, _int, ctypes.c_uint, ctypes.c_uint, _u32)),
    "qm_kill": (_int, (_H, _i32, _pu8, _size, _u32)),
    "qm_lock": (_int, (_H, _i32, _pu8, _size, _int, _int, _u32)),
    "qm_read_protect": (_int, (_H, _i32, _pu8, _size, _u32)),
    "qm_read_unprotect": (_int, (_H, _i32, _u32)),
    "qm_test_read_protect": (_int, (_H, _i32, _pint)),
    "qm_set_eas": (_int, (_H, _i32, _pu8, _size, _u32, _int)),
    "qm_test_eas": (_int, (_H, _i32, _pu8, _size, _psize)),
    "qm_lock_user": (_int, (_H, _i32, _pu8, _size, _u32, _int)),
    "qm_6b_inventory_single": (_int, (_H, _i32, _pu8)),
    "qm_6b_inventory": (_int, (_H, _i32, _pu8, _size, _psize)),
    "qm_6b_read": (_int, (_H, _i32, _pu8, _int, _int, _pu8, _size, _psize)),
    "qm_6b_write": (_int, (_H, _i32, _pu8, _int, _pu8, _size)),
    "qm_6b_test_lock": (_int, (_H, _i32, _pu8, _int, _pint)),
    "qm_6b_lock": (_int, (_H, _i32, _pu8, _int)),
    "qm_set_trace": (_int, (_H, TraceFn, ctypes.c_void_p)),
    "qm_watch_options_init_sized": (None, (ctypes.POINTER(QmWatchOptions), _size)),
    "qm_watch_options_init": (None, (ctypes.POINTER(QmWatchOptions),)),
    "qm_watch_start": (_int, (_H, ctypes.POINTER(QmWatchOptions), EventFn, ctypes.c_void_p)),
    "qm_watch_stop": (_int, (_H,)),
    "qm_watch_end": (_int, (_H, _int)),
    "qm_epc_decode": (_int, (_pu8, _size, ctypes.POINTER(QmEpcInfo))),
    "qm_epc_encode": (_int, (ctypes.c_char_p, ctypes.c_char_p, _int, _pu8, _size, _psize, ctypes.POINTER(_u16))),
    "qm_epc_id_uri": (_int, (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, _int, ctypes.c_char_p, _size)),
}

_lock = threading.Lock()
_declared: Optional[ctypes.CDLL] = None


class NoHandleApi(raw.LibraryNotFound):
    """The libQM900 found is older than the handle API."""


def library() -> ctypes.CDLL:
    """The process's libQM900 (:func:`qm900.raw.library`) with every ``qm_``
    function declared."""
    global _declared
    lib = raw.library()
    with _lock:
        if _declared is not lib:
            for name, (restype, argtypes) in PROTOTYPES.items():
                try:
                    fn = getattr(lib, name)
                except AttributeError:
                    raise NoHandleApi(f"{raw.library_path()} has no {name}: it predates the handle API "
                                      "(qm900_reader.h)") from None
                fn.restype = restype
                fn.argtypes = list(argtypes)
            _declared = lib
    return lib


def strerror(code: int) -> str:
    """qm_strerror: what ``code`` means, in one sentence."""
    return library().qm_strerror(code).decode("utf-8", "replace")
