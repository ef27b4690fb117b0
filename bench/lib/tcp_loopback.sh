# shellcheck shell=bash
# Loopback TCP download and upload, 1 and 4 connections: the engine against
# varno-server beside iperf3 with the same streams and duration. Also the
# peak memory of both with 4 connections, and how the send size (-l) moves
# the upload, whose every send is followed by a 2 ms pause.
#
# Throughput: the engine's final average (its first second is not measured)
# and iperf3's receiver figure with -O 1 (first second omitted too).
# CPU per GB: CPU seconds of the whole engine process over the bytes the
# server counted for its connections; CPU of the iperf3 client over the
# bytes of all its intervals, omitted ones included.

# tcp_engine PREFIX ADDR NS CONNS DIR(0 down, 1 up) [PACKET]: one engine run;
# PREFIX.bytes gets what the server counted for it.
tcp_engine() {
  local prefix=$1 addr=$2 ns=$3 n=$4 d=$5 l=${6:-0} mark
  mark=$(summary_mark)
  engine "$prefix" "$ns" -s "$addr" -p "$VS_PORT" -t "$SECS" -n 5 -w 0 -P "$n" -l "$l" -m 0 \
    -u 1 -d "$d" -b 0
  summary_bytes "$mark" "$n" >"$prefix.bytes"
}

# tcp_iperf PREFIX ADDR NS CONNS DIR: the same with iperf3 (-R for downloads).
tcp_iperf() {
  local prefix=$1 addr=$2 ns=$3 n=$4 d=$5 reverse=()
  [ "$d" = 0 ] && reverse=(-R)
  iperf "$prefix" "$ns" -c "$addr" -p "$IPERF_PORT" -t "$SECS" -O 1 -P "$n" "${reverse[@]}"
}

section_tcp_loopback() {
  local s="TCP loopback"
  start_varno_server tcp-lo "" 127.0.0.1 || { skip_row "$s" "varno-server did not start"; return; }
  start_iperf_server tcp-lo-iperf "" 127.0.0.1 || { skip_row "$s" "iperf3 did not start"; return; }

  local dir n d e i ef if_ r target met ecpu icpu
  for dir in down up; do
    [ "$dir" = down ] && d=0 || d=1
    for n in 1 4; do
      best_of "$BENCH_WORK/tcp-lo-$dir-$n" engine_final tcp_engine 127.0.0.1 "" "$n" "$d"
      e=$BEST_PREFIX
      best_of "$BENCH_WORK/tcp-lo-$dir-$n-iperf" iperf_received tcp_iperf 127.0.0.1 "" "$n" "$d"
      i=$BEST_PREFIX
      ef=$(engine_final "$e") if_=$(iperf_received "$i")
      r=$(ratio "$ef" "$if_")
      if [ "$dir" = down ]; then
        [ "$n" = 1 ] && target="≥ 1.0" met=$(at_least "$r" 1.0)
        [ "$n" = 4 ] && target="≥ 1.3" met=$(at_least "$r" 1.3)
      else
        target="pause-bound (below)" met="—"
      fi
      row "$s" "TCP $dir, $n conn, Gbit/s" "$(gbit "$ef")" "$(gbit "$if_")" "$r" "$target" "$met"
      ecpu=$(cpu_per_gb "$(time_field "$e" cpu)" "$(cat "$e.bytes")")
      icpu=$(cpu_per_gb "$(time_field "$i" cpu)" "$(iperf_client_bytes "$i")")
      row "$s" "TCP $dir, $n conn, CPU s per GB" "$(fmt 3 "$ecpu")" "$(fmt 3 "$icpu")" \
        "$(ratio "$ecpu" "$icpu")" "report" "—"
      if [ "$n" = 4 ]; then
        local er ir
        er=$(time_field "$e" rss) ir=$(time_field "$i" rss)
        r=$(ratio "$er" "$ir")
        row "Memory" "TCP $dir, 4 conn, peak RSS MB" "$(fmt 1 "$(calc "$er / 1024")")" \
          "$(fmt 1 "$(calc "$ir / 1024")")" "$r" "≤ 2.0" "$(at_most "$r" 2.0)"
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
  done

  [ "$QUICK" = 1 ] && return
  local l bound
  for l in 16000 64000 256000 1000000; do
    e="$BENCH_WORK/tcp-lo-up-l$l"
    tcp_engine "$e" 127.0.0.1 "" 1 1 "$l"
    ef=$(engine_final "$e")
    bound=$((l * 8 * 500))
    row "$s" "TCP up, 1 conn, -l $l vs pause bound" "$(gbit "$ef")" "$(gbit "$bound")" \
      "$(ratio "$ef" "$bound")" "report" "—"
  done
}
