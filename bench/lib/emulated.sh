# shellcheck shell=bash
# The engine and iperf3 on the same emulated link (linkemu.sh), one after
# the other, each against the link's own per-packet log:
#   TCP down/up, 1 and 4 connections, RTT 20/50/100 ms × 10/50/200 Mbit/s
#     (and at 100 ms × 200 Mbit/s one connection with -w 4096, one upload
#     with -l 1000000): the engine's per-second lines after the first (the
#     warm-up), one by one and on average, against what the link delivered
#     in order (download) or what first reached the server, in order or
#     not (upload: the log towards it) over each line's span
#     (linkemu_lines.py), and iperf3's receiver
#     figure (first second omitted) against its streams' in-order delivery
#     over its steady part; both beside the payload that left the
#     bottleneck (after a loss, bytes that crossed the link wait for the
#     retransmission before any receiver can count them);
#   UDP loss (0.1, 1, 5 %, random and in bursts of 4) against the share of
#     the flow's datagrams the link dropped, and jitter (uniform ±2 and
#     ±10 ms) against the link's own delays: the engine's (a record's mean
#     change of transit) against their mean change, iperf3's (the RFC 3550
#     running estimate at its end) against that estimate over them; the
#     engine through varno-runner, which shows its loss and jitter;
#   pulse windows against the link rate; rate steps down and up for every
#     engine test kind (section_emulated_step).
# The bottleneck queue holds one RTT (at least 20 ms) at the rate.

now_ms() { date +%s%3N; }

# emu_window DIR FROM_MS TO_MS PROTO PORT [MIN_PAYLOAD [streams]]: "rate_bps
# drop_pct jitter_ms offered jitter_mean_ms", and with streams their
# in-order rate_bps after it.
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
  /usr/bin/python3 "$here/bench/lib/bench_json.py" runner-final "$1.json" "$2" 2>/dev/null
}
# runner_span PREFIX: "FROM TO", the wall ms the final's span covers.
runner_span() {
  /usr/bin/python3 "$here/bench/lib/bench_json.py" runner-span "$1.json" 2>/dev/null
}
# iperf_udp PREFIX FIELD: lost_percent or jitter_ms of an iperf3 UDP run.
iperf_udp() {
  /usr/bin/python3 "$here/bench/lib/bench_json.py" iperf-udp "$1.out" "$2" 2>/dev/null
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
  local logdir=down truth=in-order
  [ "$dir" = up ] && logdir=up truth=first-arrival
  p="$EMU_DIR/tcp-$dir-$n-$w-$l"
  engine "$p" "$EMU_C" -s "$EMU_ADDR" -p "$VS_PORT" -t "$SECS" -n 5 -w "$w" -P "$n" -l "$l" -m 0 \
    -u 1 -d "$d" -b 0
  t0=$(now_ms)
  iperf "$p-iperf" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$SECS" -O 1 -P "$n" "${rev[@]}"
  t1=$(now_ms)
  # iperf3's window: "DEPARTED_BPS DROP JITTER OFFERED JITTER_MEAN IN_ORDER_BPS".
  local tio
  read -r ti _ _ _ _ tio < <(emu_window "$logdir" "$t0+1000" "$t1-0" 6 "$IPERF_PORT" 1 streams) ||
    true
  e=$(engine_steady "$p") i=$(iperf_received "$p-iperf")
  # The engine's lines: "mean ÷TRUTH ÷DEPARTED worst |LINE ÷ TRUTH - 1|
  # DEPARTED_BPS".
  local lm lw
  read -r _ lm re _ lw te < <(/usr/bin/python3 "$here/bench/lib/linkemu_lines.py" \
    "$EMU_DIR/down.log" "$VS_PORT" "$dir" "$p.out" "$p.err" "$SECS" "$EMU_DIR/up.log" | tail -1) ||
    true
  # Both against what their receivers could count, the link's departures
  # beside it (they differ by what waits out of order at the two ends).
  row "Emulated link" "TCP $dir $n conn, RTT $rtt ms, $mbit Mbit/s$opts: Mbit/s (÷ $truth truth; ÷ departures)" \
    "$(mbit "$e") (${lm:-n/a}; ${re:-n/a}); final $(mbit "$(engine_final "$p")")" \
    "$(mbit "$i") ($(ratio "$i" "$tio"); $(ratio "$i" "$ti"))" "$(mbit "$te")/$(mbit "$ti")" \
    "0.98–1.02 of $truth" "$(within "$lm" 0.98 1.02)"
  row "Emulated link" "TCP $dir $n conn, RTT $rtt ms, $mbit Mbit/s$opts: worst line ÷ $truth truth" \
    "$(fmt 2 "$(calc "${lw:-0} * 100")") %" "" "" "≤ 2 %" "$(at_most "$(calc "${lw:-1} * 100")" 2)"
}

