#!/usr/bin/env bash
# The layering check passes a tree whose includes point down, and names the
# file and the include when a lower target includes a higher one's header.
set -uo pipefail
check=$1
fixture=$(cd "$(dirname "$0")/fixture" && pwd)

if ! out=$("$check" "$fixture/layered.txt"); then
  echo "FAIL: a correctly layered tree was refused:"; echo "$out"; exit 1
fi

out=$("$check" "$fixture/reaches-up.txt")
status=$?
expected='layering: shared/uses_high.cpp (low) includes "high/high.h" of high; low may include only nothing else'
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "FAIL: expected status 1 and"; echo "  $expected"; echo "got status $status and"; echo "  $out"; exit 1
fi
echo "layering check: both fixtures judged as expected"
