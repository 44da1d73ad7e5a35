"""The package's layout: its modules in layers that import only downwards (so
no import cycle), each importable on its own without loading the library,
and the public names user code imports still where they were."""
from __future__ import annotations

import ast
import importlib
import os
import subprocess
import sys
from typing import Dict, Set

import pytest

from conftest import REPO

PACKAGE = REPO / "python" / "qm900"

# Each module's layer: a module imports only modules of lower layers. The
# library's layers, mirrored: raw the 42 exports, capi and handles the handle
# API, watch the watch engine over a handle, cipher the DES functions;
# reader is the Pythonic layer over raw, which handles' reader extends.
LAYERS = {
    "_constants": 0,                     # the headers' numbers, generated
    "_check": 1, "raw": 1,               # argument checks; the 42 and finding the library
    "capi": 2, "cipher": 2,              # the handle API's declarations; DES
    "errors": 3,                         # QM900Error and what codes mean
    "reader": 4, "watch": 4,             # Reader over the 42; the watch engine
    "epc": 4,                            # GS1 tag data (the codec needs no reader)
    "handles": 5,                        # HandleReader, open, list_devices
    "__init__": 6,
}
# _installed.py is written by an install, never present in the tree.
OPTIONAL = {"_installed": 0}


def _imports(name: str) -> Set[str]:
    """The package's modules that module ``name`` imports, wherever in it
    (inside functions and TYPE_CHECKING blocks too)."""
    tree = ast.parse((PACKAGE / f"{name}.py").read_text())
    found: Set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 or node.module == "qm900" or (node.module or "").startswith("qm900."):
                base = (node.module or "") if node.level == 1 else node.module[len("qm900"):].lstrip(".")
                found |= {base.split(".")[0]} if base else {a.name for a in node.names}
        elif isinstance(node, ast.Import):
            found |= {a.name.split(".")[1] for a in node.names if a.name.startswith("qm900.")}
    return found


MODULES = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "_installed")


def test_every_module_has_a_layer_and_imports_only_below_it():
    assert set(MODULES) == set(LAYERS), "place each module of qm900/ in LAYERS"
    layers = {**LAYERS, **OPTIONAL}
    upward: Dict[str, Set[str]] = {}
    for name in MODULES:
        bad = {m for m in _imports(name) if m not in layers or layers[m] >= layers[name]}
        if bad:
            upward[name] = bad
    assert upward == {}, "imports that do not go down a layer"


def test_the_layer_check_sees_a_lazy_upward_import(tmp_path, monkeypatch):
    # The cycle this layout removed was an import inside a function.
    (tmp_path / "watch.py").write_text("def f():\n    from .handles import _error\n")
    monkeypatch.setattr(sys.modules[__name__], "PACKAGE", tmp_path)
    assert _imports("watch") == {"handles"}


@pytest.mark.parametrize("name", [m for m in MODULES if m != "__init__"])
def test_each_module_imports_on_its_own_without_the_library(name):
    # A bare package, so that __init__ has not imported the rest first; and no
    # library to be found, so that importing must not load one.
    code = ("import importlib, sys, types\n"
            f"pkg = types.ModuleType('qm900'); pkg.__path__ = [{str(PACKAGE)!r}]; sys.modules['qm900'] = pkg\n"
            f"importlib.import_module('qm900.{name}')\n"
            "print(' '.join(sorted(m[6:] for m in sys.modules if m.startswith('qm900.'))))\n")
    env = {**os.environ, "QM900_LIBRARY": "/nonexistent/libQM900.so.1"}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    loaded = set(run.stdout.split())
    assert loaded - {name} <= {m for m in LAYERS if LAYERS[m] < LAYERS[name]}


# The names user code imports, where they stand (the README's examples, each
# module's documented names).
PUBLIC = {
    "qm900": "raw capi open list_devices Device TagRead Reader HandleReader ISO6B Tag Sighting Bank LockTarget "
             "LockAction QM900Error QM900ArgumentError QM900FieldError des des3 des3_cbc dll_version __version__ "
             "WatchEvent TagEvent Arrive Seen Depart ReaderOffline ReaderOnline Stats Watch WatchEvents "
             "WatchOverflow errors handles reader watch cipher",
    "qm900.raw": "OK NO_ANSWER MODULE_ERROR BELOW_THRESHOLD NOT_AVAILABLE DLL_VERSION PROTOTYPES LibraryNotFound "
                 "load library library_path QM_GetDLLVersion QM_ComInitial DES3_CBC",
    "qm900.capi": "library strerror NoHandleApi PROTOTYPES BAUD_RATES MAX_6B_WRITE POWER_RANGES QmDevice QmTag "
                  "QmInventoryRequest QmTraceFrame QmEvent QmWatchTag QmWatchOptions TraceFn EventFn "
                  "QM_OK QM_E_STATE QM_E_STATUS QM_IS_MODULE QM_EPC_MAX QM_EVENT_STATS QM_DEPART_REMOVED",
    "qm900.errors": "QM900Error QM900ArgumentError QM900FieldError describe BY_READER BY_LIBRARY",
    "qm900.cipher": "des des3 des3_cbc",
    "qm900.reader": "Reader Tag Sighting Bank LockTarget LockAction ISO6B POWER_RANGES",
    "qm900.handles": "open list_devices Device TagRead HandleReader HandleISO6B",
    "qm900.watch": "WatchEvent TagEvent Arrive Seen Depart ReaderOffline ReaderOnline Stats Watch WatchEvents "
                   "WatchOverflow",
}


@pytest.mark.parametrize("module", sorted(PUBLIC))
def test_public_names_stay_where_they_were(module):
    m = importlib.import_module(module)
    assert [n for n in PUBLIC[module].split() if not hasattr(m, n)] == []
    assert [n for n in getattr(m, "__all__", []) if not hasattr(m, n)] == []
