#!/bin/sh
# A spool and its watch state written on one architecture read the same on
# another, both ways: each probe writes a spool, the directory is copied as
# a site moves it to a new box, and the other probe reads the copy.
#   test_spool_move.sh PROBE_A PROBE_B   (spool_probe of each build)
set -eu
a=$1 b=$2
tmp=$(mktemp -d /tmp/qm900-spool-move-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 700 "$tmp"

run() {  # probe command dir output: what it prints of the spool; its log ("[time] [level] ...") apart
  "$1" "$2" "$3" >"$tmp/out" 2>>"$tmp/log" || { echo "$1 $2 failed:"; cat "$tmp/out" "$tmp/log"; exit 1; }
  grep -v '^\[' "$tmp/out" >"$4" || true
  grep '^\[' "$tmp/out" >>"$tmp/log" || true
}

move() {  # writer reader name
  run "$1" write "$tmp/$3" "$tmp/$3.written"
  cp -a "$tmp/$3" "$tmp/$3.moved"
  run "$2" read "$tmp/$3.moved" "$tmp/$3.read"
  grep -q '^record ' "$tmp/$3.written" && grep -q '^tag ' "$tmp/$3.written" || {
    echo "$3: the writer left no records or no state:"; cat "$tmp/$3.written" "$tmp/log"; exit 1; }
  if ! diff -u "$tmp/$3.written" "$tmp/$3.read"; then
    echo "$3: the spool read back differs from what was written (above)"; cat "$tmp/log"; exit 1
  fi
  echo "$3: $(grep -c '^record ' "$tmp/$3.read") records and $(grep -c '^tag ' "$tmp/$3.read") tags read the same"
}

move "$a" "$b" a-to-b
move "$b" "$a" b-to-a
