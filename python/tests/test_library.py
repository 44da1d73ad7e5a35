"""The raw bindings, the library search, and the ciphers (no reader needed)."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

import qm900
from qm900 import raw

from conftest import LIBRARY, REPO


def test_every_export_is_declared_with_c_types():
    lib = raw.library()
    assert len(raw.PROTOTYPES) == 42
    for name, argtypes in raw.PROTOTYPES.items():
        fn = getattr(lib, name)
        assert fn.restype is ctypes.c_int32, name
        assert tuple(fn.argtypes) == argtypes, name
        assert all(t is ctypes.c_int32 or issubclass(t, ctypes._Pointer) for t in argtypes), name
    assert raw.QM_GetDLLVersion() == raw.DLL_VERSION == qm900.dll_version()


def _search(tmp_path, where: str) -> str:
    """Which file a fresh interpreter loads, with the library placed at `where`."""
    pkg = tmp_path / "site" / "qm900"
    shutil.copytree(REPO / "python" / "qm900", pkg)
    env = {k: v for k, v in os.environ.items() if k not in ("QM900_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(tmp_path / "site")
    code = "from qm900 import raw; print(raw.library_path())"
    if where == "explicit":
        code = f"from qm900 import raw; lib = raw.load({str(LIBRARY)!r}); print(lib._name)"
    elif where == "env":
        env["QM900_LIBRARY"] = str(LIBRARY)
        shutil.copy(LIBRARY, pkg / "libQM900.so.1")  # the variable comes first
    elif where == "package":
        shutil.copy(LIBRARY, pkg / "libQM900.so.1")
    elif where == "installed":
        # As cmake --install leaves it: a note of the library's folder,
        # which comes before the system's library path.
        (tmp_path / "lib").mkdir()
        shutil.copy(LIBRARY, tmp_path / "lib" / "libQM900.so.1")
        (pkg / "_installed.py").write_text('LIBRARY_DIR = "../../lib"\n')
        env["LD_LIBRARY_PATH"] = str(LIBRARY.parent)
    elif where == "system":
        env["LD_LIBRARY_PATH"] = str(LIBRARY.parent)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path,
                         capture_output=True, text=True)
    return out.stdout.strip() or out.stderr


@pytest.mark.parametrize("where, expected", [
    ("explicit", str(LIBRARY)),
    ("env", str(LIBRARY)),
    ("package", "site/qm900/libQM900.so.1"),
    ("installed", f"{os.sep}lib{os.sep}libQM900.so.1"),
    ("system", "libQM900.so.1"),
])
def test_library_search_order(tmp_path, where, expected):
    assert _search(tmp_path, where).endswith(expected)


def test_library_not_found_lists_what_was_tried(tmp_path):
    with pytest.raises(raw.LibraryNotFound, match="explicit path: .*nothing.so"):
        raw.load(str(tmp_path / "nothing.so"))
    not_ours = ctypes.util.find_library("m") or "libm.so.6"
    with pytest.raises(raw.LibraryNotFound, match="not libQM900"):
        raw.load(not_ours)


KEY8 = bytes.fromhex("133457799BBCDFF1")
KEY16 = bytes.fromhex("0123456789ABCDEF FEDCBA9876543210")
PLAIN = bytes.fromhex("0123456789ABCDEF")
IV = bytes.fromhex("1122334455667788")


def test_des_known_answer_and_round_trips():
    # The worked example of DES that every textbook repeats.
    assert qm900.des(KEY8, PLAIN).hex().upper() == "85E813540F0AB405"
    assert qm900.des(KEY8, bytes.fromhex("85E813540F0AB405"), decrypt=True) == PLAIN
    # Two-key Triple-DES with K1 = K2 collapses to single DES.
    assert qm900.des3(KEY8 * 2, PLAIN) == qm900.des(KEY8, PLAIN)
    c = qm900.des3(KEY16, PLAIN)
    assert c != PLAIN and qm900.des3(KEY16, c, decrypt=True) == PLAIN
    # CBC on one block: encrypt(block XOR iv); decrypt undoes it.
    xored = bytes(a ^ b for a, b in zip(PLAIN, IV))
    assert qm900.des3_cbc(KEY16, PLAIN, IV) == qm900.des3(KEY16, xored)
    assert qm900.des3_cbc(KEY16, qm900.des3_cbc(KEY16, PLAIN, IV), IV, decrypt=True) == PLAIN


@pytest.mark.parametrize("call", [
    lambda: qm900.des(KEY8[:7], PLAIN),
    lambda: qm900.des(KEY8, PLAIN + b"\0"),
    lambda: qm900.des3(KEY8, PLAIN),
    lambda: qm900.des3_cbc(KEY16, PLAIN, IV[:4]),
])
def test_cipher_refuses_wrong_sizes(call):
    # The C functions read fixed sizes; a short buffer must never reach them.
    with pytest.raises(ValueError):
        call()
