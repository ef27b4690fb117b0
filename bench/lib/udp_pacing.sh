# shellcheck shell=bash
# UDP upload pacing on loopback: 1400-byte datagrams at 10, 100 and 1000
# Mbit/s, the achieved send rate over the requested one, the engine beside
# `iperf3 -u -b`. The engine's send rate comes from varno-server's line for
# the upload: the datagrams are numbered, so (highest number - 1) datagrams
# left in the time between the first and the last arrival, whether or not
# all arrived; iperf3's is its sender figure. Received rates are shown too:
# loss on a busy loopback makes them lower. The reference server listens on
# 127.0.0.2: on one host the engine's UDP socket binds the server's port
# number on its own address.
#
# Target: within 1 % of the request up to 100 Mbit/s, 2 % at 1 Gbit/s, and
# at least as close as iperf3.

# udp_engine PREFIX ADDR NS DIR(0 down, 1 up) MBIT: one engine UDP run;
# for an upload PREFIX.sent gets its send rate in bit/s (see above).
udp_engine() {
  local before k line
  before=$(grep -c "udp-upload datagrams" "$VS_ERR" || true)
  engine "$1" "$3" -s "$2" -p "$VS_PORT" -t "$SECS" -n 5 -w 0 -P 1 -l 1400 -m 0 -u 0 -d "$4" \
    -b "$(($5 * 1000000))"
  [ "$4" = 1 ] || return 0
  for k in $(seq 100); do
    [ "$(grep -c "udp-upload datagrams" "$VS_ERR" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  line=$(grep "udp-upload datagrams" "$VS_ERR" | tail -n +"$((before + 1))" | head -n 1)
  sed -n 's/.*highest_index=\([0-9]*\) .*span_ms=\([0-9]*\).*/\1 \2/p' <<<"$line" |
    awk '$2 > 0 { printf "%.0f\n", ($1 - 1) * 1400 * 8 / ($2 / 1000) }' >"$1.sent"
}

# udp_iperf PREFIX ADDR NS DIR MBIT: the same with iperf3 (-R for downloads).
udp_iperf() {
  local reverse=()
  [ "$4" = 0 ] && reverse=(-R)
  iperf "$1" "$3" -c "$2" -p "$IPERF_PORT" -t "$SECS" -O 1 -u -l 1400 -b "${5}M" "${reverse[@]}"
}

# Pacing scores: closeness to the requested rate PACE_BPS (0 is exact).
pace_score() {
  [ -n "$1" ] || return 0
  awk -v v="$1" -v r="$PACE_BPS" 'BEGIN { d = v / r - 1; if (d < 0) d = -d; printf "%.6f\n", -d }'
}
engine_pace_score() { pace_score "$(cat "$1.sent" 2>/dev/null)"; }
iperf_pace_score() { pace_score "$(iperf_json "$1" sent)"; }

section_udp_pacing() {
  local s="UDP pacing"
  if ! "$ENGINE_DIR/varno-server" --help 2>&1 | grep -q UDP; then
    skip_row "$s" "varno-server has no UDP modes in this build"
    return
  fi
  start_varno_server udp-lo "" 127.0.0.2 || { skip_row "$s" "varno-server did not start"; return; }
  start_iperf_server udp-lo-iperf "" 127.0.0.1 || { skip_row "$s" "iperf3 did not start"; return; }
  local mbit es er ir is e i tol met
  for mbit in 10 100 1000; do
    PACE_BPS=$((mbit * 1000000))
    best_of "$BENCH_WORK/udp-pace-$mbit" engine_pace_score udp_engine 127.0.0.2 "" 1 "$mbit"
    e=$BEST_PREFIX
    best_of "$BENCH_WORK/udp-pace-$mbit-iperf" iperf_pace_score udp_iperf 127.0.0.1 "" 1 "$mbit"
    i=$BEST_PREFIX
    es=$(cat "$e.sent" 2>/dev/null) is=$(iperf_json "$i" sent)
    er=$(ratio "$es" "$PACE_BPS") ir=$(ratio "$is" "$PACE_BPS")
    tol=0.01
    [ "$mbit" -ge 1000 ] && tol=0.02
    met=$(awk -v e="$er" -v i="$ir" -v t="$tol" 'BEGIN {
      if (e == "") { print "n/a"; exit }
      de = e - 1; if (de < 0) de = -de
      di = (i == "") ? 1e9 : i - 1; if (di < 0) di = -di
      print (de <= t && de <= di + 0.0005) ? "yes" : "missed" }')
    row "$s" "UDP up $mbit Mbit/s, sent Mbit/s (÷ request); received" \
      "$(mbit "$es") ($(fmt 4 "$er")); $(mbit "$(engine_final "$e")")" \
      "$(mbit "$is") ($(fmt 4 "$ir")); $(mbit "$(iperf_received "$i")")" "$er" \
      "±$(calc "$tol * 100") %, ≤ iperf3's error" "$met"
  done
}
