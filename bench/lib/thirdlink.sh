# shellcheck shell=bash
# The engine and iperf3 on a link of Debian's tools, not ours
# (testing/third_link.sh: tbf for the rate with a queue of one round trip,
# vde_switch + wirefilter for one-way delay, uniform jitter and random loss
# each way), one after the other, ROUNDS times, every per-interval line of
# each against what the receiver got, from tcpdump in the receiver's own
# namespace (thirdlink_lines.py; testing/pcap_series.py reads the capture):
#   20 Mbit/s RTT 40 ms; 50 Mbit/s RTT 100 ±5 ms; 10 Mbit/s RTT 60 ms with
#   1 % loss; 50 → 10 Mbit/s at 3 s (RTT 40 ms); TCP down and up, 1 and 4
#   connections.
# VARNO_TL_DIRS, VARNO_TL_CONNS and VARNO_TL_POINTS pick a part of the grid,
# VARNO_TL_CC sets both hosts' congestion control, and VARNO_TL_KEEP (a
# folder) keeps every run's lines and JSON.
# The engine through varno-runner (its records stamped on the wall clock);
# iperf3 3.x against its own server (-J, --get-server-output), the
# receiver's intervals: the server's on an upload, the client's on a
# download. A download's truth is the client's in-order payload, an
# upload's the server's first arrivals (in order or not). Each row has the
# worst line after the first over all rounds, with its sign, and the worst
# final.

tl_addr=10.79.0.2

# tl_up WORKDIR RATE DELAY JITTER LOSS [CC]: the link, varno-server
# (VS_PORT) and an iperf3 server (-J; IPERF_PORT) in its server namespace.
tl_up() {
  TL_SEQ=$((${TL_SEQ:-0} + 1))
  TL_NAME="vtl$$x$TL_SEQ" TL_DIR=$1
  shift
  mkdir -p "$TL_DIR"
  "$here/testing/third_link.sh" up "$TL_NAME" "$TL_DIR" "$@" "${VARNO_TL_CC:-}" "$BASHPID" \
    >"$TL_DIR/up.log" 2>&1 || { note "third-party link: $(cat "$TL_DIR/up.log")"; return 1; }
  start_varno_server "tl-vs$TL_SEQ" "$TL_NAME-s" "$tl_addr" || return 1
  local log="$BENCH_WORK/tl-iperf$TL_SEQ"
  IPERF_PORT=$(free_port "$tl_addr" "$TL_NAME-s")
  proc_start "$log" ip netns exec "$TL_NAME-s" iperf3 -s -J -B "$tl_addr" -p "$IPERF_PORT"
  wait_for_port "$tl_addr" "$IPERF_PORT" 50 "$TL_NAME-c" && return 0
  note "iperf3 server did not start"
  return 1
}
tl_down() {
  proc_stop_all
  [ -z "${TL_NAME:-}" ] || "$here/testing/third_link.sh" down "$TL_NAME" "$TL_DIR" || true
  TL_NAME=""
}

# tl_run TOOL DIR CONNS PREFIX [STEP_TO_MBIT]: one run of TOOL (engine or
# iperf3), captured at the receiver; its lines against the capture go to
# PREFIX.lines. With a step, the rate changes 3 s after the start.
tl_run() {
  local tool=$1 dir=$2 n=$3 p=$4 step=${5:-} side=c receiver=10.79.0.1 port time=$SECS rev=()
  [ "$dir" = up ] && side=s receiver=$tl_addr
  [ "$dir" = down ] && rev=(-R)
  [ -z "$step" ] || time=$((SECS + 3))
  rm -f "$p.pcap"
  "$here/testing/third_link.sh" capture "$TL_NAME" "$TL_DIR" "$side" "$p.pcap" || return 0
  local stepper=""
  if [ -n "$step" ]; then
    (sleep 3 && "$here/testing/third_link.sh" rate "$TL_NAME" "$TL_DIR" "$step") &
    stepper=$!
  fi
  if [ "$tool" = engine ]; then
    port=$VS_PORT
    timed "$p" ip netns exec "$TL_NAME-c" "$ENGINE_DIR/varno-runner" "tcp-$dir" \
      --server "$tl_addr:$VS_PORT" --time "$time" --conns "$n" --json "$p.json" --quiet || true
  else
    port=$IPERF_PORT
    timed "$p" ip netns exec "$TL_NAME-c" iperf3 -c "$tl_addr" -p "$IPERF_PORT" -t "$time" -P "$n" \
      "${rev[@]}" -J --get-server-output || true
    cp "$p.out" "$p.json"
  fi
  [ -z "$stepper" ] || wait "$stepper" || true
  "$here/testing/third_link.sh" uncapture "$TL_NAME" "$TL_DIR" >"$p.drops" || true
  /usr/bin/python3 "$here/bench/lib/thirdlink_lines.py" "$tool" "$p.json" "$p.pcap" "$receiver" \
    "$port" "$dir" >"$p.lines" 2>"$p.lines.err" || true
  [ -z "${VARNO_TL_KEEP:-}" ] || { mkdir -p "$VARNO_TL_KEEP" && cp "$p".* "$VARNO_TL_KEEP/"; }
  rm -f "$p.pcap"
}

