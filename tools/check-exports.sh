#!/usr/bin/env bash
# Checks export tables against library/QM900.def, nothing else: the QM_ and
# DES names must be exactly the 42 of include/qm900.h, and the qm_ names
# exactly the functions include/qm900_reader.h declares. Of the cross-built
# QM900.dll files (undecorated, no stdcall @n, and no mingw runtime DLL
# imported), and of a libQM900.so given by path (no symbol versions, no
# version node, no C++ runtime pieces).
#   tools/check-exports.sh [BUILD_DIR... | path/to/libQM900.so...]
#   default: build-win32 build-win64
set -euo pipefail
cd "$(dirname "$0")/.."

expected=$(sed -n '/^EXPORTS/,$p' library/QM900.def | tail -n +2 | awk 'NF {print $1}' | sort)
classic=$(printf '%s\n' "$expected" | grep -v '^qm_' || true)
handles=$(printf '%s\n' "$expected" | grep '^qm_' || true)
# The two headers are the authority: the 42 prototypes, and the qm_ ones.
header42=$(grep -oE 'QM_CALL (QM_[A-Za-z0-9_]+|DES3_CBC|DES3|DES)\(' include/qm900.h |
  sed 's/QM_CALL //; s/($//' | sort)
header_qm=$(grep -oE 'QM_CALL qm_[a-z0-9_]+\(' include/qm900_reader.h | sed 's/QM_CALL //; s/($//' | sort)
if [ "$(printf '%s\n' "$header42" | grep -c .)" -ne 42 ] || [ "$classic" != "$header42" ]; then
  echo "check-exports: library/QM900.def's QM_/DES names are not the 42 of include/qm900.h" >&2
  diff <(printf '%s\n' "$header42") <(printf '%s\n' "$classic") >&2 || true
  exit 1
fi
if [ "$handles" != "$header_qm" ]; then
  echo "check-exports: library/QM900.def's qm_ names differ from include/qm900_reader.h" >&2
  diff <(printf '%s\n' "$header_qm") <(printf '%s\n' "$handles") >&2 || true
  exit 1
fi
count_qm=$(printf '%s\n' "$handles" | grep -c .)

[ $# -gt 0 ] || set -- build-win32 build-win64
status=0
for dir in "$@"; do
  case "$dir" in
    *.so|*.so.*)
      # Every defined dynamic symbol, versioned names kept as they are.
      actual=$(nm -D --defined-only "$dir" | awk '{print $3}' | sort)
      if [ "$actual" = "$expected" ]; then
        echo "check-exports: $dir: the 42 names and the $count_qm qm_ names, nothing else"
      else
        echo "check-exports: $dir: dynamic symbols differ from library/QM900.def" >&2
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^</  missing:/; s/^>/  extra:  /' | grep -v '^[0-9-]' >&2 || true
        status=1
      fi
      continue ;;
  esac
  dll=$dir/bin/QM900.dll
  if [ ! -f "$dll" ]; then
    echo "check-exports: $dll: not built" >&2
    status=1
    continue
  fi
  format=$(x86_64-w64-mingw32-objdump -f "$dll" | sed -n 's/.*file format //p')
  case "$format" in
    pei-x86-64) objdump=x86_64-w64-mingw32-objdump ;;
    pei-i386) objdump=i686-w64-mingw32-objdump ;;
    *) echo "check-exports: $dll: not a Windows DLL (${format:-unknown format})" >&2; status=1; continue ;;
  esac
  # The name table lists one "[ i] name" line per exported name.
  actual=$("$objdump" -p "$dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
  # The DLL ships alone: it may import system DLLs only, not the mingw runtime.
  runtime=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -iE '^lib(stdc\+\+|gcc|winpthread)' || true)
  if [ -n "$runtime" ]; then
    echo "check-exports: $dll imports the mingw runtime: $(echo $runtime)" >&2
    status=1
  fi
  if [ "$actual" = "$expected" ]; then
    echo "check-exports: $dll ($objdump): the 42 names and the $count_qm qm_ names, undecorated"
  else
    echo "check-exports: $dll: export table differs from library/QM900.def" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^</  missing:/; s/^>/  extra:  /' | grep -v '^[0-9-]' >&2 || true
    status=1
  fi
done
exit $status
