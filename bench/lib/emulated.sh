# shellcheck shell=bash
# The engine and iperf3 on the same emulated link (linkemu.sh), one after
# the other, each against the link's own per-packet log:
#   TCP down/up, 1 and 4 connections, RTT 20/50/100 ms × 10/50/200 Mbit/s
#     (and at 100 ms × 200 Mbit/s one connection with -w 4096, one upload
#     with -l 1000000): the engine's per-second lines after the first (the
#     warm-up), one by one and on average, against what the link delivered
#     in order (download) or what its acknowledgements confirmed (upload)
#     over each line's span (linkemu_lines.py), and iperf3's receiver
#     figure (first second omitted) against its streams' in-order delivery
#     over its steady part; both beside the payload that left the
#     bottleneck (after a loss, bytes that crossed the link wait for the
#     retransmission before any receiver can count them);
#   UDP loss (0.1, 1, 5 %, random and in bursts of 4) against the share of
#     the flow's datagrams the link dropped, and jitter (uniform ±2 and
#     ±10 ms) against the RFC 3550 jitter of the link's own delays; the
#     engine through varno-runner, which shows its loss and jitter;
#   pulse windows against the link rate; a rate step (50 → 10 Mbit/s).
# The bottleneck queue holds one RTT (at least 20 ms) at the rate.

now_ms() { date +%s%3N; }

# emu_window DIR FROM_MS TO_MS PROTO PORT [MIN_PAYLOAD [streams]]: "rate_bps
# drop_pct jitter_ms offered".
emu_window() {
  /usr/bin/python3 "$here/bench/lib/linkemu_window.py" "$EMU_DIR/$1.log" "$2" "$3" "$4" "$5" \
    "${6:-1}" "${7:-}"
}

# engine_steady PREFIX: mean of the progress lines after the first (bit/s).
engine_steady() {
  awk -F'::' '$1 ~ /tstp$/ && ($2 == 1 || $2 == 3) { n++; if (n > 1) { s += $3; k++ } }
              END { if (k > 0) printf "%.0f\n", s / k }' "$1.out"
}

# runner_final PREFIX FIELD: a figure of the runner's final (average_mbps,
# loss_percent, jitter_ms).
runner_final() {
  /usr/bin/python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["tests"][0]["final"][sys.argv[2]])' "$1.json" "$2" 2>/dev/null
}
# iperf_udp PREFIX FIELD: lost_percent or jitter_ms of an iperf3 UDP run.
iperf_udp() {
  /usr/bin/python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))["end"]
print(d.get("sum_received", d["sum"]).get(sys.argv[2], d["sum"][sys.argv[2]]))' "$1.out" "$2" 2>/dev/null
}

# runner PREFIX TEST ARGS...: varno-runner in the client namespace, JSON in PREFIX.json.
runner_run() {
  local prefix=$1
  shift
  timed "$prefix" ip netns exec "$EMU_C" "$ENGINE_DIR/varno-runner" "$@" \
    --server "$EMU_ADDR:$VS_PORT" --json "$prefix.json" --quiet || true
}

emu_link_up() {
  emu_up "$@" || return 1
  start_varno_server "emu-vs$EMU_SEQ" "$EMU_S" "$EMU_ADDR" || return 1
  start_iperf_server "emu-iperf$EMU_SEQ" "$EMU_S" "$EMU_ADDR" || return 1
}
emu_link_down() {
  proc_stop_all
  emu_down
}

