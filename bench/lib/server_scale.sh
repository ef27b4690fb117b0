# shellcheck shell=bash
# varno-server at scale (bench/server_scale): 1,000 TCP download sessions at
# 2 Mbit/s and 200 UDP download sessions at 1 Mbit/s at once on loopback,
# measured over 20 s (10 s and 100 + 20 sessions with --quick), then 10,000
# connections that never send a hello and one new test behind them.

section_server_scale() {
  local s="Server scale" out="$BENCH_WORK/server-scale"
  local tcp=1000 udp=200 secs=20 idle=10000
  [ "$QUICK" = 1 ] && { tcp=100; udp=20; secs=10; idle=1000; }
  [ -x "$BUILD/bench/server_scale" ] || { skip_row "$s" "bench/server_scale is not built"; return; }
  "$BUILD/bench/server_scale" --server "$ENGINE_DIR/varno-server" --tcp "$tcp" --udp "$udp" \
    --seconds "$secs" --idle "$idle" >"$out.out" 2>"$out.err" || true
  # "| figure | value |" lines of the program, one row each.
  local figure value
  while IFS='|' read -r _ figure value _; do
    figure=$(echo "$figure" | sed 's/^ *//; s/ *$//')
    value=$(echo "$value" | sed 's/^ *//; s/ *$//')
    case $figure in '' | figure | ---) continue ;; esac
    row "$s" "$figure" "$value" "" "" "" ""
  done <"$out.out"
}
