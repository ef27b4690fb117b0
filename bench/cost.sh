#!/usr/bin/env bash
# What a test costs the device, beside iperf3: process start to the first
# connect(), the spread of 64 connects, CPU seconds per GB of each end of a
# UDP stream (client, server, both) at 10, 100 and 1,000 Mbit/s in both
# directions, the highest UDP upload rate reached, and the engine's
# wake-ups per second (context switches of all its threads, perf stat).
# Loopback only; short runs pinned to three cores with taskset. Prints a
# markdown table.
#
#   bench/cost.sh [--build-dir DIR] [--cores LIST] [--seconds N]
#
# Needs iperf3, strace, perf and python3. Each tool runs against its own
# server (varno-server, iperf3 -s), client and server on the same cores.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$here/build/ci CORES=12-14 SECS=3
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) BUILD=${2:?}; shift ;;
    --cores) CORES=${2:?}; shift ;;
    --seconds) SECS=${2:?}; shift ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in iperf3 strace perf python3 taskset; do
  command -v "$tool" >/dev/null || { echo "bench/cost.sh needs $tool" >&2; exit 2; }
done
out=$BUILD/out
if [ ! -x "$out/varno-runner" ] || [ ! -x "$out/varno-server" ]; then
  echo "no varno-runner/varno-server in $out (build them first)" >&2
  exit 2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 "$here/scripts/lib/net.py" free-port 127.0.0.1; }
figure() { python3 "$here/bench/lib/cost.py" "$@"; }
# calc DECIMALS EXPR: an awk expression of the figures, fixed decimals.
calc() { awk "BEGIN { printf \"%.$1f\\n\", $2 }"; }
pin() { taskset -c "$CORES" "$@"; }
# utime+stime of a process, all its threads, in seconds.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{printf "%.3f", ($14+$15)/t}' "/proc/$1/stat"; }

ours_port=$(free_port) ip3_port=$(free_port)
# The 64-connection start-up needs more connections from one address than
# the public defaults allow (16 per address, 64 a second per prefix): no
# per-address limits on this private loopback server.
taskset -c "$CORES" "$out/varno-server" -a 127.0.0.2 -p "$ours_port" --max-per-ip 0 \
  --max-per-prefix 0 --connect-rate 0 >"$work/srv.log" 2>&1 &
srv=$!; pids+=("$srv")
taskset -c "$CORES" iperf3 -s -B 127.0.0.1 -p "$ip3_port" >"$work/ip3.log" 2>&1 &
ip3=$!; pids+=("$ip3")
sleep 0.5

rows=$work/rows
row() { printf '| %s | %s | %s | %s | %s |\n' "$@" >>"$rows"; }

# --- start-up: execve to the first connect() and to the first data connect
# (ours: the first from a thread of the engine, after the runner's
# reachability probe; iperf3: its second, after the control connection).
connects() { figure connects "$1" "$2"; } # strace file -> "first_ms data_ms last_ms count"
best() { sort -n | head -1; }
for r in 1 2 3; do
  pin strace --seccomp-bpf -f -ttt -e trace=execve,connect -o "$work/s$r" "$out/varno-runner" tcp-down \
    --server "127.0.0.2:$ours_port" --time 1 --quiet >/dev/null 2>&1
  connects "$work/s$r" ours >>"$work/start.ours"
  pin strace --seccomp-bpf -f -ttt -e trace=execve,connect -o "$work/i$r" iperf3 -c 127.0.0.1 -p "$ip3_port" \
    -R -t 1 >/dev/null 2>&1
  connects "$work/i$r" iperf3 >>"$work/start.ip3"
done
o1=$(awk '{print $1}' "$work/start.ours" | best) i1=$(awk '{print $1}' "$work/start.ip3" | best)
o2=$(awk '{print $2}' "$work/start.ours" | best) i2=$(awk '{print $2}' "$work/start.ip3" | best)
row "start → first connect(), ms (best of 3, under strace)" "$o1" "$i1" \
  "$(calc 2 "$o1 / $i1")" "≤ 2"
row "start → first data connect(), ms" "$o2" "$i2" "$(calc 2 "$o2 / $i2")" "≤ 2"

pin strace --seccomp-bpf -f -ttt -e trace=execve,connect -o "$work/s64" "$out/varno-runner" tcp-down \
  --server "127.0.0.2:$ours_port" --time 2 --conns 64 --quiet >/dev/null 2>&1 || true
read -r _ _ span64 n64 < <(connects "$work/s64" ours)
pin strace --seccomp-bpf -f -ttt -e trace=execve,connect -o "$work/i64" iperf3 -c 127.0.0.1 -p "$ip3_port" \
  -R -t 2 -P 64 >/dev/null 2>&1
read -r _ _ ispan64 in64 < <(connects "$work/i64" iperf3)
row "first to last of 64 data connects, ms ($n64 / $in64 connects; ours 63 × 10 ms apart by rule)" \
  "$span64" "$ispan64" "-" "≤ 630 + connect time"

