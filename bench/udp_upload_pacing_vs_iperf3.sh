#!/usr/bin/env bash
# UDP upload pacing on loopback: the engine's achieved send rate against the
# requested one at 10, 100 and 1000 Mbit/s with 1400-byte datagrams, side by
# side with iperf3 -u -b at the same rates. Targets: within 1 % at 10 and
# 100 Mbit/s, within 2 % at 1 Gbit/s.
#
# The engine's send rate is read from varno-server's log: the datagrams are
# numbered, so (highest number - 1) datagrams left in the time between the
# first and the last arrival, whether or not all of them arrived. The
# received rate (the engine's final line) is shown too; loss on a busy
# loopback makes it lower.
#
# Usage: bench/udp_upload_pacing_vs_iperf3.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR defaults to build/default (cmake --preset default &&
#   cmake --build --preset default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
secs="${2:-10}"
size=1400
# The engine binds the server's port number on every address for UDP, so the
# server listens on 127.0.0.2.
server_address=127.0.0.2
source bench/iperf3_side_by_side.sh

engine_run() {  # Mbit/s -> "sent received" in Mbit/s
  local mbit=$1 before
  before=$(grep -c "udp-upload datagrams" "$work/server.err" || true)
  "$engine" -s 127.0.0.2 -p "$sport" -t "$secs" -n 5 -w 0 -P 1 -l "$size" -m 0 -u 0 -d 1 \
    -b $((mbit * 1000000)) >"$work/engine-$mbit.out" 2>"$work/engine-$mbit.err"
  for _ in $(seq 100); do
    [ "$(grep -c "udp-upload datagrams" "$work/server.err" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  local line received
  line=$(grep "udp-upload datagrams" "$work/server.err" | tail -1)
  received=$(awk -F'::' '$1 == "tstp" && $2 == 5 { printf "%.2f", $3 / 1e6 }' "$work/engine-$mbit.out")
  /usr/bin/python3 - "$line" "$size" "${received:-0}" <<'PY'
import re, sys
line, size, received = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v = dict(re.findall(r'(\w+)=(\d+)', line))
n, span = int(v['highest_index']), int(v['span_ms'])
print("%.2f %s" % ((n - 1) * size * 8 / (span / 1000.0) / 1e6 if span > 0 else 0, received))
PY
}

iperf_run() {  # Mbit/s -> "sent received" in Mbit/s
  iperf3 -c 127.0.0.1 -p "$iport" -u -b "${1}M" -l "$size" -t "$secs" -J >"$work/iperf3-$1.json"
  /usr/bin/python3 - "$work/iperf3-$1.json" <<'PY'
import json, sys
end = json.load(open(sys.argv[1]))["end"]
sent = end.get("sum_sent", end["sum"])["bits_per_second"]
received = end.get("sum_received", end["sum"])["bits_per_second"]
print("%.2f %.2f" % (sent / 1e6, received / 1e6))
PY
}

printf "%-10s %-14s %-10s %-14s %-14s %-10s\n" "Mbit/s" "engine sent" "error" "engine recv" "iperf3 sent" "error"
for mbit in 10 100 1000; do
  read -r es er < <(engine_run "$mbit")
  read -r is ir < <(iperf_run "$mbit")
  ee=$(/usr/bin/python3 -c "print('%+.2f %%' % ((float('$es') / $mbit - 1) * 100))")
  ie=$(/usr/bin/python3 -c "print('%+.2f %%' % ((float('$is') / $mbit - 1) * 100))")
  printf "%-10s %-14s %-10s %-14s %-14s %-10s\n" "$mbit" "$es" "$ee" "$er" "$is" "$ie"
done
