#!/usr/bin/env bash
# Runs the cross-built Windows programs under Wine:
#   unit_tests.exe          the unit tests (fakes and the in-process emulator)
#   win_platform_tests.exe  the Win32 serial and HID layers
#   win_e2e_tests.exe       QM900.dll through a Wine COM port to a Linux qm900-sim
#   qm900.exe               the CLI's info command over the same port
# and win_e2e_tests.exe again on the emulator's TCP and RFC 2217 listeners
# (Winsock on loopback).
# The emulator runs natively with a private HOME; its pseudo-terminal becomes
# COM3 and COM12 of a private Wine prefix (Wine maps COMn to dosdevices/comN).
#
#   tests/windows/run-wine-tests.sh [WIN_BUILD_DIR [LINUX_BUILD_DIR]]
#   defaults: build-win64 and build-winlinux (which must hold bin/qm900-sim)
set -euo pipefail
cd "$(dirname "$0")/../.."

WIN=${1:-build-win64}
LINUX=${2:-build-winlinux}
COM=3
COM_HIGH=12     # from 10 on the library opens \\.\COMn
COM_MISSING=33  # no device behind it
SIM=$LINUX/bin/qm900-sim

for f in "$SIM" "$WIN/bin/unit_tests.exe" "$WIN/bin/win_platform_tests.exe" \
         "$WIN/bin/win_e2e_tests.exe" "$WIN/bin/qm900.exe" "$WIN/bin/QM900.dll"; do
  [ -e "$f" ] || { echo "run-wine-tests: $f is not built" >&2; exit 1; }
done

# A 64-bit program needs only wine64; call it directly so that Debian's
# wrapper does not complain about a missing 32-bit half.
WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
[ -n "$WINE" ] || WINE=$(command -v wine || true)
[ -n "$WINE" ] || { echo "run-wine-tests: Wine is not installed" >&2; exit 1; }
WINESERVER=$(command -v wineserver || true)
[ -n "$WINESERVER" ] || [ ! -x /usr/lib/wine/wineserver ] || WINESERVER=/usr/lib/wine/wineserver

export WINEPREFIX=$PWD/$WIN/wineprefix
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko download prompts
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "==> creating the Wine prefix $WINEPREFIX (once)"
  "$WINE" wineboot -i >/dev/null 2>&1 || true
  # The registry files appear only when the server writes them out: wait
  # for it to finish before looking for them.
  [ -z "$WINESERVER" ] || "$WINESERVER" -w >/dev/null 2>&1 || true
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "run-wine-tests: wineboot failed" >&2; exit 1; }

SIM_HOME=$(mktemp -d)
SIM_PID=
NET_PID=
cleanup() {
  [ -z "$SIM_PID" ] || { kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null || true; }
  [ -z "$NET_PID" ] || { kill "$NET_PID" 2>/dev/null; wait "$NET_PID" 2>/dev/null || true; }
  rm -f "$WINEPREFIX/dosdevices/com$COM" "$WINEPREFIX/dosdevices/com$COM_HIGH"
  [ -z "$WINESERVER" ] || "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$SIM_HOME"
}
trap cleanup EXIT
# One wineserver for the whole run: each program then starts in well under a
# second instead of several.
[ -z "$WINESERVER" ] || "$WINESERVER" -p >/dev/null 2>&1

echo "==> Wine: unit tests"
status=0
timeout 300 "$WINE" "$WIN/bin/unit_tests.exe" --gtest_brief=1 || status=1

# Answers come late and at the wire's pace, as from a real reader at 19200
# baud: every receive then waits for its first byte and for the rest.
HOME=$SIM_HOME "$SIM" --com "$COM" --address 5 --version 2.10 --power 17 \
  --tags-file tests/windows/gen2_tags.txt --tags-6b 3 --seed 9 \
  --delay-ms 20 --pace >"$SIM_HOME/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
  grep -q ready "$SIM_HOME/sim.log" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.05
done
grep -q ready "$SIM_HOME/sim.log" || { cat "$SIM_HOME/sim.log" >&2; exit 1; }
PTY=$(readlink "$SIM_HOME/.qm900/com$COM")
ln -sfn "$PTY" "$WINEPREFIX/dosdevices/com$COM"
ln -sfn "$PTY" "$WINEPREFIX/dosdevices/com$COM_HIGH"
rm -f "$WINEPREFIX/dosdevices/com$COM_MISSING"
echo "==> Wine: COM$COM and COM$COM_HIGH -> $PTY (qm900-sim)"
export QM900_WIN_COM=$COM QM900_WIN_COM_HIGH=$COM_HIGH QM900_WIN_COM_MISSING=$COM_MISSING

# The same emulator's reader on loopback TCP, raw and RFC 2217, for Winsock.
HOME=$SIM_HOME "$SIM" --tcp 0 --rfc2217 0 --version 2.10 --tags 2 >"$SIM_HOME/net.log" 2>&1 &
NET_PID=$!
for _ in $(seq 100); do
  grep -q ready "$SIM_HOME/net.log" 2>/dev/null && break
  sleep 0.05
done
QM900_WIN_TCP=$(grep -o 'tcp://127\.0\.0\.1:[0-9]*' "$SIM_HOME/net.log" | head -1)
QM900_WIN_RFC2217=$(grep -o 'rfc2217://127\.0\.0\.1:[0-9]*' "$SIM_HOME/net.log" | head -1)
# A port that was free a moment ago: nothing listens there.
QM900_WIN_NOBODY=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export QM900_WIN_TCP QM900_WIN_RFC2217 QM900_WIN_NOBODY

echo "==> Wine: platform layer"
timeout 300 "$WINE" "$WIN/bin/win_platform_tests.exe" --gtest_brief=1 || status=1
echo "==> Wine: QM900.dll end to end"
timeout 300 "$WINE" "$WIN/bin/win_e2e_tests.exe" --gtest_brief=1 || status=1
echo "==> Wine: qm900.exe --com $COM info"
if out=$(timeout 60 "$WINE" "$WIN/bin/qm900.exe" --com "$COM" info 2>&1) &&
   grep -q 'version: *2\.10' <<<"$out"; then
  echo "$out"
else
  echo "$out" >&2
  echo "run-wine-tests: qm900.exe info failed" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then echo "==> Wine: all passed"; else echo "==> Wine: FAILED" >&2; fi
exit $status
