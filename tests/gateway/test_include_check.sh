#!/usr/bin/env bash
# tools/check-gateway-includes.sh on small trees of its own: each case a
# file that includes one header, and whether the check must let it pass.
set -euo pipefail

check=${1:-$(dirname "$0")/../../tools/check-gateway-includes.sh}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failed=0
# from-file | include line | pass or refuse
while IFS='|' read -r from include verdict; do
  [ -n "$from" ] || continue
  tree="$tmp/case"
  rm -rf "$tree"
  mkdir -p "$tree"/{model,source,store,sink,web}
  for h in config.h gateway.h model/event.h source/device_uri.h store/spool.h sink/mqtt.h web/feed.h; do
    : >"$tree/$h"
  done
  printf '%s\n' "$include" >>"$tree/$from"
  if out=$("$check" "$tree" 2>&1); then got=pass; else got=refuse; fi
  if [ "$got" != "$verdict" ]; then
    echo "FAIL: $from with '$include': the check said $got, not $verdict"
    echo "$out"
    failed=1
  elif [ "$got" = refuse ] && ! grep -q "/$from:1: " <<<"$out"; then
    echo "FAIL: $from with '$include': refused without naming $from:1"
    echo "$out"
    failed=1
  fi
done <<'EOF'
gateway.cpp|#include "sink/mqtt.h"|pass
gateway.cpp|#include "store/spool.h"|pass
config.h|#include "web/feed.h"|pass
gateway.cpp|#include "qm900_reader.h"|pass
sink/publisher.cpp|#include "mqtt.h"|pass
sink/publisher.cpp|#include "model/event.h"|pass
sink/publisher.cpp|#include <mosquitto.h>|pass
source/x.cpp|#include "qm900_reader.h"|pass
web/x.cpp|// #include "store/spool.h"|pass
sink/publisher.cpp|#include "store/spool.h"|refuse
sink/publisher.cpp|#include <store/spool.h>|refuse
web/x.cpp|  #  include "source/device_uri.h"|refuse
store/x.cpp|#include "config.h"|refuse
source/x.cpp|#include "gateway.h"|refuse
model/x.h|#include "sink/mqtt.h"|refuse
store/x.cpp|#include "qm900_reader.h"|refuse
sink/x.cpp|#include "spool.h"|refuse
gateway.cpp|#include "nowhere.h"|refuse
EOF
[ "$failed" = 0 ] && echo "include check: every case as expected"
exit "$failed"
