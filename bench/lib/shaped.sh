# shellcheck shell=bash
# The shaped link (netns.sh) at 50 and 500 Mbit/s: TCP and UDP, download
# and upload, the engine's final average beside iperf3's receiver figure,
# both also against the ideal goodput of the link:
#   TCP: rate × 1448/1514 (payload of a full frame with timestamps),
#   UDP: rate × 1400/1442 (1400-byte datagrams, 42 bytes of headers).
# UDP is sent at the link rate (payload bits), so the router drops the
# header overhead's worth, as iperf3's -b does. HTTP through the same link:
# the library's goodput against the TCP ideal. At 50 Mbit/s each kind also
# gets the worst error of its per-second figures against the ideal: the
# engine's progress lines beside iperf3's own receiver intervals (-J, the
# server's through --get-server-output for uploads), from the same rounds.

section_shaped() {
  local s="Shaped link"
  if ! netns_supported; then
    skip_row "$s" "$NETNS_WHY"
    note "shaped link skipped: $NETNS_WHY"
    return
  fi
  netns_up || { netns_down; skip_row "$s" "could not build the namespaces"; return; }
  start_varno_server shaped "$NS_SERVER" "$SERVER_ADDR" || { skip_row "$s" "varno-server"; return; }
  start_iperf_server shaped-iperf "$NS_SERVER" "$SERVER_ADDR" || { skip_row "$s" "iperf3"; return; }
  SHAPED_NGINX_PORT=""
  # The receiver's own intervals of uploads (section_shaped runs in a
  # subshell of its own).
  IPERF_EXTRA="--get-server-output"
  local udp=1
  "$ENGINE_DIR/varno-server" --help 2>&1 | grep -q UDP || udp=0

  local rates="50 500" mbit
  [ "$QUICK" = 1 ] && rates="50"
  for mbit in $rates; do
    netns_shape "$mbit" || { skip_row "$s" "tc tbf failed"; return; }
    shaped_tcp "$mbit" down
    shaped_tcp "$mbit" up
    if [ "$udp" = 1 ]; then
      shaped_udp "$mbit" down
      shaped_udp "$mbit" up
    else
      skip_row "$s" "UDP at $mbit Mbit/s: varno-server has no UDP modes in this build"
    fi
    shaped_http "$mbit"
  done
}

# shaped_row MEASURE OURS_BPS REF_BPS IDEAL_BPS
shaped_row() {
  local r
  r=$(ratio "$2" "$3")
  row "Shaped link" "$1" "$(mbit "$2") ($(fmt 3 "$(ratio "$2" "$4")") of ideal)" \
    "$(mbit "$3") ($(fmt 3 "$(ratio "$3" "$4")"))" "$r" "0.99–1.01" "$(within "$r" 0.99 1.01)"
}

shaped_tcp() {
  local mbit=$1 dir=$2 d=0 e i ideal
  [ "$dir" = up ] && d=1
  ideal=$(calc "$mbit * 1e6 * 1448 / 1514")
  best_of "$BENCH_WORK/shaped-tcp-$dir-$mbit" engine_final tcp_engine "$SERVER_ADDR" \
    "$NS_CLIENT" 1 "$d"
  e=$BEST_PREFIX
  best_of "$BENCH_WORK/shaped-tcp-$dir-$mbit-iperf" iperf_received tcp_iperf "$SERVER_ADDR" \
    "$NS_CLIENT" 1 "$d"
  i=$BEST_PREFIX
  shaped_row "TCP $dir $mbit Mbit/s, Mbit/s (ideal $(mbit "$ideal"))" "$(engine_final "$e")" \
    "$(iperf_received "$i")" "$ideal"
  [ "$mbit" != 50 ] || persecond_row "TCP $dir" "$e" "$i" "$ideal"
  if [ "$dir" = up ] && [ "$mbit" -ge 500 ]; then
    # 128000-byte sends with a 2 ms pause after each cannot fill 500 Mbit/s
    # (512 Mbit/s of payload at best); larger sends take the pause out of
    # the way.
    best_of "$e-l1000000" engine_final tcp_engine "$SERVER_ADDR" "$NS_CLIENT" 1 1 1000000
    shaped_row "TCP up $mbit Mbit/s -l 1000000, Mbit/s" "$(engine_final "$BEST_PREFIX")" \
      "$(iperf_received "$i")" "$ideal"
  fi
}