# The truth windows are placed by the flow's own packets in the log. The
# engine's lines are set against the link over exactly their spans, from its
# measuring start (its "test finish" line less its final's span,
# linkemu_lines.py): the unmeasured first second lies between its first
# packet and that start.
# iperf3's steady part starts a second after its streams' first data reached
# the receiver (its omitted second) and ends with their last data; its
# control connection, before and after, is left out.
#
# grid_tcp RTT MBIT DIR CONNS [W [L]]: the engine with -w W (KiB) and -l L
# (bytes), 0 (the default) when not given; the label shows them.
grid_tcp() {
  local rtt=$1 mbit=$2 dir=$3 n=$4 d=0 rev=() p e i te ti re t0 t1
  local w=${5:-0} l=${6:-0} opts=""
  [ "$w" != 0 ] && opts+=", -w $w"
  [ "$l" != 0 ] && opts+=", -l $l"
  [ "$dir" = up ] && d=1 || rev=(-R)
  local logdir=down
  [ "$dir" = up ] && logdir=up
  p="$EMU_DIR/tcp-$dir-$n-$w-$l"
  engine "$p" "$EMU_C" -s "$EMU_ADDR" -p "$VS_PORT" -t "$SECS" -n 5 -w "$w" -P "$n" -l "$l" -m 0 \
    -u 1 -d "$d" -b 0
  t0=$(now_ms)
  iperf "$p-iperf" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$SECS" -O 1 -P "$n" "${rev[@]}"
  t1=$(now_ms)
  # iperf3's window: "DEPARTED_BPS DROP JITTER OFFERED IN_ORDER_BPS".
  local tio
  read -r ti _ _ _ tio < <(emu_window "$logdir" "$t0+1000" "$t1-0" 6 "$IPERF_PORT" 1 streams) ||
    true
  e=$(engine_steady "$p") i=$(iperf_received "$p-iperf")
  # The engine's lines: "mean ÷IN-ORDER ÷DEPARTED worst |LINE ÷ IN-ORDER - 1|
  # DEPARTED_BPS".
  local lm lw
  read -r _ lm re _ lw te < <(/usr/bin/python3 "$here/bench/lib/linkemu_lines.py" \
    "$EMU_DIR/down.log" "$VS_PORT" "$dir" "$p.out" "$p.err" "$SECS" "$EMU_DIR/up.log" | tail -1) ||
    true
  # Both against what their receivers could count, the link's departures
  # beside it (they differ by what waits out of order at the two ends).
  row "Emulated link" "TCP $dir $n conn, RTT $rtt ms, $mbit Mbit/s$opts: Mbit/s (÷ in-order truth; ÷ departures)" \
    "$(mbit "$e") (${lm:-n/a}; ${re:-n/a}); final $(mbit "$(engine_final "$p")")" \
    "$(mbit "$i") ($(ratio "$i" "$tio"); $(ratio "$i" "$ti"))" "$(mbit "$te")/$(mbit "$ti")" \
    "0.98–1.02 of in-order" "$(within "$lm" 0.98 1.02)"
  row "Emulated link" "TCP $dir $n conn, RTT $rtt ms, $mbit Mbit/s$opts: worst line ÷ in-order truth" \
    "$(fmt 2 "$(calc "${lw:-0} * 100")") %" "" "" "≤ 2 %" "$(at_most "$(calc "${lw:-1} * 100")" 2)"
}

grid_udp() {
  local label=$1 dir=$2 p=$3 t0 t1 truth el ej il ij logdir=$2 rev=()
  [ "$dir" = down ] && rev=(-R)
  t0=$(now_ms)
  runner_run "$p" "udp-$dir" --time "$SECS" --bandwidth 10M --packet-size 1400
  t1=$(now_ms)
  truth=$(emu_window "$logdir" "$t0" "$t1" 17 "$VS_PORT" 1000)
  el=$(runner_final "$p" loss_percent) ej=$(runner_final "$p" jitter_ms)
  t0=$(now_ms)
  iperf "$p-iperf" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$SECS" -u -l 1400 -b 10M "${rev[@]}"
  t1=$(now_ms)
  local itruth
  itruth=$(emu_window "$logdir" "$t0" "$t1" 17 "$IPERF_PORT" 1000)
  il=$(iperf_udp "$p-iperf" lost_percent) ij=$(iperf_udp "$p-iperf" jitter_ms)
  local tl tj itl itj
  read -r _ tl tj _ <<<"$truth"
  read -r _ itl itj _ <<<"$itruth"
  if [ "$label" = loss ]; then
    local de di
    de=$(calc "$el - $tl") di=$(calc "$il - $itl")
    row "Emulated link" "UDP $dir loss $4: % (log's)" "$(fmt 3 "$el") ($(fmt 3 "$tl"))" \
      "$(fmt 3 "$il") ($(fmt 3 "$itl"))" "$(fmt 3 "$de") pt" "±0.1 pt" "$(within "$de" -0.1 0.1)"
  else
    local de
    de=$(calc "$ej - $tj")
    local tol
    tol=$(calc "($tj * 0.1 > 0.5) ? $tj * 0.1 : 0.5")
    row "Emulated link" "UDP $dir jitter $4: ms (log's RFC 3550)" "$(fmt 2 "$ej") ($(fmt 2 "$tj"))" \
      "$(fmt 2 "$ij") ($(fmt 2 "$itj"))" "$(fmt 2 "$de") ms" "±max(0.5 ms, 10 %)" \
      "$(within "$de" "-$tol" "$tol")"
  fi
}

