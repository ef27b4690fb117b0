# shellcheck shell=bash
# Report timing over a 20 s loopback TCP download (5 s with --quick): the
# standard deviation of the interval lengths the engine's progress lines
# carry, and of the gaps between the moments those lines arrive, beside the
# spread of iperf3's interval lengths in the same kind of run.

section_timing() {
  local s="Report timing" secs=20
  [ "$QUICK" = 1 ] && secs=5
  start_varno_server timing "" 127.0.0.1 || { skip_row "$s" "varno-server did not start"; return; }
  start_iperf_server timing-iperf "" 127.0.0.1 || { skip_row "$s" "iperf3 did not start"; return; }
  local e="$BENCH_WORK/timing" i="$BENCH_WORK/timing-iperf"
  # Stamps every line with a monotonic clock as it arrives on the pipe.
  /usr/bin/python3 "$here/bench/lib/stamp_lines.py" "$ENGINE_DIR/libvarnokex.so" \
    -s 127.0.0.1 -p "$VS_PORT" -t "$secs" -n 5 -w 0 -P 1 -l 0 -m 0 -u 1 -d 0 -b 0 \
    >"$e.stamped" 2>"$e.err" || true
  cut -d' ' -f2- "$e.stamped" >"$e.out"
  iperf "$i" "" -c 127.0.0.1 -p "$IPERF_PORT" -t "$secs" -O 1 -R
  local n es gs is
  n=$(engine_interval_ms "$e" | wc -l)
  es=$(engine_interval_ms "$e" | stddev)
  gs=$(awk '$2 ~ /^tstp::1::/ { if (prev != "") print $1 - prev; prev = $1 }' "$e.stamped" | stddev)
  is=$(iperf_interval_ms "$i" | stddev)
  row "$s" "interval length std dev, ms ($n reports, ${secs} s)" "$(fmt 2 "$es")" \
    "$(fmt 2 "$is")" "$(ratio "$es" "$is")" "≤ 5 ms" "$(at_most "$es" 5)"
  row "$s" "gap between report lines std dev, ms" "$(fmt 2 "$gs")" "—" "" "≤ 5 ms" \
    "$(at_most "$gs" 5)"
}
