#!/usr/bin/env bash
# Loopback TCP download: the engine against varno-server, side by side with
# iperf3 (reverse mode, server to client) with the same number of streams.
# The engine's receive path should be limited by the loopback, not by
# itself: its figure should reach iperf3's.
#
# Usage: bench/tcp_download_vs_iperf3.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR defaults to build/default (configure and build it first:
#   cmake --preset default && cmake --build --preset default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
secs="${2:-10}"
source bench/iperf3_side_by_side.sh

engine_gbps() {  # streams -> Gbit/s of the engine's final line (kind 2)
  "$engine" -s 127.0.0.1 -p "$sport" -t "$secs" -n 5 -w 0 -P "$1" -l 0 -m 0 -u 1 -d 0 -b 0 \
    2>"$work/engine-$1.err" | awk -F'::' '$2 == 2 { printf "%.2f", $3 / 1e9 }'
}
iperf_gbps() {  # streams -> Gbit/s received by the client in reverse mode
  iperf3 -c 127.0.0.1 -p "$iport" -R -P "$1" -t "$secs" -O 1 -J >"$work/iperf3-$1.json"
  /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.2f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' "$work/iperf3-$1.json"
}

printf "%-8s %-18s %-18s %s\n" streams "engine Gbit/s" "iperf3 Gbit/s" "engine/iperf3"
for n in 1 4; do
  e=$(engine_gbps "$n")
  i=$(iperf_gbps "$n")
  ratio=$(/usr/bin/python3 -c "print('%.2f' % (float('$e') / float('$i')))")
  printf "%-8s %-18s %-18s %s\n" "$n" "$e" "$i" "$ratio"
done
echo "($secs s each, loopback, $(nproc) cores; engine: first second not measured; iperf3: -O 1 omits it too)"
