"""A small reader of udev rules, for machines without udev: it checks a
rule's syntax and keys the way udev's rules parser would refuse them, and
matches a rule against a device and its parents as udev does (ATTRS and
SUBSYSTEMS on one and the same device of the chain, glob patterns with |
alternatives), so that a test can tell which devices a rule reaches and what
it assigns to them."""

import fnmatch
import re

MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}

# key: (may match, may assign, {attribute}: "required" | "optional" | None)
KEYS = {
    "ACTION": (True, False, None),
    "DEVPATH": (True, False, None),
    "KERNEL": (True, False, None),
    "KERNELS": (True, False, None),
    "SUBSYSTEM": (True, False, None),
    "SUBSYSTEMS": (True, False, None),
    "DRIVER": (True, False, None),
    "DRIVERS": (True, False, None),
    "ATTR": (True, True, "required"),
    "ATTRS": (True, False, "required"),
    "SYSCTL": (True, True, "required"),
    "ENV": (True, True, "required"),
    "CONST": (True, False, "required"),
    "TAG": (True, True, None),
    "TAGS": (True, False, None),
    "TEST": (True, False, "optional"),
    "PROGRAM": (True, False, None),
    "RESULT": (True, False, None),
    "NAME": (True, True, None),
    "SYMLINK": (True, True, None),
    "OWNER": (False, True, None),
    "GROUP": (False, True, None),
    "MODE": (False, True, None),
    "SECLABEL": (False, True, "required"),
    "RUN": (False, True, "optional"),
    "IMPORT": (True, True, "required"),
    "LABEL": (False, True, None),
    "GOTO": (False, True, None),
    "OPTIONS": (False, True, None),
}

TOKEN = re.compile(
    r'\s*(?P<key>[A-Z_]+)(?:\{(?P<attr>[^}]*)\})?\s*(?P<op>==|!=|\+=|-=|:=|=)\s*"(?P<value>[^"]*)"\s*')


class RuleError(ValueError):
    pass


def parse_rule(line):
    """One rule line -> list of (key, attr, op, value). Raises RuleError."""
    tokens = []
    at = 0
    while True:
        m = TOKEN.match(line, at)
        if not m:
            raise RuleError("cannot read %r" % line[at:])
        key, attr, op, value = m.group("key", "attr", "op", "value")
        if key not in KEYS:
            raise RuleError("unknown key %s" % key)
        may_match, may_assign, takes = KEYS[key]
        if op in MATCH and not may_match:
            raise RuleError("%s cannot be matched (%s)" % (key, op))
        if op in ASSIGN and not may_assign:
            raise RuleError("%s cannot be assigned (%s)" % (key, op))
        if attr is None and takes == "required":
            raise RuleError("%s needs {attribute}" % key)
        if attr is not None and takes is None:
            raise RuleError("%s takes no {attribute}" % key)
        if key == "MODE" and not re.fullmatch(r"0?[0-7]{3}", value):
            raise RuleError("MODE %r is not an octal mode" % value)
        if key in ("OWNER", "GROUP") and not re.fullmatch(r"[a-z_][a-z0-9_-]*", value):
            raise RuleError("%s %r is not a name" % (key, value))
        tokens.append((key, attr, op, value))
        at = m.end()
        if at == len(line):
            return tokens
        if line[at] != ",":
            raise RuleError("expected ',' at %r" % line[at:])
        at += 1


def rules_in(text, commented=False):
    """The rule lines of a rules file (continuations joined). With
    `commented`, lines that are a rule behind a single '#' instead."""
    rules = []
    pending = ""
    for raw in text.splitlines():
        line = pending + raw
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1]
            continue
        stripped = line.strip()
        if commented:
            if stripped.startswith("#") and re.match(r"#[A-Z]+[{=!+:]", stripped):
                rules.append(stripped[1:])
        elif stripped and not stripped.startswith("#"):
            rules.append(stripped)
    return rules


def _glob(pattern, value):
    return value is not None and any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def _test(op, pattern, value):
    return _glob(pattern, value) == (op == "==")


def apply(rule, chain, action="add"):
    """Match `rule` (parsed) against `chain` (the device first, then its
    parents; each a dict with subsystem, kernel, driver, attrs). Returns what
    the rule assigns ({"TAG": set, "GROUP": str, "ENV": dict, ...}), or None
    when it does not match."""
    device = chain[0]
    parent_keys = []
    for key, attr, op, value in rule:
        if op not in MATCH:
            continue
        if key == "ACTION":
            ok = _test(op, value, action)
        elif key in ("SUBSYSTEM", "KERNEL", "DRIVER"):
            ok = _test(op, value, device.get(key.lower()))
        elif key == "ATTR":
            ok = _test(op, value, device.get("attrs", {}).get(attr))
        elif key == "ENV":
            ok = _test(op, value, device.get("env", {}).get(attr))
        elif key in ("SUBSYSTEMS", "KERNELS", "DRIVERS", "ATTRS"):
            parent_keys.append((key, attr, op, value))
            continue
        else:
            raise RuleError("matching %s is not modelled here" % key)
        if not ok:
            return None
    if parent_keys:
        # udev: every parent key must hold on one and the same device, the
        # device itself or one of its parents.
        def holds(d):
            for key, attr, op, value in parent_keys:
                got = d.get("attrs", {}).get(attr) if key == "ATTRS" else d.get(key[:-1].lower())
                if not _test(op, value, got):
                    return False
            return True
        if not any(holds(d) for d in chain):
            return None
    result = {"TAG": set(), "ENV": {}}
    for key, attr, op, value in rule:
        if op not in ASSIGN:
            continue
        if key == "TAG":
            if op == "-=":
                result["TAG"].discard(value)
            else:
                result["TAG"].add(value)
        elif key == "ENV":
            result["ENV"][attr] = value
        else:
            result[key] = value
    return result
