#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy (member naming, bug and
# performance checks) over every source of tools/, platform/, transfer/ and
# launcher/ and the headers beside them; any finding fails.
#
#   bash scripts/check-tidy.sh [BUILD_DIR] [JOBS]   (default: build/ci, nproc)
#
# Needs a configured tree (`cmake --preset ci` writes compile_commands.json)
# and clang-tidy (scripts/deps.sh installs it). Its commands are GCC's: the
# precompiled test header (a .gch file clang cannot read) is left out, and
# GCC-only warning flags are ignored.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/ci}" && pwd)"
jobs="${2:-$(nproc)}"
dirs='(tools|platform|transfer|launcher)'
[ -f "$build/compile_commands.json" ] ||
  { echo "no $build/compile_commands.json: run cmake --preset ci first" >&2; exit 1; }
command -v run-clang-tidy >/dev/null ||
  { echo "clang-tidy is missing (Debian package clang-tidy, installed by scripts/deps.sh)" >&2; exit 1; }

work="$(mktemp -d /tmp/varno-tidy-XXXXXX)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$build/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    e["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx", "", e["command"])
json.dump(entries, open(sys.argv[2], "w"))
PY

start=$(date +%s)
status=0
run-clang-tidy -p "$work" -quiet -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
  -header-filter="^$root/$dirs/" "^$root/$dirs/" >"$work/out.txt" 2>&1 || status=$?
grep -E ': (warning|error): ' "$work/out.txt" | sort -u >"$work/findings.txt" || true
if [ -s "$work/findings.txt" ] || [ "$status" != 0 ]; then
  cat "$work/findings.txt"
  [ -s "$work/findings.txt" ] || tail -n 40 "$work/out.txt"
  echo "clang-tidy: $(wc -l <"$work/findings.txt") findings" >&2
  exit 1
fi
echo "clang-tidy: no findings in $dirs ($(($(date +%s) - start)) s)"
