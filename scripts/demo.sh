#!/usr/bin/env bash
# The main job: builds everything and runs one measurement on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps
cmake --preset default >/dev/null
cmake --build --preset default
out=build/default/out
echo "== engine: one TCP upload against 127.0.0.1 (no server yet: the engine gives up and exits 0)"
"$out/libvarnokex.so" -s 127.0.0.1 -p 5001 -t 1 -n 1 -w 256 -P 1 -l 0 -m 0 -u 1 -d 1 -b 0
echo "== engine log (last lines of build/default/sdcard/tsxxx.txt)"
tail -n 20 build/default/sdcard/tsxxx.txt
