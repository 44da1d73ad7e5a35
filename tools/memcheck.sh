#!/usr/bin/env bash
# Runs the e2e suite (the built libQM900.so against qm900-sim in another
# process, over a pty and a virtual HID socket) under valgrind memcheck. Any
# invalid read or write, jump on uninitialised memory, bad free, or block
# definitely or indirectly lost fails the run. The sim and the CLI that the
# tests start run natively (children are not traced).
#   tools/memcheck.sh [--build-dir DIR] [--filter GTEST_FILTER] [--jobs N]
# Defaults: build-memcheck, every e2e test, 2 valgrind processes (the suite
# is sharded between them). Logs stay in DIR/memcheck/.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh

BUILD=build-memcheck
FILTER='*'
JOBS=2
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD=$2; shift 2 ;;
    --filter) FILTER=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

qm900_install_packages valgrind

# No sanitizers here: valgrind and ASan do not mix.
# An existing tree (./test passes the main build) is used as it is configured.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DQM900_WERROR=ON -DQM900_DEMO=OFF -DQM900_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target e2e_tests

LOGS=$BUILD/memcheck
mkdir -p "$LOGS"
rm -f "$LOGS"/shard*.log

echo "==> memcheck: e2e_tests ($FILTER) in $JOBS shards"
pids=()
for ((i = 0; i < JOBS; i++)); do
  GTEST_TOTAL_SHARDS=$JOBS GTEST_SHARD_INDEX=$i \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --log-file="$LOGS/shard$i.valgrind.log" \
      "$BUILD/bin/e2e_tests" --gtest_filter="$FILTER" >"$LOGS/shard$i.tests.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  tests=$(grep -o '\[==========\] [0-9]* tests\? from .* ran' "$LOGS/shard$i.tests.log" | grep -o '^[^0-9]*[0-9]*' | grep -o '[0-9]*$' || echo 0)
  errors=$(grep -o 'ERROR SUMMARY: [0-9]*' "$LOGS/shard$i.valgrind.log" | grep -o '[0-9]*$' || echo '?')
  lost=$(grep -E 'definitely lost:|indirectly lost:' "$LOGS/shard$i.valgrind.log" |
    sed 's/^==[0-9]*== *//; s/ in [0-9]* blocks//' | paste -sd, - || true)
  echo "shard $i: $tests tests, exit $rc, memcheck errors: $errors, ${lost:-no block lost}"
  if [ "$rc" -ne 0 ]; then
    failed=1
    grep -E '^\[  FAILED  \]' "$LOGS/shard$i.tests.log" | sort -u || true
    [ "$rc" -eq 99 ] && sed -n '/ERROR SUMMARY/q;p' "$LOGS/shard$i.valgrind.log" | tail -60
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "memcheck: FAILED (logs in $LOGS)" >&2
  exit 1
fi
echo "memcheck: no errors, no leaks"
