#!/usr/bin/env bash
# Runs a short suite of every test kind with varno-runner against servers it
# starts on loopback — varno-server (engine tests), nginx (HTTP) and an FTP
# server — then stops them. Writes OUT_DIR/suite.json and OUT_DIR/suite.svg.
#
#   bash scripts/suite.sh BUILD_DIR OUT_DIR [--check] [--time S]
#
# --check: fail unless the JSON has a final figure above zero for every test,
# and every engine test's duration is its time.
set -euo pipefail
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
shift 2
check=0
time_s=3
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --time) time_s="$2"; shift ;;
    *) echo "suite.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
src="$(cd "$(dirname "$0")/.." && pwd)"
bin="$build/out"
work="$(mktemp -d /tmp/varno-suite-XXXXXX)"
# nginx's workers drop root privileges: they must be able to read the files.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for FILE PATTERN: wait up to 20 s for a line matching PATTERN.
wait_for() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "suite.sh: timed out waiting for $2 in $1" >&2
  cat "$1" >&2 || true
  return 1
}

# Measurement server on 127.0.0.2: the engine's UDP socket binds the same
# port number on the wildcard address, so the server must not sit on 127.0.0.1.
"$bin/varno-server" -a 127.0.0.2 -p 0 -p 0 -p 0 --exit-after 900 > "$work/server.out" 2>"$work/server.err" &
pids+=($!)
wait_for "$work/server.out" "listening"
mapfile -t ports < <(sed -n 's/^listening 127.0.0.2:\([0-9]*\)$/\1/p' "$work/server.out")
for _ in 1 2 3 4 5 6 7 8 9 10; do [ ${#ports[@]} -ge 3 ] && break; sleep 0.2
  mapfile -t ports < <(sed -n 's/^listening 127.0.0.2:\([0-9]*\)$/\1/p' "$work/server.out"); done

# nginx with a 1 GB sparse file.
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/big.bin"
http_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
daemon off; worker_processes 2; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$http_port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
pids+=($!)

# FTP server with one writable account.
mkdir -p "$work/ftp"
truncate -s 1G "$work/ftp/big.bin"
ftp_password="suite-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
/usr/bin/python3 "$src/transfer/common/testing/ftp_server.py" --root "$work/ftp" --user suite \
  --password "$ftp_password" --port-file "$work/ftp.port" > "$work/ftp.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/ftp.port" ] && break; sleep 0.1; done
ftp_port=$(cat "$work/ftp.port")
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null && break; sleep 0.1; done

s="127.0.0.2"
"$bin/varno-runner" tcp-down tcp-up udp-down udp-up pulse-down pulse-up multi-down multi-up http ftp-down ftp-up \
  --server "$s:${ports[0]}" --servers "$s:${ports[0]},$s:${ports[1]},$s:${ports[2]}" \
  --url "http://127.0.0.1:$http_port/big.bin" \
  --ftp-url "ftp://suite:$ftp_password@127.0.0.1:$ftp_port/big.bin" \
  --time "$time_s" --nodata 5 --conns 2 --bandwidth 50M \
  --json "$out/suite.json" --chart "$out/suite.svg" || status=$?
echo "JSON: $out/suite.json   chart: $out/suite.svg"

# One run over an emulated mobile link (varno-linkemu's lte preset: 50/20
# Mbit/s, 50 ms RTT, jitter, 0.1 % loss) in namespaces of its own. Needs
# root and network namespaces; where they are refused the runner says why
# (exit status 3) and only this run is skipped.
echo
echo "Emulated link (lte):"
link_status=0
"$bin/varno-runner" tcp-down udp-up --link lte --time "$time_s" --nodata 5 --bandwidth 10M \
  --quiet --json "$out/link.json" || link_status=$?
if [ "$link_status" = 3 ]; then
  echo "emulated-link run skipped: this machine does not allow it (see the line above)"
  rm -f "$out/link.json"
elif [ "$link_status" != 0 ]; then
  status=$link_status
fi

if [ "$check" = 1 ]; then
  /usr/bin/python3 - "$out/suite.json" "$out/link.json" <<'PY'
import json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]
if os.path.exists(sys.argv[2]):
    tests += json.load(open(sys.argv[2]))["tests"]
bad = [t["name"] for t in tests if not (t["final"]["average_mbps"] or 0) > 0]
if bad:
    print("suite check: no final figure above zero for: " + ", ".join(bad))
    sys.exit(1)
# The engine's tests measure for their time (the pulse test too, whose
# records time only its pulse windows): shown as the time, give or take
# the start and end of a test on a busy machine.
engine = ("tcp-", "udp-", "pulse-", "multi-")
off = ["%s %.3f s of %d" % (t["name"], t["final"]["duration_s"] or 0, t["time_s"])
       for t in tests if t["name"].startswith(engine)
       and abs((t["final"]["duration_s"] or 0) - t["time_s"]) > 0.5]
if off:
    print("suite check: duration is not the time for: " + ", ".join(off))
    sys.exit(1)
print("suite check: %d tests, every one with a final figure above zero, "
      "every engine test measured for its time" % len(tests))
PY
fi
exit "${status:-0}"
