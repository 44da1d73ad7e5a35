#!/usr/bin/env python3
"""Writes qm900/_constants.py, the numbers of libQM900's public headers as the
Python package uses them, from the headers themselves, so the package never
holds a copy of them typed by hand.

    python3 python/make_constants.py                 # rewrite python/qm900/_constants.py
    python3 python/make_constants.py --check         # exit 1 if it differs from the headers
    python3 python/make_constants.py --output FILE   # what the build installs

Taken from the headers: every object-like ``QM_`` macro with an integer
value or a brace-enclosed list of them (as a tuple: ``QM_BAUD_LIST``), every
``QM_`` enumerator, and every function-like ``QM_`` macro (as a Python
function; its body must be integer arithmetic, which is read with C's
precedence and written out so that Python computes the same). The package's
own names for two of them follow (``BAUD_RATES``, ``MAX_6B_WRITE``), and the
project's version from the top CMakeLists.txt (``VERSION``). Anything of these
kinds that cannot be read is an error, never skipped in silence.
"""
from __future__ import annotations

import argparse
import difflib
import re
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
HEADERS = [REPO / "include" / "qm900.h", REPO / "include" / "qm900_reader.h"]
TARGET = HERE / "qm900" / "_constants.py"
PROJECT = REPO / "CMakeLists.txt"


class HeaderError(Exception):
    """What could not be read, with its header and line."""


# ---- integer expressions ------------------------------------------------------------

# A C expression is parsed with C's precedence and written out with every
# operation in parentheses, so Python's other precedences (comparisons below
# the bitwise operators, chained comparisons, `not` binding last) never
# change its meaning. Division and remainder are refused: C and Python round
# negatives differently.
_TOKEN = re.compile(r"\s*(?:(0[xX][0-9a-fA-F]+|\d+)[uUlL]*|([A-Za-z_]\w*)|(<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%~&|^<>()!]))")
_BINARY = {"||": 1, "&&": 2, "|": 3, "^": 4, "&": 5, "==": 6, "!=": 6, "<": 7, "<=": 7, ">": 7, ">=": 7,
           "<<": 8, ">>": 8, "+": 9, "-": 9, "*": 10}
_TESTS = {"||", "&&", "==", "!=", "<", "<=", ">", ">=", "!"}


class _Expression:
    """One C integer expression over literals, earlier constants and a
    function-like macro's parameters; ``python`` is its Python source and
    ``test`` whether its value is a truth value."""

    def __init__(self, text: str, names: Dict[str, int], params: Tuple[str, ...], where: str) -> None:
        self.text, self.names, self.params, self.where = text, names, params, where
        self.tokens: List[Tuple[str, str]] = []
        at = 0
        while text[at:].strip():
            m = _TOKEN.match(text, at)
            if not m:
                self._refuse(f"cannot read {text[at:].strip()!r}")
            number, name, op = m.groups()
            if op in ("/", "%"):
                self._refuse(f"'{op}' rounds negatives differently in C and Python")
            self.tokens.append(("number", number) if number else ("name", name) if name else ("op", op))
            at = m.end()
        self.at = 0
        self.python, self.test = self._binary(1)
        if self.at != len(self.tokens):
            self._refuse(f"unexpected {self.tokens[self.at][1]!r}")

    def _refuse(self, why: str) -> None:
        raise HeaderError(f"{self.where}: {self.text.strip()!r} is no integer expression this script reads: {why}")

    def _peek(self) -> Tuple[str, str]:
        return self.tokens[self.at] if self.at < len(self.tokens) else ("end", "")

    def _binary(self, least: int) -> Tuple[str, bool]:
        left, test = self._unary()
        while True:
            kind, op = self._peek()
            if kind != "op" or _BINARY.get(op, 0) < least:
                return left, test
            self.at += 1
            right, right_test = self._binary(_BINARY[op] + 1)
            if op in ("&&", "||"):
                # C's && and || give 0 or 1, never an operand's value.
                truth = [x if t else f"bool({x})" for x, t in ((left, test), (right, right_test))]
                left = f"({truth[0]} {'and' if op == '&&' else 'or'} {truth[1]})"
            else:
                left = f"({left} {op} {right})"
            test = op in _TESTS

    def _unary(self) -> Tuple[str, bool]:
        kind, value = self._peek()
        self.at += 1
        if kind == "number":
            if len(value) > 1 and value[0] == "0" and value[1] not in "xX":
                return "0o" + value[1:], False  # a C octal literal
            return value, False
        if kind == "name":
            if value in self.params:
                return value, False
            if value in self.names:
                return str(self.names[value]), False
            self._refuse(f"{value} is no constant defined before it")
        if value == "(":
            inner, test = self._binary(1)
            if self._peek() != ("op", ")"):
                self._refuse("a '(' without its ')'")
            self.at += 1
            return inner, test
        if value in ("-", "+", "~"):
            # Unary operators bind tighter than any binary one, in C as in
            # Python (which has no ** here): no parentheses needed.
            operand, _ = self._unary()
            return f"{value}{operand}", False
        if value == "!":
            operand, _ = self._unary()
            return f"(not {operand})", True
        self._refuse(f"unexpected {value or 'end'!r}")
        raise AssertionError  # not reached