section_emulated() {
  local s="Emulated link"
  if ! emu_supported; then
    skip_row "$s" "$EMU_WHY"
    return
  fi
  local rtts="20 50 100" rates="10 50 200" rtt mbit dir n q
  [ "$QUICK" = 1 ] && rtts="50" rates="50"
  # VARNO_EMU_RTTS, VARNO_EMU_RATES, VARNO_EMU_DIRS, VARNO_EMU_CONNS: a part
  # of the TCP grid (ms, Mbit/s, down/up, connections).
  rtts=${VARNO_EMU_RTTS:-$rtts} rates=${VARNO_EMU_RATES:-$rates}
  local dirs=${VARNO_EMU_DIRS:-down up} conns=${VARNO_EMU_CONNS:-1 4}
  # VARNO_EMU_PARTS: which parts run (tcp, udp, pulse, step; default all).
  local parts=",${VARNO_EMU_PARTS:-tcp,udp,pulse,step},"
  [[ $parts == *,tcp,* ]] || rtts=""
  for rtt in $rtts; do
    for mbit in $rates; do
      q=$rtt
      [ "$q" -lt 20 ] && q=20
      emu_link_up "$BENCH_WORK/emu-tcp-$rtt-$mbit" --rate "${mbit}M" --delay $((rtt / 2)) \
        --queue "$q" || { skip_row "$s" "link $rtt ms $mbit Mbit/s did not start"; emu_link_down; continue; }
      for dir in $dirs; do
        for n in $conns; do grid_tcp "$rtt" "$mbit" "$dir" "$n"; done
      done
      # The largest bandwidth-delay product: one connection with a larger
      # receive buffer (-w 4096 KiB; the send buffer is fixed), and one
      # upload with 1 MB messages (-l), against the same link.
      if [ "$rtt" = 100 ] && [ "$mbit" = 200 ]; then
        for dir in $dirs; do
          [[ " $conns " == *" 1 "* ]] || continue
          grid_tcp "$rtt" "$mbit" "$dir" 1 4096
          [ "$dir" = up ] && grid_tcp "$rtt" "$mbit" "$dir" 1 0 1000000
        done
      fi
      emu_link_down
    done
  done

  local loss kind loss_arg losses="0.1 1 5" jitters="2 10"
  [[ $parts == *,udp,* ]] || losses="" jitters=""
  for loss in $losses; do
    for kind in random bursty; do
      loss_arg=$loss
      [ "$kind" = bursty ] && loss_arg="$loss:4"
      emu_link_up "$BENCH_WORK/emu-loss-$loss-$kind" --delay 10 --loss "$loss_arg" ||
        { skip_row "$s" "loss link did not start"; emu_link_down; continue; }
      for dir in up down; do grid_udp loss "$dir" "$EMU_DIR/udp-$dir" "$loss % $kind"; done
      emu_link_down
    done
  done
  local j
  for j in $jitters; do
    emu_link_up "$BENCH_WORK/emu-jitter-$j" --delay 20 --jitter "$j" ||
      { skip_row "$s" "jitter link did not start"; emu_link_down; continue; }
    for dir in up down; do grid_udp jitter "$dir" "$EMU_DIR/udp-$dir" "uniform ±$j ms"; done
    emu_link_down
  done

  if [[ $parts != *,pulse,* ]]; then
    [[ $parts != *,step,* ]] || section_emulated_step
    return 0
  fi
  # Pulse windows sent at 50 Mbit/s into a 20 Mbit/s link: each window
  # arrives at the link's rate (payload share 1400/1428 of a datagram).
  emu_link_up "$BENCH_WORK/emu-pulse" --rate 20M --delay 10 --queue 200 || { emu_link_down; return; }
  local ideal p r
  ideal=$(calc "20e6 * 1400 / 1428")
  for dir in down up; do
    p="$EMU_DIR/pulse-$dir"
    runner_run "$p" "pulse-$dir" --time 3 --bandwidth 50M --packet-size 1400
    r=$(ratio "$(calc "$(runner_final "$p" average_mbps) * 1e6")" "$ideal")
    row "$s" "pulse $dir into 20 Mbit/s: window Mbit/s (link payload rate)" \
      "$(runner_final "$p" average_mbps)" "$(mbit "$ideal")" "$r" "0.98–1.02" "$(within "$r" 0.98 1.02)"
  done
  emu_link_down

  [[ $parts != *,step,* ]] || section_emulated_step
}

