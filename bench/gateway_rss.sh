#!/usr/bin/env bash
# The gateway's resident memory with N readers (default 16): N HID readers
# of qm900-sim with a few tags each, a private mosquitto, the gateway run
# for a while; prints its VmRSS and VmHWM. (The binaries' stripped sizes:
# packaging/test-arm-packages.sh prints them for the packages.)
#   bench/gateway_rss.sh GATEWAY SIM [N] [SECONDS] [EMULATOR]
# With EMULATOR (qemu-aarch64-static, qemu-arm-static) the gateway runs
# under it: the figure then includes the emulator's own memory and its
# translated code, an upper bound of what the board uses.
set -euo pipefail
gateway=$1 sim=$2 n=${3:-16} seconds=${4:-15} emulator=${5:-}
work=$(mktemp -d /tmp/qm900-rss-XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
mkdir -m 700 "$HOME"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

{
  printf 'site = "rss"\n[mqtt]\nurl = "tcp://127.0.0.1:%s"\nspool = "%s/spool"\n' "$port" "$work"
  for i in $(seq 1 "$n"); do
    printf '[[reader]]\nname = "r%s"\ndevice = "hid:%s/.qm900/hid/0471_124a_r%s.sock"\n' "$i" "$HOME" "$i"
  done
} >"$work/gateway.toml"

for i in $(seq 1 "$n"); do
  "$sim" --hid "r$i" --tags 8 --seed "$i" >"$work/sim$i.log" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 "$n"); do
  for _ in $(seq 1 100); do
    grep -q ready "$work/sim$i.log" && break
    sleep 0.1
  done
done

# shellcheck disable=SC2086
$emulator "$gateway" -c "$work/gateway.toml" >"$work/gateway.log" 2>&1 &
gw=$!
pids+=($gw)
sleep "$seconds"
kill -0 "$gw" || { cat "$work/gateway.log"; echo "the gateway stopped" >&2; exit 1; }
online=$(grep -c 'reader r[0-9]*: online' "$work/gateway.log" || true)
[ "$online" -eq "$n" ] || { cat "$work/gateway.log"; echo "$online of $n readers online" >&2; exit 1; }
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$gw/status")
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$gw/status")
echo "gateway with $n readers online${emulator:+ under $(basename "$emulator")}: VmRSS $rss kB, peak $hwm kB"
