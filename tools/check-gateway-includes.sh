#!/usr/bin/env bash
# Checks that the gateway's includes go one way: the wiring at the top of
# gateway/ (gateway.cpp, config, logging, app, main) may include every part;
# source/, store/, sink/ and web/ include their own folder and model/ only;
# model/ includes nothing else of the gateway.
#   tools/check-gateway-includes.sh [GATEWAY_DIR]   (default: gateway/ beside tools/)
# Headers from outside the gateway: the library's public headers (top and
# source/), common/epc_filter.h (top), common/baud.h (source/) and
# common/backoff.h (source/, sink/). Exits 0 when every include keeps the
# rule, 1 with FILE:LINE: what is wrong for each one that does not.
set -euo pipefail

root=${1:-$(dirname "$0")/../gateway}
root=${root%/}
[ -d "$root" ] || { echo "check-gateway-includes: no directory $root" >&2; exit 2; }

parts="model source store sink web"

# The folder a path below the root belongs to: a part, or "top".
part_of() {
  local first=${1%%/*}
  if [ "$first" != "$1" ] && [[ " $parts " == *" $first "* ]]; then
    echo "$first"
  else
    echo top
  fi
}

# What `from` may include of the gateway.
allowed() {  # from to
  case $1 in
    top) return 0 ;;
    model) [ "$2" = model ] ;;
    *) [ "$2" = "$1" ] || [ "$2" = model ] ;;
  esac
}

# Headers from outside the gateway that `from` may include.
outside_ok() {  # from header
  case $1:$2 in
    top:qm900_reader.h | top:qm900.h | top:qm900.hpp | top:epc_filter.h) return 0 ;;
    source:qm900_reader.h | source:qm900.h | source:qm900.hpp | source:baud.h | source:backoff.h) return 0 ;;
    sink:backoff.h) return 0 ;;
  esac
  return 1
}

where() {
  if [ "$1" = top ]; then echo "the wiring"; else echo "$1/"; fi
}

rule() {
  case $1 in
    top) echo "the wiring may include every part" ;;
    model) echo "model/ includes nothing else of the gateway" ;;
    *) echo "$1/ may include only $1/ and model/" ;;
  esac
}

bad=0
files=0
includes=0
while IFS= read -r file; do
  rel=${file#"$root"/}
  from=$(part_of "$rel")
  dir=$(dirname "$rel")
  files=$((files + 1))
  # "NAME" and <NAME> alike: a gateway header named with <> is still one.
  while IFS= read -r hit; do
    line=${hit%%:*}
    text=${hit#*:}
    if [[ $text =~ include[[:space:]]*\"([^\"]+)\" ]]; then
      name=${BASH_REMATCH[1]}
      quoted=1
    elif [[ $text =~ include[[:space:]]*\<([^\>]+)\> ]]; then
      name=${BASH_REMATCH[1]}
      quoted=0
    else
      continue
    fi
    includes=$((includes + 1))
    # Where the compiler finds it: "NAME" beside the file first, then (as
    # <NAME> too) from the gateway's root, its one include path.
    to=""
    if [ "$quoted" = 1 ] && [ -f "$root/$dir/$name" ]; then
      if [ "$dir" = . ]; then to=top; else to=$(part_of "$dir/$name"); fi
    elif [ -f "$root/$name" ]; then
      to=$(part_of "$name")
    fi
    if [ -z "$to" ]; then
      # A system or library header, unless it names a part's folder.
      if [ "$quoted" = 0 ] && [[ " $parts " != *" ${name%%/*} "* ]]; then
        continue
      fi
      if ! outside_ok "$from" "$name"; then
        echo "$root/$rel:$line: includes \"$name\", which is neither a header of the gateway nor one" \
             "that $(where "$from") may use"
        bad=$((bad + 1))
      fi
      continue
    fi
    if ! allowed "$from" "$to"; then
      echo "$root/$rel:$line: includes \"$name\" of $(where "$to"): $(rule "$from")"
      bad=$((bad + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
done < <(find "$root" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cpp.in' \) | LC_ALL=C sort)

if [ "$bad" -gt 0 ]; then
  echo "check-gateway-includes: $bad of $includes includes in $files files run against the gateway's layers" >&2
  exit 1
fi
echo "check-gateway-includes: $includes includes in $files files, all one way"
