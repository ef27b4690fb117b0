# shellcheck shell=bash
# Figures and table rows of the benchmark sections (sourced by bench/run,
# after scripts/lib/common.sh, which starts and stops their processes).
#
# Every section measures ours and the reference tool side by side and adds
# rows with `row`; bench/run prints them as one markdown table. Processes
# are started with proc_start and stopped on exit; namespaces are removed by
# netns.sh's own cleanup, which bench/run chains in.

# Work directory and row file; set by bench_init.
BENCH_WORK=""
BENCH_ROWS=""

bench_init() {
  BENCH_WORK=$(mktemp -d "${TMPDIR:-/tmp}/varno-bench.XXXXXX")
  BENCH_ROWS="$BENCH_WORK/rows.tsv"
  : >"$BENCH_ROWS"
}

# calc EXPR: floating point arithmetic; prints with up to 6 significant digits.
calc() { awk "BEGIN { v = $1; printf \"%.6g\n\", v }"; }

# fmt DIGITS VALUE: fixed decimals, or "n/a" for an empty value.
fmt() {
  [ -n "$2" ] || { echo "n/a"; return; }
  awk -v d="$1" -v v="$2" 'BEGIN { printf "%.*f\n", d, v }'
}

# ratio A B: A / B with three decimals, empty when either is missing or B is 0.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo ""; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print ""; else printf "%.3f\n", a / b }'
}

# Verdicts for the Met column: "yes", "missed", or "n/a" without a figure.
at_least() {
  [ -n "$1" ] || { echo "n/a"; return; }
  awk -v v="$1" -v m="$2" 'BEGIN { print (v >= m) ? "yes" : "missed" }'
}
at_most() {
  [ -n "$1" ] || { echo "n/a"; return; }
  awk -v v="$1" -v m="$2" 'BEGIN { print (v <= m) ? "yes" : "missed" }'
}
within() {
  [ -n "$1" ] || { echo "n/a"; return; }
  awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (v >= lo && v <= hi) ? "yes" : "missed" }'
}

# row SECTION MEASURE OURS REFERENCE RATIO TARGET MET: one line of the table.
row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$BENCH_ROWS"
  printf '  %-46s %-22s %-22s %-7s %s\n' "$2" "$3" "$4" "$5" "$7" >&2
}

# skip_rows SECTION REASON: one row saying why a section did not run.
skip_row() {
  row "$1" "(skipped)" "$2" "" "" "" "skipped"
}

# timed PREFIX CMD...: runs CMD with stdout/stderr in PREFIX.out/.err and
# its resource use in PREFIX.time ("wall_s user_s sys_s maxrss_kb
# voluntary_switches").
# Returns CMD's exit status. Wall and CPU come from wait4 (microseconds,
# where /usr/bin/time prints hundredths); the peak RSS from /usr/bin/time
# between, because a child forked by this (much larger) Python starts with
# Python's peak as its own. Voluntary context switches (every time a thread
# of CMD went to sleep, so as many wake-ups) from the same wait4.
timed() {
  local prefix=$1
  shift
  /usr/bin/python3 "$here/bench/lib/timed.py" "$prefix" "$@"
}

# time_field PREFIX wall|cpu|rss|wakeups: one figure of a timed run (cpu =
# user+sys s, rss in kB, wakeups = voluntary switches per second of wall).
time_field() {
  local line
  line=$(tail -n 1 "$1.time" 2>/dev/null) || return 0
  case $2 in
    wall) awk '{ print $1 }' <<<"$line" ;;
    cpu) awk '{ printf "%.6f\n", $2 + $3 }' <<<"$line" ;;
    rss) awk '{ print $4 }' <<<"$line" ;;
    wakeups) awk '$1 > 0 && NF >= 5 { printf "%.0f\n", $5 / $1 }' <<<"$line" ;;
  esac
}

# cpu_per_gb CPU_SECONDS BYTES: CPU seconds per 10^9 bytes moved.
cpu_per_gb() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo ""; return; fi
  awk -v c="$1" -v b="$2" 'BEGIN { if (b <= 0) print ""; else printf "%.3f\n", c / (b / 1e9) }'
}

# best_of PREFIX SCORE_FN RUN_FN ARGS...: runs `RUN_FN PREFIX.rK ARGS...`
# ROUNDS times and keeps the round whose `SCORE_FN PREFIX.rK` is highest in
# BEST_PREFIX. Both tools of a comparison get the same number of rounds, so
# a burst of load from elsewhere on the machine costs neither the result.
best_of() {
  local prefix=$1 score_fn=$2 run_fn=$3 k score best="" best_score=""
  shift 3
  for k in $(seq "$ROUNDS"); do
    "$run_fn" "$prefix.r$k" "$@"
    score=$("$score_fn" "$prefix.r$k")
    [ -n "$score" ] || continue
    if [ -z "$best_score" ] || awk -v a="$score" -v b="$best_score" 'BEGIN { exit !(a > b) }'; then
      best_score=$score best="$prefix.r$k"
    fi
  done
  BEST_PREFIX=${best:-$prefix.r1}
}

# Engine result lines "tstp::KIND::SPEED::MS::AVERAGE::TOTAL_MS".
# engine_final PREFIX: average bit/s of the final line (kind 2 or 5).
engine_final() {
  awk -F'::' '$1 ~ /tstp$/ && ($2 == 2 || $2 == 5) { v = $5 } END { if (v != "") print v }' \
    "$1.out"
}
# engine_interval_ms PREFIX: the interval length of every progress line.
engine_interval_ms() {
  awk -F'::' '$1 ~ /tstp$/ && ($2 == 1 || $2 == 3) { print $4 }' "$1.out"
}

