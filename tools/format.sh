#!/usr/bin/env bash
# clang-format (.clang-format) over the tracked C and C++ sources: the .ui
# files (Qt Designer's) and templates of generated code (*.in) are not C++.
#   tools/format.sh           fails, naming each file, when one is not formatted
#   tools/format.sh --fix     formats them in place
# The layout is clang-format 14's (Debian 12); another version may break
# lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "format: clang-format not found (Debian: apt-get install clang-format)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
case "${1:-}" in
  --fix) "$fmt" -i -- "${files[@]}" ;;
  "")
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    if ! "$fmt" --dry-run -Werror -- "${files[@]}" 2>"$log"; then
      grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$log" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
      echo "format: run tools/format.sh --fix ($("$fmt" --version | head -1))" >&2
      exit 1
    fi
    echo "format: ${#files[@]} files formatted" ;;
  *) sed -n '2,7p' "$0"; exit 2 ;;
esac
