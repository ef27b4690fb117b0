# shellcheck shell=bash
# Loopback TCP download and upload with 1, 4 and 8 connections: the engine
# against varno-server beside two peers with the same streams and duration:
# iperf 2 with -P N (a thread per stream, the fair peer for N streams) and
# iperf3 (3.12 in Debian runs every stream on one thread, so with N > 1 it
# is shown, not judged). Also the peak memory with 4 and 8 connections, and
# how the send size (-l) moves the upload, whose every send is followed by a
# 2 ms pause.
#
# Every tool runs in a namespace of its own with only loopback, client and
# server on the cores this bench was given, and is measured the same way:
# - throughput: what the receiving end got, from the kernel's loopback
#   counter (lo_counter.py), from one second after the first data to the
#   last; no tool's own figure is used;
# - CPU seconds per GB received: the client from wait4, the server from
#   /proc/PID/stat around the run, each over the payload of the whole run,
#   and both ends together;
# - peak RSS of the client (/usr/bin/time);
# - the client's wake-ups per second: its voluntary context switches (wait4)
#   over its wall time.

# tcp_engine PREFIX ADDR NS CONNS DIR(0 down, 1 up) [PACKET]: one engine run.
tcp_engine() {
  local prefix=$1 addr=$2 ns=$3 n=$4 d=$5 l=${6:-0}
  ns_cmd "$ns" "$ENGINE_DIR/libvarnokex.so" -s "$addr" -p "$VS_PORT" -t "$SECS" -n 5 -w 0 \
    -P "$n" -l "$l" -m 0 -u 1 -d "$d" -b 0
  measured "$prefix" "$VS_PID" "${NS_CMD[@]}" || true
}

# tcp_iperf PREFIX ADDR NS CONNS DIR: the same with iperf3 (-R for downloads).
tcp_iperf() {
  local prefix=$1 addr=$2 ns=$3 n=$4 d=$5 reverse=()
  [ "$d" = 0 ] && reverse=(-R)
  ns_cmd "$ns" iperf3 -J -c "$addr" -p "$IPERF_PORT" -t "$SECS" -P "$n" "${reverse[@]}"
  measured "$prefix" "$IPERF_PID" "${NS_CMD[@]}" || true
}

# tcp_iperf2 PREFIX ADDR NS CONNS DIR: the same with iperf 2 -P N, against
# a server of its own for each run: in one bench run a long-lived iperf
# 2.1.8 server, after a few reverse (-R) tests, accepted every later test's
# connections and moved nothing.
tcp_iperf2() {
  local prefix=$1 addr=$2 ns=$3 n=$4 d=$5 reverse=()
  [ "$d" = 0 ] && reverse=(-R)
  start_iperf2_server "${prefix##*/}-server" "$ns" "$addr" || return 0
  ns_cmd "$ns" iperf -c "$addr" -p "$IPERF2_PORT" -t "$SECS" -P "$n" "${reverse[@]}"
  measured "$prefix" "$IPERF2_PID" "${NS_CMD[@]}" || true
  # The same server did not always end on SIGTERM: KILL after 2 s.
  local _
  kill "$IPERF2_PID" 2>/dev/null || true
  for _ in $(seq 20); do
    kill -0 "$IPERF2_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$IPERF2_PID" 2>/dev/null || true
  proc_stop "$IPERF2_PID"
}