# --- memory: peak RSS of a TCP download by connections.
rss() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true; cat "$work/rss"; }
r1=$(rss taskset -c "$CORES" "$out/varno-runner" tcp-down --server "127.0.0.2:$ours_port" --time 2 --quiet)
r8=$(rss taskset -c "$CORES" "$out/varno-runner" tcp-down --server "127.0.0.2:$ours_port" --time 2 \
  --conns 8 --quiet)
r16=$(rss taskset -c "$CORES" "$out/varno-runner" tcp-down --server "127.0.0.2:$ours_port" --time 2 \
  --conns 16 --quiet)
i1=$(rss taskset -c "$CORES" iperf3 -c 127.0.0.1 -p "$ip3_port" -R -t 2)
i8=$(rss taskset -c "$CORES" iperf3 -c 127.0.0.1 -p "$ip3_port" -R -t 2 -P 8)
row "TCP down, peak RSS KiB, 1 / 8 / 16 connections (iperf3 1 / 8)" "$r1 / $r8 / $r16" "$i1 / $i8" \
  "$(calc 2 "$r8 / $i8") at 8" "≤ 1.5 at 8"
row "TCP down, RSS KiB per added connection (1 → 16)" \
  "$(calc 0 "($r16 - $r1) / 15")" "$(calc 0 "($i8 - $i1) / 7") (1 → 8)" "-" "≤ 256"

# --- UDP: CPU seconds per GB of each end, and the engine's wake-ups.
gb_of_ours() { figure server-gb "$1" "$2"; } # server log, mode -> GB of its last session
# measured SERVER_PID OUT_FILE CMD... -> "client_cpu_s context_switches server_cpu_s wall_s"
measured() {
  local server=$1 file=$2 a b t0 t1
  shift 2
  a=$(cpu_of "$server")
  t0=$(date +%s.%N)
  pin perf stat -x, -e task-clock,context-switches -o "$work/perf" "$@" >"$file" 2>&1 || true
  t1=$(date +%s.%N)
  sleep 0.3
  b=$(cpu_of "$server")
  echo "$(awk -F, '/task-clock/{printf "%.3f", $1/1000}' "$work/perf")" \
    "$(awk -F, '/context-switches/{print $1}' "$work/perf")" \
    "$(calc 3 "$b - $a")" "$(calc 6 "$t1 - $t0")"
}
udp_run() { # dir rate -> one row
  local dir=$1 rate=$2 c_cpu s_cpu gb cs mbps wall ic_cpu is_cpu igb ics iwall rflag=""
  read -r c_cpu cs s_cpu wall < <(measured "$srv" "$work/run" "$out/varno-runner" "udp-$dir" \
    --server "127.0.0.2:$ours_port" --time "$SECS" --bandwidth "$rate" --packet-size 1400 --quiet)
  mode=udp-upload; [ "$dir" = down ] && mode=udp-download
  gb=$(gb_of_ours "$work/srv.log" "$mode")
  mbps=$(awk '/^udp-/{print $4}' "$work/run")
  [ "$dir" = down ] && rflag=-R
  # shellcheck disable=SC2086
  read -r ic_cpu ics is_cpu iwall < <(measured "$ip3" "$work/ij" iperf3 -c 127.0.0.1 \
    -p "$ip3_port" -u -b "$rate" -l 1400 -t "$SECS" $rflag -J)
  igb=$(figure iperf-gb "$work/ij")
  figure udp-rows "$dir" "$rate" "$c_cpu" "$s_cpu" "$gb" "$cs" "$ic_cpu" "$is_cpu" "$igb" "$ics" \
    "$wall" "$mbps" "$iwall" >>"$rows"
}
for rate in 10M 100M 1000M; do
  udp_run up "$rate"
  udp_run down "$rate"
done
pin "$out/varno-runner" udp-up --server "127.0.0.2:$ours_port" --time "$SECS" --bandwidth 2000M \
  --packet-size 1400 --quiet >"$work/run2g" 2>&1 || true
pin iperf3 -c 127.0.0.1 -p "$ip3_port" -u -b 2000M -l 1400 -t "$SECS" -J >"$work/ij2g" 2>/dev/null || true
got=$(awk '/^udp-/{print $4}' "$work/run2g")
igot=$(figure iperf-mbps "$work/ij2g")
row "UDP up asked 2,000 Mbit/s, Mbit/s reached" "$got" "$igot" "$(calc 3 "$got / 2000") of asked" "≥ 0.99"

echo "Cores $CORES (taskset), $SECS s per UDP run; iperf $(iperf3 --version | head -1 | awk '{print $2}'); kernel $(uname -r)."
echo
echo "| Measure | Ours | iperf3 | Ratio | Target |"
echo "|---|---|---|---|---|"
cat "$rows"
