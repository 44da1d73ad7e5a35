"""qm900.capi against the public headers it mirrors: every constant, macro,
structure and prototype is read from include/qm900_reader.h (and qm900.h)
and compared with the package's, so the two cannot drift apart."""
from __future__ import annotations

import ctypes
import re
from typing import Dict, List, Tuple

from qm900 import capi

from conftest import REPO

HEADER = (REPO / "include" / "qm900_reader.h").read_text()


def _code(text: str) -> str:
    """The header without comments."""
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


CODE = _code(HEADER)


def _defines() -> Dict[str, int]:
    found = {}
    for name, value in re.findall(r"^#define (QM_\w+)[ \t]+(\(?-?\w+\)?)\s*$", CODE, flags=re.M):
        found[name] = int(value.strip("()"), 0)
    for block in re.findall(r"enum\s*\{(.*?)\}", CODE, flags=re.S):
        for name, value in re.findall(r"(QM_\w+)\s*=\s*(-?\w+)", block):
            found[name] = int(value, 0)
    return found


def test_every_constant_is_the_headers():
    defines = _defines()
    assert len(defines) > 30  # the parse found the header's constants
    mine = {name: getattr(capi, name) for name in dir(capi) if re.fullmatch(r"QM_[A-Z0-9_]+", name)
            and isinstance(getattr(capi, name), int)}
    assert mine == defines


def test_every_function_like_macro_is_the_headers():
    macros = re.findall(r"^#define (QM_\w+)\((\w)\)\s+(.+?)\s*$", CODE, flags=re.M)
    assert {m[0] for m in macros} == {"QM_E_STATUS", "QM_E_MODULE", "QM_IS_STATUS", "QM_IS_MODULE",
                                       "QM_STATUS_OF", "QM_MODULE_OF"}
    for name, arg, body in macros:
        # The bodies are integer arithmetic that reads the same in Python
        # once && is spelled `and`.
        expression = body.replace("&&", " and ")
        for value in (0, 1, 0x7F, 0xFF, 0x100, 0x1FF, -1, -0x100, -0x101, -0x1FF, -0x200, -0x2FF, -0x300, -0x301):
            assert getattr(capi, name)(value) == eval(expression, {}, {arg: value}), (name, value)


def test_the_package_names_the_headers_lists():
    assert "#define QM_BAUD_LIST {9600, 19200, 38400, 57600, 115200}" in HEADER
    assert capi.BAUD_RATES == capi.QM_BAUD_LIST == (9600, 19200, 38400, 57600, 115200)
    assert capi.MAX_6B_WRITE == capi.QM_6B_WRITE_MAX == 242


# ---- types ------------------------------------------------------------------------

SCALARS = {
    "int": ctypes.c_int, "unsigned": ctypes.c_uint, "int16_t": ctypes.c_int16, "int32_t": ctypes.c_int32,
    "int64_t": ctypes.c_int64, "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32, "uint64_t": ctypes.c_uint64, "size_t": ctypes.c_size_t,
    "double": ctypes.c_double, "char": ctypes.c_char,
}
NAMED = {
    "qm_device": capi.QmDevice, "qm_tag": capi.QmTag, "qm_inventory_request": capi.QmInventoryRequest,
    "qm_trace_frame": capi.QmTraceFrame, "qm_event": capi.QmEvent, "qm_watch_tag": capi.QmWatchTag,
    "qm_watch_options": capi.QmWatchOptions, "qm_trace_fn": capi.TraceFn, "qm_event_fn": capi.EventFn,
    "qm_epc_field": capi.QmEpcField, "qm_epc_info": capi.QmEpcInfo,
}


def _ctype(declaration: str) -> Tuple[str, object]:
    """A C declaration ("const uint8_t *epc", "char uri[QM_URI_MAX]") as its
    name and the ctypes type a binding must use for it."""
    defines = _defines()
    d = " ".join(declaration.replace("const ", "").split())
    m = re.fullmatch(r"(\w+)\s*(\**)\s*(\w*)\s*(?:\[(\w+)\])?", d)
    assert m, declaration
    base, stars, name, length = m.groups()
    if base == "void" and not stars:
        return name, None
    if base == "qm_reader":
        return name, ctypes.POINTER(ctypes.c_void_p) if stars == "**" else ctypes.c_void_p
    if stars == "*" and base in ("char", "void"):
        return name, ctypes.c_char_p if base == "char" else ctypes.c_void_p
    t = SCALARS.get(base) or NAMED[base]
    if length is not None:
        n = defines[length] if length in defines else int(length)
        return name, t * n
    return name, ctypes.POINTER(t) if stars == "*" else t