section_tcp_loopback() {
  local s="TCP loopback" a=127.0.0.1
  netns_supported || { skip_row "$s" "$NETNS_WHY"; return; }
  lo_ns_up || { skip_row "$s" "no namespace"; return; }
  start_varno_server tcp-lo "$LO_NS" $a || { skip_row "$s" "varno-server did not start"; return; }
  start_iperf_server tcp-lo-iperf "$LO_NS" $a || { skip_row "$s" "iperf3 did not start"; return; }
  local i3 i2="iperf2 -P N"
  i3="iperf3 $(iperf3 --version | awk 'NR == 1 { print $2 }')"

  local dir n d e i j ef if_ jf r target met point conns="1 4 8"
  [ "$QUICK" = 1 ] && conns="1 4"
  for point in $(for n in $conns; do echo "down:$n"; done) up:1 up:4; do
    dir=${point%%:*} n=${point#*:}
    [ "$dir" = down ] && d=0 || d=1
    best_of "$BENCH_WORK/tcp-lo-$dir-$n" truth_steady tcp_engine $a "$LO_NS" "$n" "$d"
    e=$BEST_PREFIX
    best_of "$BENCH_WORK/tcp-lo-$dir-$n-iperf2" truth_steady tcp_iperf2 $a "$LO_NS" "$n" "$d"
    j=$BEST_PREFIX
    best_of "$BENCH_WORK/tcp-lo-$dir-$n-iperf" truth_steady tcp_iperf $a "$LO_NS" "$n" "$d"
    i=$BEST_PREFIX
    ef=$(truth_steady "$e") jf=$(truth_steady "$j") if_=$(truth_steady "$i")
    local what="TCP $dir, $n conn"
    r=$(ratio "$ef" "$jf")
    if [ "$dir" = down ]; then
      [ "$n" = 1 ] && target="≥ 1.0" met=$(at_least "$r" 1.0)
      [ "$n" != 1 ] && target="≥ 1.3" met=$(at_least "$r" 1.3)
    else
      target="pause-bound (below)" met="—"
    fi
    row "$s" "$what, Gbit/s received (vs $i2)" "$(gbit "$ef")" "$(gbit "$jf")" "$r" "$target" "$met"
    r=$(ratio "$ef" "$if_")
    if [ "$dir" = down ] && [ "$n" = 1 ]; then
      target="≥ 1.0" met=$(at_least "$r" 1.0)
    elif [ "$dir" = down ]; then
      target="— (one thread for all streams)" met="—"
    fi
    row "$s" "$what, Gbit/s received (vs $i3)" "$(gbit "$ef")" "$(gbit "$if_")" "$r" "$target" "$met"
    if [ "$dir" = down ] && [ "$n" = 1 ]; then
      # The counter against a count we did not write: iperf3's receiver
      # total over the same run (the control connection's few kB aside).
      local own
      own=$(iperf_json "$i" received_bytes) r=$(ratio "$own" "$(truth "$i" bytes)")
      row "$s" "loopback counter check: iperf3's own received bytes ÷ counted payload" \
        "$own" "$(truth "$i" bytes)" "$r" "0.999–1.001" "$(within "$r" 0.999 1.001)"
    fi
    cpu_rows "$s" "$what" "$e" "$j" "$i2"
    cpu_rows "$s" "$what" "$e" "$i" "$i3"
    row "$s" "$what, client wake-ups per s (vs $i2; $i3)" "$(time_field "$e" wakeups)" \
      "$(time_field "$j" wakeups); $(time_field "$i" wakeups)" \
      "$(ratio "$(time_field "$e" wakeups)" "$(time_field "$j" wakeups)")" "report" "—"
    if [ "$n" != 1 ]; then
      local er jr ir
      er=$(time_field "$e" rss) jr=$(time_field "$j" rss) ir=$(time_field "$i" rss)
      r=$(ratio "$er" "$ir")
      row "Memory" "$what, client peak RSS MB (vs $i3)" "$(fmt 1 "$(calc "$er / 1024")")" \
        "$(fmt 1 "$(calc "$ir / 1024")")" "$r" "≤ 2.0" "$(at_most "$r" 2.0)"
      row "Memory" "$what, client peak RSS MB (vs $i2)" "$(fmt 1 "$(calc "$er / 1024")")" \
        "$(fmt 1 "$(calc "$jr / 1024")")" "$(ratio "$er" "$jr")" "report" "—"
    fi
    if [ "$dir" = up ]; then
      # Each connection sends 128000 bytes, then pauses 2 ms: at most
      # 128000 B / 2 ms = 512 Mbit/s per connection.
      local bound=$((128000 * 8 * 500 * n))
      r=$(ratio "$ef" "$bound")
      row "$s" "TCP up, $n conn, -l 128000 vs pause bound" "$(gbit "$ef")" "$(gbit "$bound")" \
        "$r" "report" "—"
    fi
  done

  [ "$QUICK" = 1 ] && return
  local l bound
  for l in 16000 64000 256000 1000000; do
    e="$BENCH_WORK/tcp-lo-up-l$l"
    tcp_engine "$e" $a "$LO_NS" 1 1 "$l"
    ef=$(truth_steady "$e")
    bound=$((l * 8 * 500))
    row "$s" "TCP up, 1 conn, -l $l vs pause bound" "$(gbit "$ef")" "$(gbit "$bound")" \
      "$(ratio "$ef" "$bound")" "report" "—"
  done
}
