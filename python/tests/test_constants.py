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

# What the headers must define for the package's own names (the baud rates
# and the 6B write's room), around the constants of each test.
FLAT = """\
int QM_6B_Write(int);
"""
HANDLES = """\
#define QM_6B_WRITE_MAX 242
#define QM_BAUD_LIST {9600, 19200, 0x1C200} /* hex is a number too */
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
    program.write_text(program.read_text().replace("  return 0;", "  { static const int l[] = QM_BAUD_LIST; "
                                                   'printf("%d %d %d\\n", l[0], l[1], l[2]); }\n  return 0;'))
    subprocess.run([cc, "-o", str(tmp_path / "print"), str(program)], check=True)
    c = subprocess.run([str(tmp_path / "print")], capture_output=True, text=True, check=True).stdout.split("\n")
    assert [str(generated[n]) for n in NAMES] == c[:len(NAMES)]
    assert [f"{int(generated['QM_ODD'](x))} {generated['QM_SUB'](x, 2)}" for x in ARGS] == c[len(NAMES):-2]
    assert " ".join(map(str, generated["QM_BAUD_LIST"])) == c[-2]
    # Attributes are no numbers; the package's names follow the headers'; the
    # header's spelling and comments stay.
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
    ("", "#define QM_L {}\n", "no list of integers"),
    ("", "#define QM_L {1, {2}}\n", "no list of integers"),
    ("", "#define QM_L {1, QM_NOPE}\n", "QM_NOPE is no constant defined before it"),
])
def test_what_it_cannot_read_is_an_error(tmp_path, flat, handles, error):
    with pytest.raises(make_constants.HeaderError, match=re.escape(error)):
        make_constants.generate(_headers(tmp_path, flat, handles))


@pytest.mark.parametrize("missing", ["QM_BAUD_LIST", "QM_6B_WRITE_MAX"])
def test_a_header_without_a_constant_the_package_names_is_an_error(tmp_path, missing):
    paths = _headers(tmp_path)
    paths[1].write_text("".join(line + "\n" for line in HANDLES.splitlines() if missing not in line))
    with pytest.raises(make_constants.HeaderError, match=f"define no {missing}"):
        make_constants.generate(paths)


@pytest.mark.parametrize("cmake, version", [
    ("project(QM900 VERSION 2.3.4 LANGUAGES C CXX\n", "2.3.4"),
    ("  project( QM900\n   VERSION 1.10.0)\n", "1.10.0"),
    ("project(QM900 LANGUAGES C)\n", None),
    ("project(QM900 VERSION 1.0.0)\nproject(QM900 VERSION 1.0.1)\n", None),
])
def test_the_version_is_the_projects(tmp_path, cmake, version):
    project = tmp_path / "CMakeLists.txt"
    project.write_text(cmake)
    if version is None:
        with pytest.raises(make_constants.HeaderError, match="one was expected"):
            make_constants.generate(_headers(tmp_path), project)
    else:
        assert _module(make_constants.generate(_headers(tmp_path), project))["VERSION"] == version


def test_check_catches_a_stale_copy(tmp_path, capsys):
    headers = [str(p) for p in _headers(tmp_path, handles="#define QM_X 1\n")]
    copy = tmp_path / "_constants.py"
    assert make_constants.main(["--output", str(copy), *headers]) == 0
    assert make_constants.main(["--check", "--output", str(copy), *headers]) == 0
    (tmp_path / "qm900_reader.h").write_text(HANDLES + "#define QM_X 2\n")
    assert make_constants.main(["--check", "--output", str(copy), *headers]) == 1
    out = capsys.readouterr()
    assert "-QM_X = 1" in out.out and "+QM_X = 2" in out.out and "run python3 python/make_constants.py" in out.err
