#!/usr/bin/env bash
# FTP throughput of libtorsavel.so beside the curl command-line tool, on the
# same loopback FTP server (pyftpdlib) and the same file: one download of a
# file and one upload of the same amount, each run ROUNDS times, best and
# median reported in MB/s (10^6 bytes per second, bytes over wall time of the
# whole transfer including login).
#
#   bash bench/ftp_bench.sh [BUILD_DIR] [SIZE_MB] [ROUNDS]
#
# BUILD_DIR defaults to build/ci (built by scripts/test.sh); the library is
# driven by torsavel_driver, which loads it by path as an outside caller.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/ci}" && pwd)
size_mb=${2:-256}
rounds=${3:-3}

source "$here/scripts/deps.sh"
varno_install_deps "${VARNO_BENCH_PACKAGES[@]}" python3-pyftpdlib

lib="$build/out/libtorsavel.so"
driver="$build/transfer/ftp/torsavel_driver"
[ -x "$driver" ] && [ -f "$lib" ] || { echo "build first: $driver, $lib" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ftp-bench.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

user=bench
password="bench-$RANDOM$RANDOM"
mkdir -p "$work/root/up"
bytes=$((size_mb * 1000000))
head -c "$bytes" /dev/urandom > "$work/root/file.bin"
cp "$work/root/file.bin" "$work/local.bin"
/usr/bin/python3 "$here/transfer/common/testing/ftp_server.py" --root "$work/root" \
  --user "$user" --password "$password" --port-file "$work/port" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
# Credentials for curl in a netrc file, for the driver in its environment:
# never on a command line.
printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$work/netrc"
export FTP_PASSWORD="$password"

mbps() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.1f", b / ms / 1000 }'; }

curl_download() {
  curl -s -S --netrc-file "$work/netrc" -o /dev/null -w '%{size_download} %{time_total}\n' \
    "ftp://127.0.0.1:$port/file.bin" | awk '{ printf "%d %d\n", $1, $2 * 1000 }'
}
curl_upload() {
  curl -s -S --netrc-file "$work/netrc" -T "$work/local.bin" -o /dev/null \
    -w '%{size_upload} %{time_total}\n' "ftp://127.0.0.1:$port/up/curl.bin" |
    awk '{ printf "%d %d\n", $1, $2 * 1000 }'
}
lib_line() { sed -n 's/^result=\([0-9-]*\) bytes=\([0-9]*\) wall_ms=\([0-9]*\)$/\1 \2 \3/p'; }
lib_download() {
  "$driver" -q -l "$lib" -d -h 127.0.0.1 -p "$port" -U "$user" -P /file.bin -n 1 -m 0 -t 600 |
    lib_line | awk '{ if ($1 != 0) print "result " $1 > "/dev/stderr"; print $2, $3 }'
}
lib_upload() {
  "$driver" -q -l "$lib" -u -h 127.0.0.1 -p "$port" -U "$user" -P /up/ -f lib.bin -m 2 \
    -s "$bytes" -n 1 -t 600 |
    lib_line | awk '{ if ($1 != 0) print "result " $1 > "/dev/stderr"; print $2, $3 }'
}

# run NAME FUNCTION: ROUNDS runs; prints "NAME best median" in MB/s.
run() {
  local name=$1 fn=$2 rates=()
  for _ in $(seq "$rounds"); do
    read -r moved ms < <($fn)
    [ "$moved" -eq "$bytes" ] || echo "$name moved $moved of $bytes bytes" >&2
    rates+=("$(mbps "$moved" "$ms")")
  done
  printf '%s\n' "${rates[@]}" | sort -n | awk -v n="$name" '
    { r[NR] = $1 } END { printf "%-22s best %8.1f  median %8.1f MB/s\n", n, r[NR], r[int((NR + 1) / 2)] }'
}

echo "FTP on loopback, ${size_mb} MB, ${rounds} rounds each ($(curl --version | head -1 | cut -d' ' -f1-2))"
run "download curl" curl_download
run "download libtorsavel" lib_download
run "upload curl" curl_upload
run "upload libtorsavel" lib_upload
cmp -s "$work/root/up/curl.bin" "$work/local.bin" || echo "curl upload differs from its source" >&2
[ "$(stat -c %s "$work/root/up/0-lib.bin")" -eq "$bytes" ] || echo "library upload has the wrong size" >&2
