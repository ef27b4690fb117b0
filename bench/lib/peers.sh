# shellcheck shell=bash
# Servers for the benchmark: varno-server and iperf3, each started in a
# network namespace or (NS empty) in the current one. Sourced by bench/run
# after scripts/lib/common.sh and figures.sh; needs ENGINE_DIR (directory of
# the built deliverables).

# ns_cmd NS CMD...: sets NS_CMD to the words that run CMD inside namespace
# NS, or here when NS is empty (`ip netns exec` execs CMD, so the pid of a
# background NS_CMD is CMD's own).
ns_cmd() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then NS_CMD=(ip netns exec "$ns" "$@"); else NS_CMD=("$@"); fi
}

# start_varno_server NAME NS ADDR: listens on a free port of ADDR (with no
# per-connection or server-wide rate limit: the bench measures the client);
# sets
# VS_PORT, VS_PID, VS_SUMMARY (one JSON line per finished connection) and
# VS_ERR (its standard error, with a line per finished UDP upload).
start_varno_server() {
  local name=$1 ns=$2 addr=$3 log="$BENCH_WORK/$1"
  VS_SUMMARY="$log.summary" VS_ERR="$log.err"
  : >"$VS_SUMMARY"
  ns_cmd "$ns" "$ENGINE_DIR/varno-server" -a "$addr" -p 0 --summary "$VS_SUMMARY" --grace 2 \
    --max-rate 100G --max-total-rate 0
  proc_start "$log" "${NS_CMD[@]}"
  VS_PID=$PROC_LAST_PID
  wait_for_line "$log.out" '^listening ' || { note "varno-server $name did not start"; return 1; }
  VS_PORT=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$log.out" | head -n 1)
}

# summary_mark: the number of summary lines so far (before a run).
summary_mark() { wc -l <"$VS_SUMMARY"; }

# summary_bytes MARK COUNT: waits (up to 10 s) for COUNT more connections to
# finish after MARK and prints the bytes they moved in both directions.
summary_bytes() {
  local mark=$1 count=$2 i
  for i in $(seq 100); do
    [ "$(wc -l <"$VS_SUMMARY")" -ge $((mark + count)) ] && break
    sleep 0.1
  done
  tail -n +"$((mark + 1))" "$VS_SUMMARY" | /usr/bin/python3 "$here/bench/lib/bench_json.py" summary-bytes
}

# start_iperf_server NAME NS ADDR: sets IPERF_PORT and IPERF_PID.
start_iperf_server() {
  local name=$1 ns=$2 addr=$3 log="$BENCH_WORK/$1"
  IPERF_PORT=$(free_port "$addr" "$ns")
  ns_cmd "$ns" iperf3 -s -B "$addr" -p "$IPERF_PORT" --forceflush
  proc_start "$log" "${NS_CMD[@]}"
  IPERF_PID=$PROC_LAST_PID
  wait_for_line "$log.out" 'Server listening' || { note "iperf3 $name did not start"; return 1; }
}

# start_iperf2_server NAME NS ADDR: the multi-threaded peer (iperf 2, a
# thread per stream; iperf3 before 3.16 runs every stream on one thread);
# sets IPERF2_PORT and IPERF2_PID.
start_iperf2_server() {
  local name=$1 ns=$2 addr=$3 log="$BENCH_WORK/$1"
  IPERF2_PORT=$(free_port "$addr" "$ns")
  ns_cmd "$ns" iperf -s -B "$addr" -p "$IPERF2_PORT"
  proc_start "$log" "${NS_CMD[@]}"
  IPERF2_PID=$PROC_LAST_PID
  wait_for_port "$addr" "$IPERF2_PORT" 100 "$ns" || { note "iperf $name did not start"; return 1; }
}

# peer_versions: the versions of the peers, for the table's header.
peer_versions() {
  local v
  v="$(iperf3 --version 2>/dev/null | head -n 1 | cut -d' ' -f1-2)"
  # `type -P`: the iperf 2 program, not this file's iperf3 wrapper `iperf`.
  [ -n "$(type -P iperf)" ] && v="$v; iperf2 $("$(type -P iperf)" -v 2>&1 | head -n 1 | cut -d' ' -f3)"
  echo "$v; $(curl --version | head -n 1 | cut -d' ' -f1-2)"
}

# engine PREFIX NS ARGS...: one engine run under /usr/bin/time.
engine() {
  local prefix=$1 ns=$2
  shift 2
  ns_cmd "$ns" "$ENGINE_DIR/libvarnokex.so" "$@"
  timed "$prefix" "${NS_CMD[@]}" || true
}

# iperf PREFIX NS ARGS...: one iperf3 client run (JSON on PREFIX.out), with
# the words of IPERF_EXTRA (if set) before ARGS.
iperf() {
  local prefix=$1 ns=$2
  shift 2
  # shellcheck disable=SC2086 # IPERF_EXTRA is a list of words
  ns_cmd "$ns" iperf3 -J ${IPERF_EXTRA:-} "$@"
  timed "$prefix" "${NS_CMD[@]}" || true
}