def _value(text: str, names: Dict[str, int], where: str) -> Tuple[int, str]:
    """The value of a constant, and how to write it: as the header spells
    it when that is a literal (0x0471 stays hexadecimal), else the number."""
    e = _Expression(text, names, (), where)
    value = int(eval(e.python, {"__builtins__": {"bool": bool}}, {}))  # literals and operators only: parsed above
    literal = re.fullmatch(r"-?(0[xX][0-9a-fA-F]+|0o[0-7]+|\d+)", _unwrap(e.python))
    return value, literal.group(0) if literal else str(value)


def _unwrap(python: str) -> str:
    """An expression without the parentheses around the whole of it."""
    while python.startswith("(") and python.endswith(")"):
        depth = 0
        for n, c in enumerate(python):
            depth += {"(": 1, ")": -1}.get(c, 0)
            if depth == 0 and n < len(python) - 1:
                return python
        python = python[1:-1]
    return python


# ---- reading a header ------------------------------------------------------------------


class Header:
    """What one header defines, in its order: ("section", title) for its
    section headings, ("constant", name, Python lines) for each constant."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.text = path.read_text(encoding="utf-8")
        self.items: List[Tuple[str, ...]] = []


def _alone(line: str) -> str:
    """The text of a /* ... */ comment that stands alone on its line."""
    m = re.fullmatch(r"\s*/\*+\s*(.*?)\s*\*/\s*", line)
    text = m.group(1) if m else ""
    # The formatter's switches say nothing about the constant below them.
    return "" if re.fullmatch(r"clang-format (on|off)", text) else text


def _trailing(line: str) -> Tuple[str, str]:
    """A line's code and the text of the comment that ends it."""
    m = re.match(r"(.*?)/\*+\s*(.*?)\s*\*/\s*$", line)
    return (m.group(1), m.group(2)) if m else (line, "")


def _strip_comments(text: str) -> str:
    """Comments blanked out, lines kept where they were."""
    return re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)


def read_header(path: Path, names: Dict[str, int]) -> Header:
    """The header's constants, their values added to ``names``. A comment at
    the end of a constant's line, or alone on the line above it, goes with it."""
    header = Header(path)
    raw_lines = header.text.splitlines()
    code_lines = _strip_comments(header.text).splitlines()
    above = ""
    i = 0
    while i < len(code_lines):
        code, line, where = code_lines[i], raw_lines[i], f"{path.name}:{i + 1}"
        heading = re.fullmatch(r"\s*/\* -{2,} (.+?) -*\s*\*/\s*", line)
        define = re.match(r"\s*#\s*define\s+(QM_\w+)(\(([^)]*)\))?(.*)$", code)
        if heading:
            header.items.append(("section", heading.group(1)))
        elif define:
            name, params, body = define.group(1), define.group(3), define.group(4).strip()
            comment = _trailing(line)[1]
            if params is not None:
                args = tuple(a.strip() for a in params.split(","))
                function = _function(name, args, _Expression(body, names, args, where), comment or above)
                header.items.append(("constant", name, function))
            elif body.startswith("{"):
                _add_list(header, names, name, body, _trailing(line)[1], above, where)
            elif body and not _attribute(body, names):
                value, spelling = _value(body, names, where)
                _add(header, names, name, value, spelling, comment, above, where)
        elif re.match(r"\s*(typedef\s+)?enum\b[^;{]*\{", code):
            i = _read_enum(header, names, code_lines, raw_lines, i, above)
        above = _alone(line)
        i += 1
    return header