grid_udp() {
  local label=$1 dir=$2 p=$3 t0 t1 truth el ej il ij logdir=$2 rev=()
  [ "$dir" = down ] && rev=(-R)
  t0=$(now_ms)
  [ -z "${UDP_RESTART_STEPS:-}" ] || emu_restart_steps
  runner_run "$p" "udp-$dir" --time "$SECS" --bandwidth 10M --packet-size 1400
  t1=$(now_ms)
  # A download's loss and jitter are the engine's over its measured span
  # (the final's stamp less its length): the datagrams that reached the
  # link one way's delay (EMU_ONEWAY_MS) before they reached the engine. An
  # upload's are varno-server's over the whole stream.
  local from=$t0 to=$t1 span
  if [ "$dir" = down ] && span=$(runner_span "$p"); then
    read -r from to <<<"$span"
    from=$((from - ${EMU_ONEWAY_MS:-0})) to=$((to - ${EMU_ONEWAY_MS:-0}))
  fi
  truth=$(emu_window "$logdir" "$from" "$to" 17 "$VS_PORT" 1000)
  el=$(runner_final "$p" loss_percent) ej=$(runner_final "$p" jitter_ms)
  # iperf3 now and then ends a run on a lossy link without its figures
  # (its results exchange over the lossy control connection fails): one
  # more try, the truth then from that run's own window.
  local attempt itruth
  for attempt in 1 2; do
    t0=$(now_ms)
    [ -z "${UDP_RESTART_STEPS:-}" ] || emu_restart_steps
    iperf "$p-iperf" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$SECS" -u -l 1400 -b 10M "${rev[@]}"
    t1=$(now_ms)
    il=$(iperf_udp "$p-iperf" lost_percent) ij=$(iperf_udp "$p-iperf" jitter_ms)
    [ -z "$il" ] || break
    note "iperf3 UDP $dir ($4): no figures in attempt $attempt"
  done
  itruth=$(emu_window "$logdir" "$t0" "$t1" 17 "$IPERF_PORT" 1000)
  local tl tj tm itl itj
  read -r _ tl tj _ tm <<<"$truth"
  read -r _ itl itj _ _ <<<"$itruth"
  if [ "$label" = loss ]; then
    local de di
    de=$(calc "$el - $tl") di=$(calc "$il - $itl")
    row "Emulated link" "UDP $dir loss $4: % (log's)" "$(fmt 3 "$el") ($(fmt 3 "$tl"))" \
      "$(fmt 3 "$il") ($(fmt 3 "$itl"))" "$(fmt 3 "$de") pt" "±0.1 pt" "$(within "$de" -0.1 0.1)"
  else
    # Ours against the mean change of the link's delays (its records'
    # measure; the RFC 3550 estimate over the same run beside it), iperf3's
    # against the RFC 3550 estimate of its own run.
    local de
    de=$(calc "$ej - $tm")
    local tol
    tol=$(calc "($tm * 0.1 > 0.5) ? $tm * 0.1 : 0.5")
    row "Emulated link" "UDP $dir jitter $4: ms (log's mean change; RFC 3550)" \
      "$(fmt 2 "$ej") ($(fmt 2 "$tm"); $(fmt 2 "$tj"))" "$(fmt 2 "$ij") (RFC $(fmt 2 "$itj"))" \
      "$(fmt 2 "$de") ms" "±max(0.5 ms, 10 %)" "$(within "$de" "-$tol" "$tol")"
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
      EMU_ONEWAY_MS=10
      emu_link_up "$BENCH_WORK/emu-loss-$loss-$kind" --delay 10 --loss "$loss_arg" ||
        { skip_row "$s" "loss link did not start"; emu_link_down; continue; }
      for dir in up down; do grid_udp loss "$dir" "$EMU_DIR/udp-$dir" "$loss % $kind"; done
      emu_link_down
    done
  done
  # An outage over the upload's last second: no datagram arrives after the
  # lost ones to show the gap (the upload end, dropped too, passes on a
  # retransmission after it).
  if [[ $parts == *,udp,* ]]; then
    if emu_link_up "$BENCH_WORK/emu-tail" --delay 10 --queue 20 \
      --up-rate "0:1G,$((SECS - 1)):0,$((SECS + 1)):1G"; then
      UDP_RESTART_STEPS=1 grid_udp loss up "$EMU_DIR/udp-up" "outage over the last second"
    else
      skip_row "$s" "tail-outage link did not start"
    fi
    emu_link_down
  fi
  local j
  for j in $jitters; do
    EMU_ONEWAY_MS=20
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

# Rate steps: every engine test kind, and iperf3's TCP and UDP downloads,
# through one schedule, a step down and a step up (VARNO_EMU_STEP_HIGH and
# VARNO_EMU_STEP_LOW Mbit/s, default 100 → 20 → 100, at 4 s and 7 s of a
# 9 s test), each run judged against the link's log by linkemu_steps.py:
# every per-second line against what a client of its kind could count over
# that line's interval, and the first whole report after each step against
# the step's new rate. UDP is sent at 1.2 times the high rate and the pulses
# at 1.5 times, so the link is the bottleneck all through; the tcp-down run
# is made again with a queue of 200 ms, to show what TCP itself does after a
# step down into a deep queue.
STEP_DOWN_S=4 STEP_UP_S=7 STEP_TIME_S=9 STEP_DELAY_MS=10

# step_run LABEL KIND PREFIX PORT T0 HIGH LOW: the rows of one run (KIND as
# linkemu_steps.py takes it), the steps counted from T0 (wall ms).
step_run() {
  local label=$1 kind=$2 p=$3 port=$4 t0=$5 hi=$6 lo=$7 out n mean worst w new end e t after
  local s="Emulated link" what
  out=$(/usr/bin/python3 "$here/bench/lib/linkemu_steps.py" "$kind" "$p.json" "$EMU_DIR" "$port" \
    "$t0" "$((t0 + STEP_DOWN_S * 1000)):${lo}e6,$((t0 + STEP_UP_S * 1000)):${hi}e6" \
    $((STEP_DELAY_MS + 15)) 2>"$p.steps.err") || true
  printf '%s\n' "$out" >"$p.steps"
  read -r _ n mean worst < <(grep '^summary ' <<<"$out") || true
  if [ -z "${n:-}" ] || [ "$n" = 0 ]; then
    row "$s" "step $hi→$lo→$hi Mbit/s: $label" "no lines: $(head -c 200 "$p.steps.err" "$p.err" 2>/dev/null | tr '\n' ' ')" "" "" "" "n/a"
    return
  fi
  row "$s" "step $hi→$lo→$hi Mbit/s: $label lines ÷ log's truth (mean; worst line)" \
    "$mean; worst $(fmt 2 "$(calc "$worst * 100")") % ($n lines)" "" "" "0.98–1.02; worst ≤ 2 %" \
    "$(awk -v m="$mean" -v w="$worst" 'BEGIN { print (m >= 0.98 && m <= 1.02 && w <= 0.02) ? "yes" : "missed" }')"
  while read -r _ w new end e t after; do
    what="down to $lo"
    [ "$w" = "$((t0 + STEP_UP_S * 1000))" ] && what="up to $hi"
    if [ "$end" = 0 ]; then
      row "$s" "step $what: $label first whole report (log's)" "none" "$(mbit "$new")" "" "0.95–1.05" "n/a"
      continue
    fi
    row "$s" "step $what: $label first whole report, +$after ms (log's)" \
      "$(fmt 2 "$(calc "$e / 1e6")") ($(fmt 2 "$(calc "$t / 1e6")"))" "$(mbit "$new")" "$(ratio "$e" "$new")" "0.95–1.05" \
      "$(within "$(ratio "$e" "$new")" 0.95 1.05)"
  done < <(grep '^step ' <<<"$out")
}

# step_kind KIND HIGH LOW QUEUE: one run of KIND (a runner test name, or
# iperf-tcp-down / iperf-udp-down) through the schedule, and its rows.
step_kind() {
  local kind=$1 hi=$2 lo=$3 queue=$4 p="$EMU_DIR/step-$1" t0 args=() port=$VS_PORT
  case $kind in
    udp-*) args=(--bandwidth "$((hi * 12 / 10))M" --packet-size 1400) ;;
    pulse-*) args=(--bandwidth "$((hi * 15 / 10))M" --packet-size 1400) ;;
    multi-*) args=(--servers "$EMU_ADDR:$VS_PORT,$EMU_ADDR:$VS_PORT") ;;
    iperf-tcp-down) args=(-R) ;;
    iperf-udp-down) args=(-R -u -b "$((hi * 12 / 10))M" -l 1400) ;;
  esac
  t0=$(now_ms)
  emu_restart_steps
  if [[ $kind == iperf-* ]]; then
    iperf "$p" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$STEP_TIME_S" "${args[@]}"
    cp "$p.out" "$p.json"
    port=$IPERF_PORT
  else
    runner_run "$p" "$kind" --time "$STEP_TIME_S" "${args[@]}"
  fi
  step_run "${kind/iperf-/iperf3 }, queue $queue ms:" "$kind" "$p" "$port" "$t0" "$hi" "$lo"
}

