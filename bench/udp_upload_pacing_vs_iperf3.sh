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
engine="$build/out/libvarnokex.so"
server="$build/out/varno-server"
for f in "$engine" "$server"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
if ! command -v iperf3 >/dev/null; then
  echo "installing iperf3 (bench only)" >&2
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq iperf3 >/dev/null
fi

work=$(mktemp -d /tmp/varno-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The engine binds the server's port number on every address for UDP, so the
# server listens on 127.0.0.2.
"$server" -a 127.0.0.2 -p 0 --exit-after $((secs * 8 + 60)) >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 50); do grep -qs listening "$work/server.out" && break; sleep 0.1; done
sport=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/server.out")

iport=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iport" >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
sleep 0.5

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
