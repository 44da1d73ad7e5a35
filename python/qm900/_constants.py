"""The numbers of libQM900's public headers, for the package (qm900.capi
offers them). Generated from include/qm900.h and include/qm900_reader.h by
python/make_constants.py: do not edit; change the header and run that script
(a test fails while this file and the headers differ)."""
# flake8: noqa
from __future__ import annotations


# ==== include/qm900_reader.h

# ---- Limits
QM_EPC_MAX = 62  # bytes: a Gen2 EPC is at most 31 words
QM_UID_LEN = 8  # bytes of an ISO 18000-6B UID
QM_DATA_MAX = 1024  # room that always suffices for data outputs
QM_INVENTORY_MAX = 249  # records one serial inventory answer can hold
QM_6B_INVENTORY_MAX = 31  # UIDs one 6B inventory answer can hold
QM_URI_MAX = 512  # bytes of a URI, terminating NUL included
QM_ADDRESS_DEFAULT = -1
QM_6B_WRITE_MAX = 242  # bytes one 6B write carries (QM_6B_Write, qm_6b_write)
QM_BAUD_LIST = (9600, 19200, 38400, 57600, 115200)
QM_BAUD_COUNT = 5
QM_BAUD_DEFAULT = 19200
# The USB identity of the HID reader.
QM_HID_VENDOR_ID = 0x0471
QM_HID_PRODUCT_ID = 0x124A
QM_POWER_SERIAL_MIN = 0
QM_POWER_SERIAL_MAX = 30
QM_POWER_HID_MIN = 1200
QM_POWER_HID_MAX = 2000

# ---- Results
QM_OK = 0
QM_E_ARG = -1  # a NULL pointer or a value outside its field
QM_E_URI = -2  # the URI is malformed or names no known scheme/option
QM_E_NO_DEVICE = -3  # no such port or device
QM_E_PERMISSION = -4  # the device is present but this user may not open it
QM_E_BUSY = -5  # the device is held by another program
QM_E_OPEN = -6  # the device could not be set up (rate refused, not a terminal)
QM_E_UNTRUSTED = -7  # ~/.qm900 (or its hid/ folder, or the COM link) is not private to this user
QM_E_TIMEOUT = -8  # no answer within the time-out
QM_E_CHECKSUM = -9  # the answer failed its CRC or XOR check
QM_E_MALFORMED = -10  # the answer was too short, no module frame, or answered another command
QM_E_NOT_SUPPORTED = -11  # not available on this reader model
QM_E_GONE = -12  # the device went away (unplugged, emulator stopped)
QM_E_BELOW_THRESHOLD = -13  # HID inventory: the tag's level lies below the inventory threshold
QM_E_NO_MEMORY = -14
QM_E_STATE = -15  # not in this state (a watch already runs on the handle, ...)
QM_E_TOO_SMALL = -16  # the answer holds more than the output's room


def QM_E_STATUS(s: int) -> int:
    """The reader refused with status s."""
    return -(0x100 + (s & 0xFF))


def QM_E_MODULE(e: int) -> int:
    """The RF module refused with error code e."""
    return -(0x200 + (e & 0xFF))


def QM_IS_STATUS(c: int) -> bool:
    return (c <= -0x100) and (c > -0x200)


def QM_IS_MODULE(c: int) -> bool:
    return (c <= -0x200) and (c > -0x300)


def QM_STATUS_OF(c: int) -> int:
    return -c - 0x100


def QM_MODULE_OF(c: int) -> int:
    return -c - 0x200


# ---- Opening and listing
QM_MODEL_SERIAL = 1
QM_MODEL_HID = 2

# ---- Trace
QM_TRACE_SENT = 1
QM_TRACE_RECEIVED = 2

# ---- Watch: continuous reading with arrive/depart events
QM_EVENT_ARRIVE = 1  # first read of a tag
QM_EVENT_SEEN = 2  # read again, seen_ms or more after its ARRIVE or last SEEN
QM_EVENT_DEPART = 3  # gone (depart_reason says why)
QM_EVENT_READER_OFFLINE = 4  # the reader stopped answering (once per outage)
QM_EVENT_READER_ONLINE = 5  # it answers: first after the start, then after each outage
QM_EVENT_STATS = 6  # every stats_ms
# Why a tag departed (qm_event.depart_reason).
QM_DEPART_NONE = 0  # qm_watch_end: the tags stay, no DEPART; 0 in events other than DEPART
QM_DEPART_NOT_READ = 1  # not read for depart_ms while the reader answered
QM_DEPART_READER_OFFLINE = 2  # the reader stayed offline past offline_hold_ms (or with no hold)
QM_DEPART_STOP = 3  # the watch stopped (qm_watch_stop, qm_close)
QM_DEPART_REMOVED = 4  # the watch was ended for good: its reader taken out of service