section_emulated_step() {
  local hi=${VARNO_EMU_STEP_HIGH:-100} lo=${VARNO_EMU_STEP_LOW:-20} kind queue
  # VARNO_EMU_STEP_KINDS: which runs (tcp-down-deep: tcp-down with the deep queue).
  local kinds=${VARNO_EMU_STEP_KINDS:-tcp-down tcp-up udp-down udp-up pulse-down pulse-up \
multi-down multi-up iperf-tcp-down iperf-udp-down tcp-down-deep}
  for queue in 40 200; do
    local here_kinds=()
    for kind in $kinds; do
      if [ "$queue" = 200 ]; then
        [ "$kind" = tcp-down-deep ] && here_kinds+=(tcp-down)
      elif [ "$kind" != tcp-down-deep ]; then
        here_kinds+=("$kind")
      fi
    done
    [ ${#here_kinds[@]} -gt 0 ] || continue
    emu_link_up "$BENCH_WORK/emu-step-$queue" \
      --rate "0:${hi}M,$STEP_DOWN_S:${lo}M,$STEP_UP_S:${hi}M" --delay "$STEP_DELAY_MS" \
      --queue "$queue" || { emu_link_down; skip_row "Emulated link" "step link did not start"; return; }
    for kind in "${here_kinds[@]}"; do step_kind "$kind" "$hi" "$lo" "$queue"; done
    emu_link_down
  done
}
