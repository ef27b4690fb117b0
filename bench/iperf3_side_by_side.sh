# Sourced by the benches that compare the engine with iperf3 on loopback.
# Needs `build` and `secs` set; provides `engine`, `work` (removed at exit),
# `sport` (varno-server's port, on $server_address) and `iport` (an iperf3
# server on 127.0.0.1), and stops both servers at exit.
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

"$server" -a "${server_address:-127.0.0.1}" -p 0 --exit-after $((secs * 8 + 60)) \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 50); do grep -qs listening "$work/server.out" && break; sleep 0.1; done
sport=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/server.out")

iport=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iport" >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
sleep 0.5
