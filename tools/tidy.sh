#!/usr/bin/env bash
# clang-tidy with .clang-tidy over every C++ unit of a build's
# compile_commands.json that lies in the source tree (generated units in the
# build folder left out), and over the tree's own headers they include.
# Fails on any finding.
#   tools/tidy.sh [BUILD_DIR] [JOBS]   default: build, the number of cores
#   tools/tidy.sh build 4 library/     only units whose path matches a regex
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
only=${3:-}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "tidy: no $db (configure the build first: CMAKE_EXPORT_COMPILE_COMMANDS is on)" >&2
  exit 2
fi
folders='(bench|cli|common|demo|fuzz|gateway|include|library|sim|tests|userdir)'
# The compile commands are GCC's: flags clang does not know are no finding.
args=(-p "$build" -quiet -j "$jobs" -extra-arg=-Wno-unknown-warning-option
      -header-filter="^$src/$folders/")
# The units to check: those of the database in the tree's folders whose path
# matches the filter. A filter that matches none is a mistake, not a pass.
mapfile -t units < <(
  python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' "$db" |
    grep -E "^$src/$folders/" | grep -E -e "${only:-.}" | sort -u)
if [ ${#units[@]} -eq 0 ]; then
  echo "tidy: no unit of $db matches '${only}'" >&2
  exit 2
fi
if command -v run-clang-tidy >/dev/null; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  # run-clang-tidy prints each command it runs and every finding; keep the
  # findings, and its exit status (non-zero when a unit had one).
  status=0
  run-clang-tidy "${args[@]}" "${units[@]}" >"$log" 2>&1 || status=$?
  grep -v -E '^(clang-tidy-[0-9]+|clang-tidy) .* -p=' "$log" | grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' || true
  if [ "$status" -ne 0 ]; then
    echo "tidy: findings above (fix them, or NOLINT(check) with the reason on the same line)" >&2
    exit 1
  fi
else
  printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option \
      --header-filter="^$src/$folders/"
fi
echo "tidy: ${#units[@]} units, no finding"
