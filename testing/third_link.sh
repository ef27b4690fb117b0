#!/bin/bash
# A link between two network namespaces made only of Debian's tools, beside
# varno-linkemu: the rate is a tbf qdisc in a middle namespace (one for each
# direction, its queue one round trip at the rate unless set), the delay, its uniform
# jitter and random loss are a vde_switch hub and a wirefilter between two
# tap devices there (wirefilter delays both directions alike). The hosts
# have static ARP entries. Truth comes from tcpdump in the receiver's own
# namespace.
#
#   third_link.sh up NAME DIR RATE_MBIT DELAY_MS JITTER_MS LOSS_PCT [CC [OWNER_PID [QUEUE_MS]]]
#       NAME-c (client, 10.79.0.1) and NAME-s (server, 10.79.0.2) joined
#       through NAME-l; DIR keeps the daemons' sockets, pid files and logs.
#       DELAY_MS and JITTER_MS are one way (the round trip is twice them);
#       CC, when given, is the congestion control of both hosts. With
#       OWNER_PID a watcher tears the link down once that process is gone
#       (a test killed before its own teardown). QUEUE_MS, when given and not
#       0, is each tbf's queue (ms at the rate) in place of one round trip.
#       Prints "ready".
#   third_link.sh rate NAME DIR RATE_MBIT   both directions' rate from now on
#   third_link.sh capture NAME DIR SIDE FILE   tcpdump of TCP in NAME-SIDE
#       (c or s) into FILE (headers only); returns once it listens
#   third_link.sh uncapture NAME DIR   ends the captures (files complete);
#       prints what tcpdump says it dropped
#   third_link.sh dropped NAME DIR   the packets each tbf dropped: "up N" (towards
#       the server) and "down N" (towards the client), as tc -s counts them
#   third_link.sh down NAME DIR   ends every daemon and removes the namespaces
# NAME is at most 13 characters (interface names are built from it).
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

cmd=${1:?command}
name=${2:?name}
dir=${3:?dir}
shift 3

in_ns() {
  ns=$1
  shift
  ip netns exec "$name-$ns" "$@"
}

# The tbf settings at RATE_MBIT for a queue of one round trip (at least
# 20 ms, at least 16 packets), or of the queue set at "up":
# "rate ... burst ... limit ...".
tbf_args() {
  rate=$1
  rtt=$(cat "$dir/rtt_ms")
  [ ! -s "$dir/queue_ms" ] || rtt=$(cat "$dir/queue_ms")
  awk -v r="$rate" -v t="$rtt" 'BEGIN {
    if (t < 20) t = 20
    bytes_s = r * 1e6 / 8
    limit = int(bytes_s * t / 1000); if (limit < 16 * 1514) limit = 16 * 1514
    burst = int(bytes_s / 500); if (burst < 2 * 1514) burst = 2 * 1514
    printf "rate %dkbit burst %d limit %d\n", r * 1000, burst, limit
  }'
}