# A rate step 50 → 10 Mbit/s two seconds in: the first whole report after
# the step against the new rate's goodput, for the engine's TCP and UDP
# downloads and iperf3's TCP download.
section_emulated_step() {
  local s="Emulated link" p t0 line want
  emu_link_up "$BENCH_WORK/emu-step" --rate 0:50M,2:10M --delay 10 --queue 40 ||
    { emu_link_down; skip_row "$s" "step link did not start"; return; }
  want=$(calc "10e6 * 1448 / 1500")
  p="$EMU_DIR/step-tcp"
  emu_restart_steps
  engine "$p" "$EMU_C" -s "$EMU_ADDR" -p "$VS_PORT" -t 5 -n 5 -w 0 -P 1 -l 0 -m 0 -u 1 -d 0 -b 0
  # Progress lines carry the interval's end in TOTAL_MS: the first that
  # starts at least 100 ms after the step (2000 ms).
  line=$(awk -F'::' '$1 ~ /tstp$/ && $2 == 1 && $6 - $4 >= 2100 { print $3; exit }' "$p.out")
  row "$s" "step 50→10 Mbit/s at 2 s: engine TCP down, first whole report" "$(mbit "$line")" \
    "$(mbit "$want")" "$(ratio "$line" "$want")" "0.95–1.05" "$(within "$(ratio "$line" "$want")" 0.95 1.05)"
  p="$EMU_DIR/step-iperf"
  emu_restart_steps
  iperf "$p" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t 5 -R
  line=$(/usr/bin/python3 -c 'import json, sys
for i in json.load(open(sys.argv[1]))["intervals"]:
    if i["sum"]["start"] >= 2.5:
        print("%.0f" % i["sum"]["bits_per_second"]); break' "$p.out" 2>/dev/null)
  row "$s" "step 50→10 Mbit/s: iperf3 TCP down, first whole report" "$(mbit "$line")" \
    "$(mbit "$want")" "$(ratio "$line" "$want")" "0.95–1.05" "$(within "$(ratio "$line" "$want")" 0.95 1.05)"
  p="$EMU_DIR/step-udp"
  emu_restart_steps
  runner_run "$p" udp-down --time 5 --bandwidth 30M --packet-size 1400
  want=$(calc "10e6 * 1400 / 1428")
  line=$(/usr/bin/python3 -c 'import json, sys
for x in json.load(open(sys.argv[1]))["tests"][0]["samples"]:
    if x["t"] >= 3.2:
        print("%.0f" % (x["mbps"] * 1e6)); break' "$p.json" 2>/dev/null)
  row "$s" "step 50→10 Mbit/s: engine UDP down (30 Mbit/s sent), first whole report" \
    "$(mbit "$line")" "$(mbit "$want")" "$(ratio "$line" "$want")" "0.95–1.05" \
    "$(within "$(ratio "$line" "$want")" 0.95 1.05)"
  emu_link_down
}