def _read_enum(header: Header, names: Dict[str, int], code_lines: List[str], raw_lines: List[str],
               first: int, above: str) -> int:
    """Reads the enum opening at line ``first``; returns its last line."""
    last = first
    while "}" not in code_lines[last]:
        last += 1
        if last == len(code_lines):
            raise HeaderError(f"{header.path.name}:{first + 1}: an enum without its closing brace")
    body = "\n".join(code_lines[first:last + 1])
    body = body[body.index("{") + 1:body.index("}")]
    comments: Dict[str, str] = {}
    for line in raw_lines[first:last + 1]:
        code, comment = _trailing(line)
        for name in re.findall(r"\b(QM_\w+)\b", code):
            comments[name] = comment
    following = 0
    for member in body.split(","):
        member = member.strip()
        if not member:
            continue
        m = re.fullmatch(r"(\w+)\s*(?:=\s*(.+))?", member, flags=re.S)
        where = f"{header.path.name}:{first + 1}"
        if not m:
            raise HeaderError(f"{where}: cannot read the enumerator {member!r}")
        name, spelling = m.group(1), str(following)
        if m.group(2) is not None:
            following, spelling = _value(m.group(2), names, where)
        if name.startswith("QM_"):
            _add(header, names, name, following, spelling, comments.get(name, ""), above, where)
            above = ""
        else:
            names[name] = following
        following += 1
    return last


def _add(header: Header, names: Dict[str, int], name: str, value: int, spelling: str, comment: str,
         above: str, where: str) -> None:
    if name in names:
        if names[name] != value:
            raise HeaderError(f"{where}: {name} is {value} here and {names[name]} before")
        return  # the same value under another #if branch
    names[name] = value
    lines = [f"# {above}"] if above else []
    lines.append(f"{name} = {spelling}" + (f"  # {comment}" if comment else ""))
    header.items.append(("constant", name, "\n".join(lines)))


def _add_list(header: Header, names: Dict[str, int], name: str, body: str, comment: str, above: str,
              where: str) -> None:
    """A brace-enclosed list of integer constants, as a tuple; ``names``
    keeps its length (a list is no number another constant can use)."""
    m = re.fullmatch(r"\{([^{}]*)\}", body)
    if not m or not m.group(1).strip():
        raise HeaderError(f"{where}: {name}'s {body!r} is no list of integers this script reads")
    values = tuple(_value(v, names, where)[0] for v in m.group(1).split(","))
    lines = [f"# {above}"] if above else []
    lines.append(f"{name} = {values!r}" + (f"  # {comment}" if comment else ""))
    header.items.append(("constant", name, "\n".join(lines)))


def _attribute(body: str, names: Dict[str, int]) -> bool:
    """Whether a macro's value is a declaration attribute rather than a
    number: it begins with a name that is no constant (QM_CALL's
    __stdcall, QM_API's __attribute__ or __declspec)."""
    m = re.match(r"[A-Za-z_]\w*", body)
    return bool(m) and m.group(0) not in names


def _function(name: str, args: Tuple[str, ...], body: _Expression, comment: str) -> str:
    signature = ", ".join(f"{a}: int" for a in args)
    doc = f'    """{comment[:1].upper() + comment[1:]}."""\n' if comment else ""
    return f"def {name}({signature}) -> {'bool' if body.test else 'int'}:\n{doc}    return {_unwrap(body.python)}"


# ---- the package's names, the version ------------------------------------------------------


