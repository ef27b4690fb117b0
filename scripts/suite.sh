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
# shellcheck source=scripts/lib/common.sh
. "$src/scripts/lib/common.sh"
trap 'proc_stop_all; rm -rf "$work"' EXIT

# Measurement server on 127.0.0.2: the engine's UDP socket binds the same
# port number on the wildcard address, so the server must not sit on 127.0.0.1.
proc_start "$work/server" "$bin/varno-server" -a 127.0.0.2 -p 0 -p 0 -p 0 --exit-after 900
listening() { sed -n 's/^listening 127.0.0.2:\([0-9]*\)$/\1/p' "$work/server.out"; }
for _ in $(seq 200); do
  mapfile -t ports < <(listening)
  [ ${#ports[@]} -ge 3 ] && break
  sleep 0.1
done
if [ ${#ports[@]} -lt 3 ]; then
  note "suite.sh: varno-server did not listen on three ports"
  cat "$work/server.out" "$work/server.err" >&2 || true
  exit 1
fi

# nginx with a 200 GB sparse file: loopback reads it at tens of Gbit/s, and
# a test that runs out of file before its time is noted as one.
mkdir -p "$work/www"
truncate -s 200G "$work/www/big.bin"
# Should it not start, the HTTP test fails with the reason and the others run.
nginx_start "$work/nginx" "$work/www" 127.0.0.1 "" 2 ||
  { note "suite.sh: nginx did not start"; cat "$work/nginx/nginx.err" >&2 || true; }
http_port=$NGINX_PORT

# FTP server with one writable account. The FTP library's time-based upload
# sends 1 GiB at most: the HTTP and FTP tests are capped at 1 Gbit/s (--cap)
# so that it lasts the test's time (up to 8 s).
mkdir -p "$work/ftp"
truncate -s 200G "$work/ftp/big.bin"
ftp_password="suite-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
ftp_server_start "$work/ftp-server" "$work/ftp" suite "$ftp_password" ||
  { note "suite.sh: the FTP server did not start"; cat "$work/ftp-server/ftp.err" >&2 || true; exit 1; }
ftp_port=$FTP_PORT

s="127.0.0.2"
"$bin/varno-runner" tcp-down tcp-up udp-down udp-up pulse-down pulse-up multi-down multi-up http ftp-down ftp-up \
  --server "$s:${ports[0]}" --servers "$s:${ports[0]},$s:${ports[1]},$s:${ports[2]}" \
  --url "http://127.0.0.1:$http_port/big.bin" \
  --ftp-url "ftp://suite:$ftp_password@127.0.0.1:$ftp_port/big.bin" \
  --time "$time_s" --nodata 5 --conns 2 --bandwidth 50M --cap 1G \
  --json "$out/suite.json" --chart "$out/suite.svg" || status=$?
echo "JSON: $out/suite.json   chart: $out/suite.svg"

# The pulse test and one TCP test once more through libmolbrast.so, as the
# application runs them: its result lines carry speeds and times only.
echo
echo "Through the launcher:"
rm -f "$out/launcher.json"
"$bin/varno-runner" pulse-down pulse-up tcp-up --via-launcher --server "$s:${ports[0]}" \
  --time "$time_s" --nodata 5 --bandwidth 50M --quiet --json "$out/launcher.json" || status=$?

# One run over an emulated mobile link (varno-linkemu's lte preset: 50/20
# Mbit/s, 50 ms RTT, jitter, 0.1 % loss) in namespaces of its own. Needs
# root and network namespaces: where they are refused the runner says why
# with exit status 3, and this run alone is skipped, unless
# VARNO_REQUIRE_NETNS is set (CI), where that is a failure too. Any other
# failure of the link (the emulator or the server broken) always fails.
echo
echo "Emulated link (lte):"
link_status=0
"$bin/varno-runner" tcp-down udp-up --link lte --time "$time_s" --nodata 5 --bandwidth 10M \
  --quiet --json "$out/link.json" || link_status=$?
if [ "$link_status" = 3 ] && [ -z "${VARNO_REQUIRE_NETNS:-}" ]; then
  echo "emulated-link run skipped: this machine refuses network namespaces (see the line above)"
  rm -f "$out/link.json"
elif [ "$link_status" = 3 ]; then
  note "suite.sh: emulated-link run failed: network namespaces refused, and VARNO_REQUIRE_NETNS is set"
  status=1
elif [ "$link_status" != 0 ]; then
  note "suite.sh: emulated-link run failed (exit status $link_status, see the lines above)"
  status=$link_status
fi

if [ "$check" = 1 ]; then
  /usr/bin/python3 "$src/scripts/lib/suite_check.py" "$out/suite.json" "$out/launcher.json" \
    "$out/link.json"
fi
exit "${status:-0}"
