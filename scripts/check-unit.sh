#!/usr/bin/env bash
# systemd-analyze verify of UNIT, with its ExecStart program pointed at the
# built PROGRAM (the unit names the installed path).
#   bash scripts/check-unit.sh UNIT PROGRAM
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/varno-server|ExecStart=$2|" "$1" >"$work/$(basename "$1")"
systemd-analyze verify "$work/$(basename "$1")"