shaped_udp() {
  local mbit=$1 dir=$2 d=0 e i ideal
  [ "$dir" = up ] && d=1
  ideal=$(calc "$mbit * 1e6 * 1400 / 1442")
  best_of "$BENCH_WORK/shaped-udp-$dir-$mbit" engine_final udp_engine "$SERVER_ADDR" \
    "$NS_CLIENT" "$d" "$mbit"
  e=$BEST_PREFIX
  best_of "$BENCH_WORK/shaped-udp-$dir-$mbit-iperf" iperf_received udp_iperf "$SERVER_ADDR" \
    "$NS_CLIENT" "$d" "$mbit"
  i=$BEST_PREFIX
  shaped_row "UDP $dir $mbit Mbit/s, Mbit/s (ideal $(mbit "$ideal"))" "$(engine_final "$e")" \
    "$(iperf_received "$i")" "$ideal"
  [ "$mbit" != 50 ] || persecond_row "UDP $dir" "$e" "$i" "$ideal"
}

# persecond_row WHAT ENGINE_PREFIX IPERF_PREFIX IDEAL_BPS: the worst
# per-second error of both runs, in %; met at ≤ 1 % and ≤ iperf3's.
persecond_row() {
  local e i ev iv met=NO
  e=$(/usr/bin/python3 "$here/bench/lib/persecond_error.py" engine "$2.out" "$4")
  i=$(/usr/bin/python3 "$here/bench/lib/persecond_error.py" iperf "$3.out" "$4")
  ev=${e%% *} iv=${i%% *}
  if [ -n "$ev" ] && [ -n "$iv" ] && awk -v a="$ev" -v b="$iv" 'BEGIN { exit !(a <= 1 && a <= b) }'
  then met=yes; fi
  row "Shaped link" "$1 50 Mbit/s, worst per-second error % vs ideal (seconds)" \
    "${ev:-—} (${e#* })" "${iv:-—} (${i#* })" "$(ratio "${ev:-0}" "${iv:-0}")" "≤ 1 %, ≤ iperf3's" "$met"
}

shaped_http() {
  local mbit=$1 s="Shaped link"
  if ! http_available; then
    skip_row "$s" "HTTP at $mbit Mbit/s: $HTTP_WHY"
    return
  fi
  [ -n "${SHAPED_NGINX_PORT:-}" ] || start_nginx shaped-nginx "$NS_SERVER" "$SERVER_ADDR" ||
    { skip_row "$s" "nginx did not start"; return; }
  SHAPED_NGINX_PORT=$NGINX_PORT
  local ideal size bps r
  ideal=$(calc "$mbit * 1e6 * 1448 / 1514")
  # A file of about SECS seconds at the link rate (at least 8 MB).
  size=$(awk -v r="$mbit" -v t="$SECS" 'BEGIN { s = r * 1e6 / 8 * t; if (s < 8e6) s = 8e6;
                                                printf "%d\n", s }')
  http_file "$size" "shaped-$size.bin"
  HTTP_URL="http://$SERVER_ADDR:$NGINX_PORT/shaped-$size.bin" HTTP_SIZE=$size
  best_of "$BENCH_WORK/shaped-http-$mbit" http_shaped_bps http_shaped_run
  bps=$(http_shaped_bps "$BEST_PREFIX")
  r=$(ratio "$bps" "$ideal")
  row "$s" "HTTP $mbit Mbit/s, Mbit/s vs ideal $(mbit "$ideal")" "$(mbit "$bps")" \
    "$(mbit "$ideal")" "$r" "0.98–1.02" "$(within "$r" 0.98 1.02)"
}

# One HTTP test through the link, and its goodput (HTTP_URL, HTTP_SIZE).
http_shaped_run() { http_lib_run "$1" "$NS_CLIENT" "$HTTP_URL" 1 "$HTTP_SIZE"; }
http_shaped_bps() { http_lib_bps "$1" "$HTTP_SIZE"; }
