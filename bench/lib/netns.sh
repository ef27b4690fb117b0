# shellcheck shell=bash
# The shaped link: three network namespaces in a row,
#
#   client (10.77.1.2) ── veth ── router ── veth ── server (10.77.2.2)
#
# with a token bucket (tc tbf) on each of the router's two egresses, so the
# bottleneck is a router queue that drops, as on a real path, whichever way
# the data flows: towards the client for downloads, towards the server for
# uploads. A shaper on the sender's own interface would instead throttle the
# sender through backpressure and hide what a bottleneck does to UDP.
#
# Names carry this shell's pid, so runs side by side do not collide; the
# veth pairs are created directly inside the namespaces.

NETNS_PREFIX="vbench$$"
NS_CLIENT="" NS_ROUTER="" NS_SERVER=""
CLIENT_ADDR=10.77.1.2
SERVER_ADDR=10.77.2.2

# netns_supported: 0 when this shell may create namespaces and tbf exists.
netns_supported() {
  [ "$(id -u)" -eq 0 ] || { NETNS_WHY="needs root (network namespaces)"; return 1; }
  if ! command -v ip >/dev/null || ! command -v tc >/dev/null; then
    NETNS_WHY="needs ip and tc (iproute2)"
    return 1
  fi
  local probe="${NETNS_PREFIX}probe"
  if ! ip netns add "$probe" 2>/dev/null; then
    NETNS_WHY="network namespaces are not allowed here"
    return 1
  fi
  ip netns del "$probe" 2>/dev/null || true
  return 0
}

netns_up() {
  NS_CLIENT="${NETNS_PREFIX}c" NS_ROUTER="${NETNS_PREFIX}r" NS_SERVER="${NETNS_PREFIX}s"
  local ns
  for ns in "$NS_CLIENT" "$NS_ROUTER" "$NS_SERVER"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  ip link add c0 netns "$NS_CLIENT" type veth peer name rc netns "$NS_ROUTER" || return 1
  ip link add s0 netns "$NS_SERVER" type veth peer name rs netns "$NS_ROUTER" || return 1
  ip -n "$NS_CLIENT" addr add "$CLIENT_ADDR/24" dev c0
  ip -n "$NS_ROUTER" addr add 10.77.1.1/24 dev rc
  ip -n "$NS_ROUTER" addr add 10.77.2.1/24 dev rs
  ip -n "$NS_SERVER" addr add "$SERVER_ADDR/24" dev s0
  ip -n "$NS_CLIENT" link set c0 up
  ip -n "$NS_ROUTER" link set rc up
  ip -n "$NS_ROUTER" link set rs up
  ip -n "$NS_SERVER" link set s0 up
  ip -n "$NS_CLIENT" route add default via 10.77.1.1
  ip -n "$NS_SERVER" route add default via 10.77.2.1
  ip netns exec "$NS_ROUTER" sysctl -q -w net.ipv4.ip_forward=1
}

# netns_shape MBIT: the same token bucket on both router egresses. The
# bucket holds a few full frames (more at higher rates, where the timer
# granularity needs them); the queue behind it holds 20 ms at the rate.
netns_shape() {
  local mbit=$1 dev burst
  burst=$((mbit * 1000000 / 8 / 250))   # 4 ms worth
  [ "$burst" -lt 15140 ] && burst=15140
  for dev in rc rs; do
    tc -n "$NS_ROUTER" qdisc replace dev "$dev" root tbf rate "${mbit}mbit" \
      burst "$burst" latency 20ms || return 1
  done
}

# netns_down: removes whatever netns_up created; safe to call twice.
netns_down() {
  local ns
  for ns in "$NS_CLIENT" "$NS_ROUTER" "$NS_SERVER"; do
    if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  NS_CLIENT="" NS_ROUTER="" NS_SERVER=""
}