# alive PID: the process runs (a zombie, which nobody of ours reaps, does not).
alive() {
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_group() {  # stop_group PIDFILE: the process group its pid leads
  [ -s "$1" ] || return 0
  pid=$(cat "$1")
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  i=0
  while alive "$pid" && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$1"
}

case $cmd in
up)
  rate=${1:?rate}
  delay=${2:?delay}
  jitter=${3:?jitter}
  loss=${4:?loss}
  cc=${5:-}
  owner=${6:-}
  queue=${7:-0}
  mkdir -p "$dir"
  echo $((2 * delay)) >"$dir/rtt_ms"
  [ "$queue" = 0 ] || echo "$queue" >"$dir/queue_ms"
  for ns in c s l; do ip netns add "$name-$ns"; done
  echo "$name" >"$dir/name"
  ip link add "${name}c0" netns "$name-c" type veth peer name "${name}lc" netns "$name-l"
  ip link add "${name}s0" netns "$name-s" type veth peer name "${name}ls" netns "$name-l"
  in_ns c ip addr add 10.79.0.1/24 dev "${name}c0"
  in_ns s ip addr add 10.79.0.2/24 dev "${name}s0"
  for ns in c s l; do in_ns "$ns" ip link set lo up; done
  in_ns c ip link set "${name}c0" up
  in_ns s ip link set "${name}s0" up
  cmac=$(in_ns c cat "/sys/class/net/${name}c0/address")
  smac=$(in_ns s cat "/sys/class/net/${name}s0/address")
  in_ns c ip neigh replace 10.79.0.2 lladdr "$smac" dev "${name}c0" nud permanent
  in_ns s ip neigh replace 10.79.0.1 lladdr "$cmac" dev "${name}s0" nud permanent
  if [ -n "$cc" ]; then
    # A namespace other than the first may only choose an algorithm of the
    # machine's allowed list (the kernel keeps cubic off it where another
    # is the default): add it there, as an administrator would.
    allowed=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
    case " $allowed " in *" $cc "*) ;;
      *) sysctl -qw "net.ipv4.tcp_allowed_congestion_control=$allowed $cc" ;;
    esac
    in_ns c sysctl -qw "net.ipv4.tcp_congestion_control=$cc"
    in_ns s sysctl -qw "net.ipv4.tcp_congestion_control=$cc"
  fi
  # The middle: client side - bridge - tap A - hub - wirefilter - tap B -
  # bridge - server side.
  in_ns l vde_switch --daemon --hub --tap "${name}ta" --sock "$dir/sw" \
    --pidfile "$dir/sw.pid" </dev/null >"$dir/sw.log" 2>&1
  i=0
  while ! in_ns l ip link show "${name}ta" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "vde_switch made no tap" >&2; exit 1; }
    sleep 0.05
  done
  wf=(-d "$delay")
  [ "$jitter" = 0 ] || wf=(-d "$delay+${jitter}U")
  [ "$loss" = 0 ] || wf+=(-l "$loss")
  in_ns l setsid -f "$self" _wirefilter "$name" "$dir" "${name}tb" "${wf[@]}" \
    </dev/null >"$dir/wf.log" 2>&1
  i=0
  while ! in_ns l ip link show "${name}tb" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "wirefilter made no tap" >&2; cat "$dir/wf.log" >&2; exit 1; }
    sleep 0.05
  done
  in_ns l ip link add "${name}bc" type bridge
  in_ns l ip link add "${name}bs" type bridge
  in_ns l ip link set "${name}lc" master "${name}bc"
  in_ns l ip link set "${name}ta" master "${name}bc"
  in_ns l ip link set "${name}ls" master "${name}bs"
  in_ns l ip link set "${name}tb" master "${name}bs"
  for dev in lc ls ta tb bc bs; do in_ns l ip link set "${name}$dev" up; done
  # The rate: towards the client (download) and towards the server (upload).
  # shellcheck disable=SC2046
  in_ns l tc qdisc add dev "${name}lc" root tbf $(tbf_args "$rate")
  # shellcheck disable=SC2046
  in_ns l tc qdisc add dev "${name}ls" root tbf $(tbf_args "$rate")
  if [ -n "$owner" ]; then
    setsid -f "$self" _watch "$name" "$dir" "$owner" </dev/null >/dev/null 2>&1
  fi
  # The path is up once a ping crosses it.
  i=0
  while ! in_ns c ping -c 1 -W 1 -q 10.79.0.2 >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 10 ] || { echo "no ping across the link" >&2; exit 1; }
  done
  echo ready
  ;;
rate)
  rate=${1:?rate}
  # shellcheck disable=SC2046
  in_ns l tc qdisc change dev "${name}lc" root tbf $(tbf_args "$rate")
  # shellcheck disable=SC2046
  in_ns l tc qdisc change dev "${name}ls" root tbf $(tbf_args "$rate")
  ;;
capture)
  side=${1:?side}
  file=${2:?file}
  dev="${name}${side}0"
  n=0
  while [ -e "$dir/cap$n.log" ]; do n=$((n + 1)); done
  log="$dir/cap$n.log"
  # shellcheck disable=SC2016
  in_ns "$side" setsid -f "$self" _tcpdump "$name" "$dir" "$dir/cap$n.pid" "$dev" "$file" \
    </dev/null >"$log" 2>&1
  i=0
  while ! grep -q "listening on" "$log" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "tcpdump did not start" >&2; cat "$log" >&2; exit 1; }
    sleep 0.05
  done
  ;;
dropped)
  for way in up:ls down:lc; do
    in_ns l tc -s qdisc show dev "${name}${way#*:}" |
      sed -n "s/.*(dropped \([0-9]*\),.*/${way%:*} \1/p"
  done
  ;;
uncapture)
  for f in "$dir"/cap*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    kill -INT "$pid" 2>/dev/null || true
    i=0
    while alive "$pid" && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
  done
  cat "$dir"/cap*.log 2>/dev/null | grep "dropped by kernel" || true
  ;;
down)
  for f in "$dir"/cap*.pid "$dir/wf.pid" "$dir/sw.pid"; do
    [ -e "$f" ] && stop_group "$f"
  done
  for ns in c s l; do ip netns del "$name-$ns" 2>/dev/null || true; done
  # The watcher last: it may be the caller.
  if [ -s "$dir/watch.pid" ]; then
    w=$(cat "$dir/watch.pid")
    rm -f "$dir/watch.pid"
    [ "$w" = "$$" ] || kill "$w" 2>/dev/null || true
  fi
  ;;
# The daemons' own commands, each started through setsid (a session and
# process group of its own, which down ends whole).
_wirefilter)  # TAP WIREFILTER_ARGS...: the hub's other end; stdin must stay open
  tap=$1
  shift
  echo $$ >"$dir/wf.pid"
  sleep infinity | wirefilter -v "$dir/sw:tap://$tap" "$@"
  ;;
_tcpdump)  # PIDFILE DEV FILE
  echo $$ >"$1"
  exec tcpdump -Z root -n -i "$2" -s 128 -B 16384 --immediate-mode -U -w "$3" tcp
  ;;
_watch)  # OWNER_PID: down once it is gone
  echo $$ >"$dir/watch.pid"
  while kill -0 "$1" 2>/dev/null; do sleep 1; done
  exec "$self" down "$name" "$dir"
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