def _as_parameter(t: object) -> object:
    """An array parameter is a pointer."""
    if isinstance(t, type) and issubclass(t, ctypes.Array):
        return ctypes.POINTER(t._type_)
    return t


def _norm(t: object) -> object:
    if isinstance(t, type) and issubclass(t, ctypes.Array):
        return ("array", _norm(t._type_), t._length_)
    if isinstance(t, type) and issubclass(t, ctypes._Pointer):
        return ("pointer", _norm(t._type_))
    return t


def _structs() -> Dict[str, List[Tuple[str, object]]]:
    found = {}
    for name, body in re.findall(r"typedef struct (qm_\w+) \{(.*?)\} \1;", CODE, flags=re.S):
        found[name] = [_ctype(field) for field in body.split(";") if field.strip()]
    return found


def test_every_structure_has_the_headers_fields():
    structs = _structs()
    assert set(structs) == {n for n, t in NAMED.items() if issubclass(t, ctypes.Structure)}
    for name, fields in structs.items():
        mine = [(f, _norm(t)) for f, t in NAMED[name]._fields_]
        assert mine == [(f, _norm(t)) for f, t in fields], name


def _split_args(args: str) -> List[str]:
    args = " ".join(args.split())
    return [] if args in ("", "void") else [a.strip() for a in args.split(",")]


def test_every_prototype_is_the_headers():
    prototypes = re.findall(r"QM_API\s+(.+?)\s*QM_CALL\s+(qm_\w+)\((.*?)\);", CODE, flags=re.S)
    assert {p[1] for p in prototypes} == set(capi.PROTOTYPES)
    for result, name, args in prototypes:
        restype, argtypes = capi.PROTOTYPES[name]
        assert _norm(restype) == _norm(_ctype(result + " x")[1]), name
        expected = [_norm(_as_parameter(_ctype(a)[1])) for a in _split_args(args)]
        assert [_norm(t) for t in argtypes] == expected, name
    # The callbacks' own signatures.
    for result, name, args in re.findall(r"typedef (\w+)\(QM_CALL \*(qm_\w+_fn)\)\((.*?)\);", CODE, flags=re.S):
        fn = NAMED[name]
        assert _norm(fn._restype_) == _norm(_ctype(result + " x")[1]), name
        assert [_norm(t) for t in fn._argtypes_] == [_norm(_ctype(a)[1]) for a in _split_args(args)], name


def test_the_loaded_library_has_every_function_declared():
    lib = capi.library()
    for name, (restype, argtypes) in capi.PROTOTYPES.items():
        fn = getattr(lib, name)
        assert fn.restype is restype and tuple(fn.argtypes) == argtypes, name
    assert capi.strerror(capi.QM_E_TIMEOUT) == "no answer from the reader within the time-out"
    assert capi.strerror(capi.QM_E_STATUS(0x0B)) == "the reader refused with status 0x0B"


def test_qm_watch_options_init_fills_exactly_our_structure():
    # Given our size, the library fills the whole structure and stores that
    # size; it must be the size of the layout the library knows.
    options = capi.QmWatchOptions()
    capi.library().qm_watch_options_init_sized(ctypes.byref(options), ctypes.sizeof(options))
    assert options.size == ctypes.sizeof(capi.QmWatchOptions)
    assert options.depart_ms > 0 and options.min_level == -1 and options.offline_hold_ms == 300000
    # The first version's entry point stops before offline_hold_ms.
    first = capi.QmWatchOptions()
    first.offline_hold_ms = 7
    capi.library().qm_watch_options_init(ctypes.byref(first))
    assert first.size == capi.QmWatchOptions.offline_hold_ms.offset and first.offline_hold_ms == 7
