# shellcheck shell=bash
# varno-server at scale (bench/server_scale): 1,000 TCP download sessions at
# 2 Mbit/s and 200 UDP download sessions at 1 Mbit/s at once on loopback,
# measured over 20 s (10 s and 100 + 20 sessions with --quick), then 10,000
# connections that never send a hello and one new test behind them.
# Then bench/server_attacks: the server at its defaults under one attack at a
# time, its resident size and a well-behaved engine download beside each.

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
  [ -x "$BUILD/bench/server_attacks" ] || { skip_row "$s" "bench/server_attacks is not built"; return; }
  local after=60
  [ "$QUICK" = 1 ] && after=10
  "$BUILD/bench/server_attacks" --server "$ENGINE_DIR/varno-server" \
    --engine "$ENGINE_DIR/libvarnokex.so" --seconds 20 --after "$after" \
    >"$out-attacks.out" 2>"$out-attacks.err" || true
  # "| attack | idle | peak | after | sent | log | engine | server | diff |" rows.
  local attack idle peak rest sent log eng srv diff
  while IFS='|' read -r _ attack idle peak rest sent log eng srv diff _; do
    attack=$(echo "$attack" | sed 's/^ *//; s/ *$//')
    case $attack in '' | attack | ---*) continue ;; esac
    row "Server attacks" "$attack: RSS idle/peak/after, MiB" "$idle /$peak /$rest" "" "" \
      "peak ≤ 256, after ≤ 2× idle" "—"
    row "Server attacks" "$attack: engine vs server's count" "$eng" "$srv" "$diff" "within 2 %" "—"
  done <"$out-attacks.out"
}