# stddev: population standard deviation of the numbers on stdin.
stddev() {
  awk '{ s += $1; q += $1 * $1; n++ } END { if (n > 1) { m = s / n; v = q / n - m * m;
        if (v < 0) v = 0; printf "%.2f\n", sqrt(v) } }'
}

# iperf3 JSON (written by `iperf3 -J` into PREFIX.out).
# iperf_json PREFIX WHAT: one figure of a run (received, received_bytes,
# sent, bytes, intervals: bench_json.py iperf), empty when the run failed.
iperf_json() {
  /usr/bin/python3 "$here/bench/lib/bench_json.py" iperf "$1.out" "$2" 2>/dev/null
}
iperf_received() { iperf_json "$1" received; }
iperf_client_bytes() { iperf_json "$1" bytes; }
iperf_interval_ms() { iperf_json "$1" intervals; }

# Mbit/s or Gbit/s text of a bit/s figure.
mbit() { fmt 1 "$(calc "${1:-0} / 1e6")"; }
gbit() { fmt 2 "$(calc "${1:-0} / 1e9")"; }

# The truth of a loopback run, as an outsider takes it: the bytes the
# receiving end got, from the kernel's counter of a private namespace's
# loopback (lo_counter.py), and the CPU of each end (the client from wait4,
# the server from /proc/PID/stat before and after). Every tool, ours and
# the peers, is measured the same way.
LO_NS=""

# lo_ns_up: a namespace of its own with only loopback; sets LO_NS.
lo_ns_up() {
  LO_NS="${NETNS_PREFIX:-vbench$$}lo"
  ip netns add "$LO_NS" || { LO_NS=""; return 1; }
  ip -n "$LO_NS" link set lo up
}
lo_ns_down() {
  if [ -n "$LO_NS" ]; then ip netns del "$LO_NS" 2>/dev/null || true; fi
  LO_NS=""
}

# proc_cpu PID: user+system CPU seconds of a running process, all its
# threads (finished ones included).
proc_cpu() {
  local tck
  tck=$(getconf CLK_TCK)
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk -v t="$tck" '{ printf "%.2f\n", ($12 + $13) / t }'
}

# measured PREFIX SERVER_PID CMD...: runs CMD (in LO_NS already) with
# `timed`, the loopback counter sampled around it into PREFIX.lo and the
# server's CPU over the run into PREFIX.srvcpu. The server gets half a
# second after the client ends to finish its side.
measured() {
  local prefix=$1 spid=$2 c0 c1 sampler status=0
  shift 2
  c0=$(proc_cpu "$spid")
  ip netns exec "$LO_NS" /usr/bin/python3 "$here/bench/lib/lo_counter.py" sample "$prefix.lo" &
  sampler=$!
  wait_for_file "$prefix.lo.ready" 50 || true
  timed "$prefix" "$@" || status=$?
  sleep 0.5
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  c1=$(proc_cpu "$spid")
  calc "$c1 - $c0" >"$prefix.srvcpu"
  /usr/bin/python3 "$here/bench/lib/lo_counter.py" figures "$prefix.lo" 1 >"$prefix.lofig" || true
  return "$status"
}

# truth PREFIX bytes|steady|span: the received payload over the whole run,
# its rate from one second after the first data to the last, the data's span.
truth() {
  case $2 in
    bytes) awk '{ print $1 }' "$1.lofig" 2>/dev/null ;;
    steady) awk '$2 > 0 { print $2 }' "$1.lofig" 2>/dev/null ;;
    span) awk '{ print $3 }' "$1.lofig" 2>/dev/null ;;
  esac
}
truth_steady() { truth "$1" steady; }

# cpu_ends PREFIX: "client server both" CPU seconds per GB received.
cpu_ends() {
  local b c s
  b=$(truth "$1" bytes) c=$(time_field "$1" cpu) s=$(cat "$1.srvcpu" 2>/dev/null)
  [ -n "$b" ] && [ -n "$c" ] && [ -n "$s" ] || return 0
  awk -v b="$b" -v c="$c" -v s="$s" 'BEGIN { if (b > 0)
    printf "%.3f %.3f %.3f\n", c / (b / 1e9), s / (b / 1e9), (c + s) / (b / 1e9) }'
}

# cpu_rows SECTION WHAT OURS_PREFIX REF_PREFIX REF_NAME: one row with the
# CPU seconds per GB of client / server / both, and their ratios.
cpu_rows() {
  local o r
  read -r -a o <<<"$(cpu_ends "$3")"
  read -r -a r <<<"$(cpu_ends "$4")"
  if [ ${#o[@]} -lt 3 ] || [ ${#r[@]} -lt 3 ]; then
    row "$1" "$2, CPU s per GB client / server / both (vs $5)" "n/a" "n/a" "" "report" "—"
    return
  fi
  row "$1" "$2, CPU s per GB client / server / both (vs $5)" \
    "${o[0]} / ${o[1]} / ${o[2]}" "${r[0]} / ${r[1]} / ${r[2]}" \
    "$(ratio "${o[0]}" "${r[0]}") / $(ratio "${o[1]}" "${r[1]}") / $(ratio "${o[2]}" "${r[2]}")" \
    "${6:-report}" "${7:-—}"
}
