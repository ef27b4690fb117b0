# UDP upload pacing on loopback: 1400-byte datagrams at 10, 100 and 1000
# Mbit/s, achieved over requested, the engine (figure measured by
# varno-server) beside `iperf3 -u -b` (its receiver figure). The reference
# server listens on 127.0.0.2: on one host the engine's UDP socket binds the
# server's port number on its own address.
#
# Target: within 1 % of the request up to 100 Mbit/s, 2 % at 1 Gbit/s, and
# at least as close as iperf3.

section_udp_pacing() {
  local s="UDP pacing"
  if ! "$ENGINE_DIR/varno-server" --help 2>&1 | grep -q UDP; then
    skip_row "$s" "varno-server has no UDP modes in this build"
    return
  fi
  start_varno_server udp-lo "" 127.0.0.2 || { skip_row "$s" "varno-server did not start"; return; }
  start_iperf_server udp-lo-iperf "" 127.0.0.1 || { skip_row "$s" "iperf3 did not start"; return; }
  local mbit e i bps ef if_ er ir tol met
  for mbit in 10 100 1000; do
    bps=$((mbit * 1000000))
    e="$BENCH_WORK/udp-pace-$mbit" i="$e-iperf"
    engine "$e" "" -s 127.0.0.2 -p "$VS_PORT" -t "$SECS" -n 5 -w 0 -P 1 -l 1400 -m 0 -u 0 -d 1 \
      -b "$bps"
    iperf "$i" "" -c 127.0.0.1 -p "$IPERF_PORT" -t "$SECS" -O 1 -u -l 1400 -b "${mbit}M"
    ef=$(engine_final "$e") if_=$(iperf_received "$i")
    er=$(ratio "$ef" "$bps") ir=$(ratio "$if_" "$bps")
    tol=0.01
    [ "$mbit" -ge 1000 ] && tol=0.02
    met=$(awk -v e="$er" -v i="$ir" -v t="$tol" 'BEGIN {
      if (e == "") { print "n/a"; exit }
      de = e - 1; if (de < 0) de = -de
      di = (i == "") ? 1e9 : i - 1; if (di < 0) di = -di
      print (de <= t && de <= di + 0.0005) ? "yes" : "NO" }')
    row "$s" "UDP up $mbit Mbit/s, achieved Mbit/s (÷ request)" "$(mbit "$ef") ($(fmt 4 "$er"))" \
      "$(mbit "$if_") ($(fmt 4 "$ir"))" "$er" "±$(calc "$tol * 100") %, ≤ iperf3's error" "$met"
  done
}