# tl_worst FILES...: "WORST_LINE_% WORST_FINAL_% LINES WORST_OTHER_%
# WORST_STAMPS_%" over the runs' summaries (each the value furthest from 0,
# with its sign; the fourth against the other measure, unsigned; the last
# within the engine's whole-ms stamps).
tl_worst() {
  awk 'function a(x) { return x < 0 ? -x : x }
       $1 == "summary" { n += $2
         if (w == "" || a($3) > a(w)) w = $3
         if ($4 != "n/a" && (f == "" || a($4) > a(f))) f = $4
         if ($5 > o) o = $5
         if (s == "" || a($6) > a(s)) s = $6 }
       END { if (n > 0) printf "%s %s %d %.3f %s\n", w, (f == "" ? "n/a" : f), n, o, s }' "$@"
}

# tl_point LABEL DIR CONNS [STEP_TO_MBIT]: ROUNDS runs of each tool
# (alternating) on the link that is up, and the row.
tl_point() {
  local label=$1 dir=$2 n=$3 step=${4:-} r ew ef en eo es iw if in io other="first-arrival"
  local base="$TL_DIR/tcp-$dir-$n"
  for r in $(seq "$ROUNDS"); do
    if [ -n "$step" ]; then
      "$here/testing/third_link.sh" rate "$TL_NAME" "$TL_DIR" "$TL_RATE"
      sleep 1
    fi
    tl_run engine "$dir" "$n" "$base-engine-$r" "$step"
    [ -z "$step" ] || { "$here/testing/third_link.sh" rate "$TL_NAME" "$TL_DIR" "$TL_RATE"; sleep 1; }
    tl_run iperf3 "$dir" "$n" "$base-iperf-$r" "$step"
  done
  read -r ew ef en eo es < <(tl_worst "$base"-engine-*.lines) || true
  read -r iw if in io _ < <(tl_worst "$base"-iperf-*.lines) || true
  [ "$dir" = up ] && other="in-order"
  local met="n/a"
  if [ -n "${ew:-}" ]; then
    met=$(awk -v w="$es" -v f="$ef" 'BEGIN { w = w < 0 ? -w : w; f = f < 0 ? -f : f
      print (w <= 1.5 && f != "n/a" && f <= 0.5) ? "yes" : "NO" }')
  fi
  row "Third-party link" "TCP $dir $n conn, $label: worst line after the first, % off the receiver's capture (ours: within its ms stamps; worst final; worst line against its $other bytes)" \
    "${ew:-n/a} % (${es:-n/a} %; ${ef:-n/a} %; ${eo:-n/a} %), ${en:-0} lines" \
    "iperf3 ${iw:-n/a} % (${if:-n/a} %; ${io:-n/a} %), ${in:-0} lines" "" "≤ 1.5 % (≤ 0.5 %)" "$met"
}

section_thirdlink() {
  local s="Third-party link" dir n t
  for t in vde_switch wirefilter tcpdump tc; do
    command -v "$t" >/dev/null || { skip_row "$s" "$t is missing (scripts/deps.sh installs it)"; return; }
  done
  local dirs=${VARNO_TL_DIRS:-down up} conns=${VARNO_TL_CONNS:-1 4}
  # "LABEL RATE DELAY JITTER LOSS [STEP_TO]": one-way delay and jitter.
  local points=(
    "20 Mbit/s, RTT 40 ms|20 20 0 0"
    "50 Mbit/s, RTT 100 ±5 ms|50 50 2.5 0"
    "10 Mbit/s, RTT 60 ms, 1 % loss|10 30 0 1"
    "50 → 10 Mbit/s at 3 s, RTT 40 ms|50 20 0 0 10"
  )
  [ "$QUICK" = 1 ] && points=("${points[0]}" "${points[3]}")
  # VARNO_TL_POINTS: which of them (1-4, in this order).
  if [ -n "${VARNO_TL_POINTS:-}" ]; then
    local picked=() k
    for k in $VARNO_TL_POINTS; do picked+=("${points[k - 1]}"); done
    points=("${picked[@]}")
  fi
  local point label rate delay jitter loss step
  for point in "${points[@]}"; do
    label=${point%%|*}
    read -r rate delay jitter loss step <<<"${point#*|}"
    [ -z "${VARNO_TL_CC:-}" ] || label="$label, $VARNO_TL_CC"
    TL_RATE=$rate
    tl_up "$BENCH_WORK/tl-$rate-$delay-$loss-${step:-0}" "$rate" "$delay" "$jitter" "$loss" ||
      { skip_row "$s" "link $label did not start"; tl_down; continue; }
    for dir in $dirs; do
      for n in $conns; do tl_point "$label" "$dir" "$n" "$step"; done
    done
    tl_down
  done
}