# ---- Tag data: GS1 EPCs
# Schemes; the value of each is its EPC header byte.
QM_EPC_RAW = 0x00  # not GS1 tag data, or not decodable as its header says
QM_EPC_GDTI_96 = 0x2C
QM_EPC_GSRN_96 = 0x2D
QM_EPC_GSRNP_96 = 0x2E
QM_EPC_SGTIN_96 = 0x30
QM_EPC_SSCC_96 = 0x31
QM_EPC_SGLN_96 = 0x32
QM_EPC_GRAI_96 = 0x33
QM_EPC_GIAI_96 = 0x34
QM_EPC_GID_96 = 0x35
QM_EPC_SGTIN_198 = 0x36
QM_EPC_GRAI_170 = 0x37
QM_EPC_GIAI_202 = 0x38
QM_EPC_SGLN_195 = 0x39
QM_EPC_CPI_96 = 0x3C
QM_EPC_GDTI_174 = 0x3E
QM_EPC_SGCN_96 = 0x3F
QM_EPC_FIELDS = 3  # fields of a Pure Identity URI at most (GID: manager, class, serial)
QM_EPC_FIELD_MAX = 32  # bytes of a field or key value, NUL included (GIAI-202: 30 characters)
QM_EPC_TEXT_MAX = 256  # bytes of a URI, element string or path, NUL included

# ==== The package's names for them
# the rates a serial reader knows
BAUD_RATES = QM_BAUD_LIST
# bytes one 6B write carries
MAX_6B_WRITE = QM_6B_WRITE_MAX

# ==== The project's version (CMakeLists.txt's project())
VERSION = "1.0.0"

__all__ = [
    "QM_EPC_MAX", "QM_UID_LEN", "QM_DATA_MAX", "QM_INVENTORY_MAX", "QM_6B_INVENTORY_MAX",
    "QM_URI_MAX", "QM_ADDRESS_DEFAULT", "QM_6B_WRITE_MAX", "QM_BAUD_LIST", "QM_BAUD_COUNT",
    "QM_BAUD_DEFAULT", "QM_HID_VENDOR_ID", "QM_HID_PRODUCT_ID", "QM_POWER_SERIAL_MIN",
    "QM_POWER_SERIAL_MAX", "QM_POWER_HID_MIN", "QM_POWER_HID_MAX", "QM_OK", "QM_E_ARG", "QM_E_URI",
    "QM_E_NO_DEVICE", "QM_E_PERMISSION", "QM_E_BUSY", "QM_E_OPEN", "QM_E_UNTRUSTED", "QM_E_TIMEOUT",
    "QM_E_CHECKSUM", "QM_E_MALFORMED", "QM_E_NOT_SUPPORTED", "QM_E_GONE", "QM_E_BELOW_THRESHOLD",
    "QM_E_NO_MEMORY", "QM_E_STATE", "QM_E_TOO_SMALL", "QM_E_STATUS", "QM_E_MODULE", "QM_IS_STATUS",
    "QM_IS_MODULE", "QM_STATUS_OF", "QM_MODULE_OF", "QM_MODEL_SERIAL", "QM_MODEL_HID",
    "QM_TRACE_SENT", "QM_TRACE_RECEIVED", "QM_EVENT_ARRIVE", "QM_EVENT_SEEN", "QM_EVENT_DEPART",
    "QM_EVENT_READER_OFFLINE", "QM_EVENT_READER_ONLINE", "QM_EVENT_STATS", "QM_DEPART_NONE",
    "QM_DEPART_NOT_READ", "QM_DEPART_READER_OFFLINE", "QM_DEPART_STOP", "QM_DEPART_REMOVED",
    "QM_EPC_RAW", "QM_EPC_GDTI_96", "QM_EPC_GSRN_96", "QM_EPC_GSRNP_96", "QM_EPC_SGTIN_96",
    "QM_EPC_SSCC_96", "QM_EPC_SGLN_96", "QM_EPC_GRAI_96", "QM_EPC_GIAI_96", "QM_EPC_GID_96",
    "QM_EPC_SGTIN_198", "QM_EPC_GRAI_170", "QM_EPC_GIAI_202", "QM_EPC_SGLN_195", "QM_EPC_CPI_96",
    "QM_EPC_GDTI_174", "QM_EPC_SGCN_96", "QM_EPC_FIELDS", "QM_EPC_FIELD_MAX", "QM_EPC_TEXT_MAX",
    "BAUD_RATES", "MAX_6B_WRITE", "VERSION",
]
