#!/usr/bin/env bash
# Fails when an include inside library/ runs against the layers: each file
# may include its own layer, the layers below it (the table below), the
# headers at library/'s root (Limits.h, which includes only public headers)
# and the public headers of include/. A folder the table does not know fails
# too, so a new layer is placed in the table before it is used. userdir/,
# beside library/, is below every layer and may include nothing of library/.
#   tools/check-layers.sh [LIBRARY_DIR]   default: the library/ beside tools/
#   tools/check-layers.sh --self-test     plants upward includes in a copy and
#                                          checks that each one is reported
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# What each layer may include besides itself. protocol/ holds two: the
# exchange (framing, the record, the trace) and, over it, the command
# families, which reach a reader only through the exchange. tagdata/ (the
# GS1 codec) needs no reader and includes no other layer.
declare -A may=(
  [exports]="handles cipher"
  [handles]="families exchange transport platform"
  [watch]="handles platform"
  [families]="exchange"
  [exchange]="transport platform"
  [transport]="platform"
  [cipher]=""
  [tagdata]=""
  [platform]=""
  [root]=""
)

layer_of() {  # a path relative to the library folder
  case "$1" in
    protocol/Untreader.* | protocol/Untgen2.* | protocol/Unt6b.* | protocol/Unt6chid.*) echo families ;;
    protocol/*) echo exchange ;;
    */*) echo "${1%%/*}" ;;
    *) echo root ;;
  esac
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'

check() {  # library folder; prints one line per fault, fails when there is any
  local lib=$1 faults=0 file rel from dir line number name target to
  while IFS= read -r file; do
    rel=${file#"$lib"/}
    from=$(layer_of "$rel")
    if [ -z "${may[$from]+known}" ]; then
      echo "library/$rel: folder ${rel%%/*}/ is no layer tools/check-layers.sh knows"
      faults=$((faults + 1))
      continue
    fi
    dir=$(dirname "$file")
    while IFS= read -r line; do
      number=${line%%:*}
      [[ ${line#*:} =~ $include_re ]] || continue
      name=${BASH_REMATCH[1]}
      # Resolved as the compiler does: beside the file first (quoted
      # includes), then from the library's root; anything else is a public
      # or a system header.
      if [[ ${line#*:} == *'"'* ]] && [ -f "$dir/$name" ]; then
        target=$(realpath --relative-to="$lib" "$dir/$name")
      elif [ -f "$lib/$name" ]; then
        target=$name
      else
        continue
      fi
      to=$(layer_of "$target")
      if [ "$to" = "$from" ] || [ "$to" = root ] || [[ " ${may[$from]} " == *" $to "* ]]; then
        continue
      fi
      echo "library/$rel:$number: $from may not include $target ($to); $from may include: ${may[$from]:-only itself}"
      faults=$((faults + 1))
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" || true)
  done < <(find "$lib" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) | sort)
  local userdir
  userdir=$(dirname "$lib")/userdir
  if [ -d "$userdir" ]; then
    while IFS= read -r file; do
      while IFS= read -r line; do
        [[ ${line#*:} =~ $include_re ]] || continue
        name=${BASH_REMATCH[1]}
        [ -f "$lib/$name" ] || continue
        echo "userdir/${file#"$userdir"/}:${line%%:*}: userdir is below the library and may not include $name"
        faults=$((faults + 1))
      done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" || true)
    done < <(find "$userdir" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
  fi
  [ "$faults" -eq 0 ]
}

self_test() {
  local tmp out status=0
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  cp -r "$here/../library" "$tmp/library"
  [ ! -d "$here/../userdir" ] || cp -r "$here/../userdir" "$tmp/userdir"
  if ! out=$(check "$tmp/library"); then
    echo "check-layers self-test: the unchanged tree already fails:"
    printf '%s\n' "$out"
    return 1
  fi
  # Five plants, each against a different rule.
  printf '#include "protocol/Untfunction.h"\n' >>"$tmp/library/transport/Pccomm.cpp"
  printf '#include "Untreader.h"\n' >>"$tmp/library/protocol/Untfunction.cpp"
  printf '#include "handles/Handle.h"\n' >>"$tmp/library/tagdata/Epc.cpp"
  mkdir "$tmp/library/extra" && printf '// new\n' >"$tmp/library/extra/x.cpp"
  mkdir -p "$tmp/userdir" && printf '#include "platform/serial.h"\n' >>"$tmp/userdir/planted.cpp"
  if out=$(check "$tmp/library"); then
    echo "check-layers self-test: planted upward includes were not reported"
    return 1
  fi
  for want in 'library/transport/Pccomm.cpp:[0-9]+: transport may not include protocol/Untfunction.h' \
              'library/protocol/Untfunction.cpp:[0-9]+: exchange may not include protocol/Untreader.h' \
              'library/tagdata/Epc.cpp:[0-9]+: tagdata may not include handles/Handle.h' \
              'library/extra/x.cpp: folder extra/ is no layer' \
              'userdir/planted.cpp:1: userdir is below the library and may not include platform/serial.h'; do
    if ! printf '%s\n' "$out" | grep -qE "$want"; then
      echo "check-layers self-test: no line matching: $want"
      status=1
    fi
  done
  [ "$status" -eq 0 ] || printf '%s\n' "$out"
  [ "$status" -eq 0 ] && echo "check-layers self-test: every planted include was reported"
  return "$status"
}

if [ "${1:-}" = --self-test ]; then
  self_test
  exit
fi
lib=$(cd "${1:-$here/../library}" && pwd)
if ! check "$lib"; then
  echo "check-layers: includes above run against the layers (see the table in tools/check-layers.sh)" >&2
  exit 1
fi
echo "check-layers: every include in library/ goes down"
