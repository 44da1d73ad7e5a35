#!/usr/bin/env bash
# Uses the installed Debian packages the way a user would; test-packages.sh
# runs it as nobody after apt-get install. Against two emulators (a serial
# reader on COM9 at 57600 baud, address 5, firmware 4.2; the HID reader):
# a C program built from pkg-config's flags, a CMake project that finds
# QM900 and uses the C++ wrapper, the system Python's qm900 package, and
# qm900 doctor --probe. Each must use the installed files, not others.
# Usage: use-installed.sh WORKDIR PC_DIR CMAKE_DIR
#   WORKDIR an empty directory this user may write; PC_DIR and CMAKE_DIR
#   where the packages put qm900.pc and QM900Config.cmake.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$1 PC_DIR=$2 CMAKE_DIR=$3
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=$WORK/home
mkdir -m 700 "$HOME"
. "$HERE/sim.sh"
trap stop_sims EXIT

fail() { echo "use-installed: $*" >&2; exit 1; }
saw() { echo "    $*"; }

start_sim /usr/bin/qm900-sim --com 9 --baud 57600 --address 5 --version 4.2
start_sim /usr/bin/qm900-sim --hid

# The C interface through pkg-config.
[ "$(pkg-config --variable=pcfiledir qm900)" = "$PC_DIR" ] ||
  fail "pkg-config finds $(pkg-config --path qm900), not the package's $PC_DIR/qm900.pc"
flags=$(pkg-config --cflags --libs qm900)
# shellcheck disable=SC2086  # the flags are words
cc -Wall -Wextra -Werror -o "$WORK/version" "$HERE/consumer/version.c" $flags
got=$("$WORK/version" 9 57600)
[ "$got" = "4.2 4.2" ] || fail "the C program read '$got', not '4.2 4.2'"
saw "pkg-config --cflags --libs qm900 = '$flags'; a C program built with it read 4.2 from COM9"

# find_package(QM900) and the C++ wrapper, against the HID reader.
cmake -S "$HERE/consumer" -B "$WORK/consumer" -G Ninja >"$WORK/consumer.log" 2>&1 &&
  cmake --build "$WORK/consumer" >>"$WORK/consumer.log" 2>&1 || { cat "$WORK/consumer.log"; fail "the CMake project did not build"; }
found=$(sed -n 's/^QM900_DIR:PATH=//p' "$WORK/consumer/CMakeCache.txt")
[ "$found" = "$CMAKE_DIR" ] || fail "find_package(QM900) found $found, not the package's $CMAKE_DIR"
cli=$(/usr/bin/qm900 --hid info | sed -n 's/^version: *//p')
got=$("$WORK/consumer/reader_version" hid:)
[ -n "$cli" ] && [ "$got" = "$cli" ] || fail "the C++ program read '$got', qm900 --hid info '$cli'"
saw "find_package(QM900) in $found; a C++ program on qm900.hpp read $got from the HID reader, as qm900 --hid info"

# The system Python (not one on a user's PATH).
got=$(/usr/bin/python3 - <<'PY'
import qm900
with qm900.Reader.serial(9, 57600) as reader:
    print(qm900.__file__, "%d.%d" % reader.version)
PY
)
case "$got" in
  /usr/lib/python3/dist-packages/qm900/__init__.py\ 4.2) ;;
  *) fail "the system Python said '$got'" ;;
esac
saw "/usr/bin/python3: import qm900 from /usr/lib/python3/dist-packages read 4.2 from COM9"

# qm900 doctor finds both readers.
status=0
/usr/bin/qm900 doctor --probe --json >"$WORK/doctor.json" || status=$?
/usr/bin/python3 - "$WORK/doctor.json" "$status" <<'PY' || fail "qm900 doctor --probe: $(cat "$WORK/doctor.json")"
import json, sys
report = json.load(open(sys.argv[1]))
com9 = [p for p in report["probe"] if p["description"] == "COM9"]
hid = [p for p in report["probe"] if p["model"] == "hid" and p["answered"]]
assert sys.argv[2] == "0" and report["exit"] == 0
assert len(com9) == 1 and (com9[0]["baud"], com9[0]["address"]) == (57600, 5), com9
assert len(hid) == 1, report["probe"]
PY
saw "qm900 doctor --probe: exit 0, COM9 answered at 57600 baud as address 5, the HID reader answered"

if [ -x /usr/bin/QMDemo ]; then
  got=$(QT_QPA_PLATFORM=offscreen /usr/bin/QMDemo --version)
  saw "QMDemo --version: $got"
fi
