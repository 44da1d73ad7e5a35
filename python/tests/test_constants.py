"""make_constants.py, which writes qm900/_constants.py from the public
headers: C's meaning of each constant kept (a C compiler is the judge), what
it cannot read refused, and a stale copy caught."""
from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path
from typing import Dict

import pytest

import make_constants

# What the two headers must say in words (the baud rates and the 6B write's
# room), around the constants of each test.
FLAT = """\
/** Serial models: change its baud rate (9600, 19200 or 115200; any other). */
/** Write `data_len` bytes (at most 242) from byte address `start`. */
int QM_6B_Write(int);
"""
HANDLES = """\
/* B is one of the rates the reader knows (9600, 19200,
 * 115200); the default is 19200. */
"""

# Where C and Python read the same text differently: precedence of & and |
# against ==, chained comparisons, ! against +, && giving 0 or 1, octal.
TRICKY = """\
#if defined(_WIN32)
#  define QM_API __declspec(dllexport)
#else
#  define QM_API __attribute__((visibility("default")))
#endif
/* ---- Numbers ---- */
#define QM_PREC (1 | 2 == 2)
#define QM_CHAIN (3 > 2 > 1)
#define QM_NOT (!0 + 1)
#define QM_AND (2 && 5)
#define QM_OCT 010
#define QM_HEX 0x1Fu      /* unsigned suffix */
#define QM_SHIFT (1 << 2 + 1)
#define QM_REF (QM_HEX - QM_OCT * 2)
#define QM_MIX (-QM_OCT & ~3 ^ 5)
enum { QM_A = 3, QM_B, QM_C = QM_A + 10,
       QM_D };
#define QM_ODD(x) (!(x) == 0 && (x) & 1)
#define QM_SUB(a, b) ((a) - (b) - 1)
"""
NAMES = ["QM_PREC", "QM_CHAIN", "QM_NOT", "QM_AND", "QM_OCT", "QM_HEX", "QM_SHIFT", "QM_REF", "QM_MIX",
         "QM_A", "QM_B", "QM_C", "QM_D"]
ARGS = range(-3, 4)


def _headers(tmp_path: Path, flat: str = "", handles: str = "") -> list:
    (tmp_path / "qm900.h").write_text(FLAT + flat)
    (tmp_path / "qm900_reader.h").write_text(HANDLES + handles)
    return [tmp_path / "qm900.h", tmp_path / "qm900_reader.h"]


def _module(text: str) -> Dict[str, object]:
    scope: Dict[str, object] = {}
    exec(compile(text, "_constants.py", "exec"), scope)
    return scope


def test_values_are_what_a_c_compiler_makes_of_them(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler (cc) to compare with")
    generated = _module(make_constants.generate(_headers(tmp_path, handles=TRICKY)))
    program = tmp_path / "print.c"
    program.write_text('#include <stdio.h>\n#include "qm900_reader.h"\nint main(void) {\n' +
                       "".join(f'  printf("%d\\n", (int)({n}));\n' for n in NAMES) +
                       "".join(f'  printf("%d %d\\n", QM_ODD({x}), QM_SUB({x}, 2));\n' for x in ARGS) +
                       "  return 0;\n}\n")
    subprocess.run([cc, "-o", str(tmp_path / "print"), str(program)], check=True)
    c = subprocess.run([str(tmp_path / "print")], capture_output=True, text=True, check=True).stdout.split("\n")
    assert [str(generated[n]) for n in NAMES] == c[:len(NAMES)]
    assert [f"{int(generated['QM_ODD'](x))} {generated['QM_SUB'](x, 2)}" for x in ARGS] == c[len(NAMES):-1]
    # Attributes are no numbers; the words' rules come along; the header's
    # spelling and comments stay.
    assert "QM_API" not in generated
    assert generated["BAUD_RATES"] == (9600, 19200, 115200) and generated["MAX_6B_WRITE"] == 242
    text = make_constants.generate(_headers(tmp_path, handles=TRICKY))
    assert "QM_HEX = 0x1F  # unsigned suffix" in text and "# ---- Numbers" in text


@pytest.mark.parametrize("flat, handles, error", [
    ("", "#define QM_X (4 / 2)\n", "rounds negatives differently"),
    ("", "#define QM_X (QM_NOPE + 1)\n", "QM_NOPE is no constant defined before it"),
    ("", "#define QM_X (1 + )\n", "unexpected"),
    ("", "#define QM_X ((1)\n", "without its ')'"),
    ("", "#define QM_F(x) ((x) % 2)\n", "rounds negatives differently"),
    ("", "#ifdef A\n#define QM_X 1\n#else\n#define QM_X 2\n#endif\n", "QM_X is 2 here and 1 before"),
    ("", "enum { QM_X = 1,\n", "without its closing brace"),
    ("", "/* B is one of the rates the reader knows (9600, 38400) */", "2 places state"),
    ("/* change its baud rate (9600 or 38400; */", "", "2 places state"),
])
def test_what_it_cannot_read_is_an_error(tmp_path, flat, handles, error):
    with pytest.raises(make_constants.HeaderError, match=re.escape(error)):
        make_constants.generate(_headers(tmp_path, flat, handles))


def test_headers_that_disagree_on_the_baud_rates_are_an_error(tmp_path):
    _headers(tmp_path)
    flat = tmp_path / "qm900.h"
    flat.write_text(flat.read_text().replace("19200 or", "38400 or"))
    with pytest.raises(make_constants.HeaderError, match="disagree on the baud rates"):
        make_constants.generate([flat, tmp_path / "qm900_reader.h"])


def test_check_catches_a_stale_copy(tmp_path, capsys):
    headers = [str(p) for p in _headers(tmp_path, handles="#define QM_X 1\n")]
    copy = tmp_path / "_constants.py"
    assert make_constants.main(["--output", str(copy), *headers]) == 0
    assert make_constants.main(["--check", "--output", str(copy), *headers]) == 0
    (tmp_path / "qm900_reader.h").write_text(HANDLES + "#define QM_X 2\n")
    assert make_constants.main(["--check", "--output", str(copy), *headers]) == 1
    out = capsys.readouterr()
    assert "-QM_X = 1" in out.out and "+QM_X = 2" in out.out and "run python3 python/make_constants.py" in out.err
