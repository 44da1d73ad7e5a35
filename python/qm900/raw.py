"""The 42 exports of libQM900, one to one, through ctypes.

Every function here is the C function of ``qm900.h`` with the same name and
arguments, and returns the library's signed 32-bit result unchanged. Buffers
are ctypes objects the caller provides (``ctypes.create_string_buffer``,
``ctypes.c_int32``); their sizes are the ones the header gives per function.

The library is found on first use (see :func:`load`)::

    from qm900 import raw
    print(raw.QM_GetDLLVersion())        # 6

The result codes the header defines are the module constants below.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from typing import Callable, Dict, List, Optional, Tuple

__all__ = [
    "OK", "NO_ANSWER", "MODULE_ERROR", "BELOW_THRESHOLD", "NOT_AVAILABLE",
    "DLL_VERSION", "PROTOTYPES", "LibraryNotFound", "load", "library", "library_path",
]

# Result codes of the C interface (see the essay atop qm900.h).
OK = 1
NO_ANSWER = -1          # nothing written, nothing (or too little) arrived, bad checksum
MODULE_ERROR = -2       # HID model tag operations: the RF module answered with an error
BELOW_THRESHOLD = -5    # HID model inventory: the tag lies below the inventory threshold
NOT_AVAILABLE = -254    # not available for the connected model; nothing was sent

DLL_VERSION = 6         # what QM_GetDLLVersion returns

_i32 = ctypes.c_int32
_pi32 = ctypes.POINTER(ctypes.c_int32)
_pu8 = ctypes.POINTER(ctypes.c_ubyte)

# name -> argument types; every export returns int32_t.
PROTOTYPES: Dict[str, Tuple[type, ...]] = {
    # Library and connection
    "QM_GetDLLVersion": (),
    "QM_ComInitial": (_i32, _i32),
    "QM_ComFree": (),
    "QM_USBHIDInitial": (),
    "QM_USBHIDFree": (),
    # Reader parameters
    "QM_ChangeBaud": (_i32, _i32),
    "QM_SetReaderID": (_i32, _i32),
    "QM_GetReaderID": (_i32,),
    "QM_GetReaderVersion": (_i32,),
    "QM_GetReaderSerial": (_i32, _pu8),
    "QM_GetReaderNo": (_i32, _pu8),
    "QM_Buzzer": (_i32, _i32, _i32, _i32),
    "QM_Led": (_i32, _i32, _i32, _i32, _i32, _i32),
    "QM_GetPower": (_i32,),
    "QM_SetPower": (_i32, _i32),
    "QM_SetInventoryThreshold": (_i32, _i32),
    "QM_GetInventoryThreshold": (_i32,),
    "QM_GetWorkMode": (_i32, _pu8),
    "QM_SetWorkMode": (_i32, _pu8),
    # EPC Gen2
    "QM_G2_Inventory": (_i32, _i32, _i32, _i32, _pi32, _pi32, _pu8),
    "QM_G2_Read": (_i32, _i32, _pu8, _i32, _i32, _i32, _i32, _pi32, _pu8),
    "QM_G2_Write": (_i32, _i32, _pu8, _i32, _i32, _i32, _i32, _pu8),
    "QM_G2_WriteEPC": (_i32, _i32, _pu8, _i32),
    "QM_G2_KillTag": (_i32, _i32, _pu8, _i32),
    "QM_G2_SetProtected": (_i32, _i32, _pu8, _i32, _i32, _i32),
    "QM_G2_Earse": (_i32, _i32, _pu8, _i32, _i32, _i32, _i32),
    "QM_G2_SetReadProtectedWithEPC": (_i32, _i32, _pu8, _i32),
    "QM_G2_SetReadProtected": (_i32, _i32),
    "QM_G2_SetUnlockReadProtected": (_i32, _i32),
    "QM_G2_TestReadProtected": (_i32, _pi32),
    "QM_G2_SetEASAlert": (_i32, _i32, _pu8, _i32, _i32),
    "QM_G2_TestEASAlert": (_i32, _pu8),
    "QM_G2_LockUser": (_i32, _i32, _pu8, _i32, _i32),
    # ISO 18000-6B
    "QM_6B_SingleInventory": (_i32, _pu8),
    "QM_6B_MultiInventory": (_i32, _pi32, _pu8),
    "QM_6B_Read": (_i32, _pu8, _i32, _i32, _pu8),
    "QM_6B_Write": (_i32, _pu8, _i32, _i32, _pu8),
    "QM_6B_TestLock": (_i32, _pu8, _i32, _pi32),
    "QM_6B_Lock": (_i32, _pu8, _i32),
    # DES and Triple-DES
    "DES": (_i32, _pu8, _pu8, _pu8),
    "DES3": (_i32, _pu8, _pu8, _pu8),
    "DES3_CBC": (_i32, _pu8, _pu8, _pu8, _pu8),
}

__all__ += list(PROTOTYPES)

_HERE = os.path.dirname(os.path.abspath(__file__))
if sys.platform == "win32":
    _NAMES = ["QM900.dll"]
elif sys.platform == "darwin":
    _NAMES = ["libQM900.1.dylib", "libQM900.dylib"]
else:
    _NAMES = ["libQM900.so.1", "libQM900.so"]


class LibraryNotFound(OSError):
    """No libQM900 could be loaded; the message lists every place tried."""


def _open(path: str) -> ctypes.CDLL:
    # The 32-bit Windows build exports __stdcall functions.
    if sys.platform == "win32" and struct.calcsize("P") == 4:
        return ctypes.WinDLL(path)  # type: ignore[attr-defined]
    return ctypes.CDLL(path)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in PROTOTYPES.items():
        fn = getattr(lib, name)  # AttributeError names a missing export
        fn.argtypes = list(argtypes)
        fn.restype = ctypes.c_int32
    return lib


def _candidates(path: Optional[str]) -> List[Tuple[str, str]]:
    """(where, what to dlopen) in search order."""
    if path is not None:
        return [("explicit path", path)]
    out: List[Tuple[str, str]] = []
    env = os.environ.get("QM900_LIBRARY")
    if env:
        out.append(("QM900_LIBRARY", env))
    out += [("next to the package", os.path.join(_HERE, n)) for n in _NAMES
            if os.path.exists(os.path.join(_HERE, n))]
    # Installed by cmake --install: the library of the same install, at any
    # prefix, before any other on the system.
    try:
        from . import _installed
    except ImportError:
        pass
    else:
        libdir = os.path.normpath(os.path.join(_HERE, _installed.LIBRARY_DIR))
        out += [("installed with the package", os.path.join(libdir, n)) for n in _NAMES
                if os.path.exists(os.path.join(libdir, n))]
    # Run from a checkout (PYTHONPATH=python): the library its build made.
    root = os.path.dirname(os.path.dirname(_HERE))
    if os.path.exists(os.path.join(root, "CMakeLists.txt")):
        out += [("the checkout's build", os.path.join(root, "build", "lib", n)) for n in _NAMES
                if os.path.exists(os.path.join(root, "build", "lib", n))]
    found = ctypes.util.find_library("QM900")
    if found:
        out.append(("system library path", found))
    out.append(("system library path", _NAMES[0]))
    return out


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Load libQM900 and declare all 42 exports on it.

    Search order: ``path`` when given (nothing else is tried then), the
    ``QM900_LIBRARY`` environment variable, the package's own directory, the
    library installed with the package (``cmake --install`` at any prefix
    notes where), the checkout's ``build/lib`` when the package runs from a
    checkout, then
    the system's library path (``ctypes.util.find_library("QM900")`` and the
    plain name ``libQM900.so.1``). The first that loads wins.

    Raises :class:`LibraryNotFound` when none loads. The library holds one
    connection in process-wide state, so load it once: :func:`library` keeps
    the default one.
    """
    tried = []
    for where, what in _candidates(path):
        try:
            lib = _open(what)
        except OSError as e:
            tried.append(f"{where}: {what}: {e}")
            continue
        lib_path = getattr(lib, "_name", what)
        try:
            _declare(lib)
        except AttributeError as e:
            tried.append(f"{where}: {lib_path}: not libQM900 ({e})")
            continue
        return lib
    raise LibraryNotFound(
        "libQM900 not found; tried:\n  " + "\n  ".join(tried) + "\n"
        "Set QM900_LIBRARY to the library's path (e.g. QM900_LIBRARY=build/lib/libQM900.so.1), "
        "or install it (libqm900-1). From a checkout, build it (cmake --build build) and run "
        "with PYTHONPATH=python: no install is needed.")


_lock = threading.Lock()
_default: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The process's libQM900, loaded by :func:`load` on first use."""
    global _default
    with _lock:
        if _default is None:
            _default = load()
        return _default


def library_path() -> str:
    """The file name :func:`library` was loaded from."""
    return str(library()._name)


def __getattr__(name: str) -> Callable[..., int]:
    # raw.QM_GetDLLVersion() and friends resolve against the default library.
    if name in PROTOTYPES:
        return getattr(library(), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
