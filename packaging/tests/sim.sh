# shellcheck shell=bash
# Sourced by the package tests. start_sim PROGRAM [ARGS...] starts a
# qm900-sim (with the HOME exported now) and returns once it says it is
# ready; stop_sims ends every one started.
QM900_SIMS=()

start_sim() {
  local fifo fd line
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/qm900-sim-XXXXXX")
  mkfifo -m 600 "$fifo"
  "$@" >"$fifo" 2>&1 &
  QM900_SIMS+=($!)
  exec {fd}<"$fifo"  # kept open: the emulator may print more
  rm -f "$fifo"
  while IFS= read -r -t 10 -u "$fd" line; do
    [[ $line == *ready* ]] && return 0
  done
  echo "$* did not get ready" >&2
  return 1
}

stop_sims() {
  local pid
  for pid in "${QM900_SIMS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  QM900_SIMS=()
}
