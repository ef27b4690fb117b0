#!/usr/bin/env bash
# Compares the dynamic symbols a deliverable defines with its expected list
# (one name per line, '#' comments allowed). Used by ctest.
set -euo pipefail
lib="$1"
expected="$2"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
want=$(grep -v -E '^\s*(#|$)' "$expected" | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols of $lib differ from $expected:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exports of $(basename "$lib") match ($(echo "$want" | wc -l) names)"
