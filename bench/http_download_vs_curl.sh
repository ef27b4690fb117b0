#!/usr/bin/env bash
# Loopback HTTP download of a 1 GB file from nginx (no rate cap): the HTTP
# test library (size-based test, 1 and 4 transfers) side by side with the
# curl command-line tool fetching the same file (1 transfer, and 4 at once).
# Compared: throughput per transfer and CPU seconds per GB received on the
# client side (nginx's own CPU is not counted for either).
#
# Usage: bench/http_download_vs_curl.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR defaults to build/default (cmake --preset default &&
#   cmake --build --preset default); RUNS (default 3) repetitions, best kept.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
runs="${2:-3}"
lib="$build/out/libquillomab.so"
driver="$build/bench/hd_bench"
for f in "$lib" "$driver"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
if ! command -v curl >/dev/null; then
  echo "installing curl (bench only)" >&2
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq curl >/dev/null
fi

work=$(mktemp -d /tmp/varno-bench-XXXXXX)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

size=$((1024 * 1024 * 1024))
mkdir -p "$work/www"
truncate -s "$size" "$work/www/1g.bin"   # sparse: nginx reads zeros from the page cache
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on; default_type application/octet-stream;
  client_body_temp_path $work/cb; proxy_temp_path $work/px; fastcgi_temp_path $work/fc;
  uwsgi_temp_path $work/uw; scgi_temp_path $work/sc;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
url="http://127.0.0.1:$port/1g.bin"

# Prints "seconds cpu" of one curl run fetching the file N times at once.
curl_run() {
  local n=$1 urls=()
  for _ in $(seq "$n"); do urls+=("$url" -o /dev/null); done
  /usr/bin/python3 - "$n" "${urls[@]}" <<'PY'
import resource, subprocess, sys, time
n = int(sys.argv[1])
cmd = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", str(n)] + sys.argv[2:]
start = time.monotonic()
subprocess.run(cmd, check=True)
wall = time.monotonic() - start
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f" % (wall, r.ru_utime + r.ru_stime))
PY
}

# Prints "seconds cpu" of one library run (the trace goes to a file).
lib_run() {
  "$driver" "$lib" "$url" "$1" "$size" 2>"$work/trace.txt" | sed 's/seconds=\([0-9.]*\) cpu=\([0-9.]*\)/\1 \2/'
}

# best_of RUNS CMD...: the run with the shortest time.
best_of() {
  local best="" line
  for _ in $(seq "$runs"); do
    line=$("$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then best=$line; fi
  done
  echo "$best"
}

printf "%-10s %-9s %-22s %-16s\n" transfers tool "MB/s per transfer" "CPU s per GB"
for n in 1 4; do
  read -r ls lc < <(best_of lib_run "$n")
  # The library's test ends once all transfers together have 1 GB.
  awk -v s="$ls" -v c="$lc" -v n="$n" 'BEGIN{printf "%-10s %-9s %-22.0f %-16.3f\n", n, "library", 1024/s/n, c}'
  read -r cs cc < <(best_of curl_run "$n")
  # curl fetches the whole file in each of its n transfers.
  awk -v s="$cs" -v c="$cc" -v n="$n" 'BEGIN{printf "%-10s %-9s %-22.0f %-16.3f\n", n, "curl", 1024/s, c/n}'
done