def package_names(text: str) -> List[Tuple[str, str, str]]:
    """(name, value, what it is) of the package's own names for header
    constants; ``text`` is the module so far, which must define them."""
    found = []
    for name, constant, what in (("BAUD_RATES", "QM_BAUD_LIST", "the rates a serial reader knows"),
                                 ("MAX_6B_WRITE", "QM_6B_WRITE_MAX", "bytes one 6B write carries")):
        if not re.search(rf"^{constant} = ", text, flags=re.M):
            raise HeaderError(f"the headers define no {constant} ({what})")
        found.append((name, constant, what))
    return found


def project_version(cmake: Path) -> str:
    """MAJOR.MINOR.PATCH of the top CMakeLists.txt's project() call."""
    text = cmake.read_text(encoding="utf-8")
    found = re.findall(r"^\s*project\s*\(\s*QM900\s+VERSION\s+(\d+\.\d+\.\d+)\b", text, flags=re.M)
    if len(found) != 1:
        raise HeaderError(f"{cmake.name}: {len(found)} project(QM900 VERSION X.Y.Z) calls; one was expected")
    return found[0]


# ---- the module --------------------------------------------------------------------------------


def generate(paths: List[Path], cmake: Path = PROJECT) -> str:
    names: Dict[str, int] = {}
    headers = {p.name: read_header(p, names) for p in paths}
    out = [
        '"""The numbers of libQM900\'s public headers, for the package (qm900.capi',
        "offers them). Generated from " + " and ".join(f"include/{p.name}" for p in paths) + " by",
        "python/make_constants.py: do not edit; change the header and run that script",
        '(a test fails while this file and the headers differ)."""',
        "# flake8: noqa",
        "from __future__ import annotations",
        "",
    ]
    exported: List[str] = []
    for header in headers.values():
        items = header.items
        # A heading goes only where its section defines something.
        kept = [item for n, item in enumerate(items)
                if item[0] == "constant" or items[n + 1:n + 2] and items[n + 1][0] == "constant"]
        if not kept:
            continue
        out += ["", f"# ==== include/{header.path.name}"]
        for item in kept:
            if item[0] == "section":
                out += ["", f"# ---- {item[1]}"]
                continue
            exported.append(item[1])
            if item[2].startswith("def "):
                out += ["", "", item[2], "", ""]
            else:
                out.append(item[2])
    out += ["", "# ==== The package's names for them"]
    for name, constant, what in package_names("\n".join(out)):
        exported.append(name)
        out += [f"# {what}", f"{name} = {constant}"]
    exported.append("VERSION")
    out += ["", f"# ==== The project's version ({cmake.name}'s project())", f'VERSION = "{project_version(cmake)}"']
    out += ["", "__all__ = ["]
    line = "   "
    for name in exported:
        if len(line) + len(name) + 4 > 100:
            out.append(line)
            line = "   "
        line += f' "{name}",'
    out += [line, "]", ""]
    text = "\n".join(out)
    return re.sub(r"\n{4,}", "\n\n\n", text)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help=f"compare {TARGET.relative_to(REPO)} (or --output) with the headers; change nothing")
    parser.add_argument("--output", type=Path, default=TARGET, help="the file to write or check")
    parser.add_argument("--project", type=Path, default=PROJECT,
                        help="the CMakeLists.txt whose project() gives the version (default: the checkout's)")
    parser.add_argument("headers", nargs="*", type=Path, default=HEADERS,
                        help="qm900.h and qm900_reader.h (default: the checkout's include/)")
    args = parser.parse_args(argv)
    try:
        text = generate(args.headers, args.project)
    except (HeaderError, OSError, ValueError) as e:
        print(f"make_constants: {e}", file=sys.stderr)
        return 2
    if args.check:
        have = args.output.read_text(encoding="utf-8") if args.output.exists() else ""
        if have == text:
            return 0
        sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), text.splitlines(True),
                                                   str(args.output), "from the headers"))
        print(f"make_constants: {args.output} differs from the headers; run python3 python/make_constants.py",
              file=sys.stderr)
        return 1
    args.output.parent.mkdir(parents=True, exist_ok=True)
    if not args.output.exists() or args.output.read_text(encoding="utf-8") != text:
        args.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
