# shellcheck shell=bash
# Rate caps held every second: a capped time-based HTTP test of the library
# (bench/hd_bench) beside `curl --limit-rate` at the same cap, on one
# loopback nginx and file. Both are measured the same way: the bytes added
# in each whole second after the first. The figure is the largest deviation
# of a second from the cap, in percent (smaller is tighter).

# spread CAP FILE: the largest |rate/CAP - 1| in percent of FILE's "rate=" lines.
spread() {
  sed -n 's/^rate=\([0-9.]*\)$/\1/p' "$2" |
    awk -v c="$1" '{ d = ($1 / c - 1) * 100; if (d < 0) d = -d; if (d > m) m = d; n++ }
      END { if (n > 0) printf "%.2f\n", m }'
}

section_caps() {
  local s="Caps"
  if ! http_available; then
    skip_row "$s" "HTTP: $HTTP_WHY"
    return
  fi
  start_nginx caps-lo "" 127.0.0.1 || { skip_row "$s" "HTTP: nginx did not start"; return; }
  http_file $((4 * 1024 * 1024 * 1024)) caps.bin
  local url="http://127.0.0.1:$NGINX_PORT/caps.bin" secs=$((SECS + 1)) kbps cap ours ref r
  for kbps in 800 8000 80000; do
    cap=$((kbps * 128))  # the library's cap of one transfer, bytes per second
    "$BUILD/bench/hd_bench" "$ENGINE_DIR/libquillomab.so" "$url" 1 0 "$kbps" "$secs" \
      >"$BENCH_WORK/caps-$kbps.out" 2>/dev/null || note "hd_bench (capped) failed"
    curl -s -S --limit-rate "$cap" "$url" 2>/dev/null |
      /usr/bin/python3 "$here/bench/lib/persecond.py" "$secs" >"$BENCH_WORK/caps-$kbps-curl.out" ||
      true
    ours=$(spread "$cap" "$BENCH_WORK/caps-$kbps.out")
    ref=$(spread "$cap" "$BENCH_WORK/caps-$kbps-curl.out")
    r=$(ratio "$ours" "$ref")
    row "$s" "HTTP $kbps kbit/s, 1 transfer: largest per-second deviation, %" "$(fmt 2 "$ours")" \
      "$(fmt 2 "$ref")" "$r" "< 1.0; ours ≤ 2 %" \
      "$(awk -v o="$ours" -v c="$ref" 'BEGIN { print (o != "" && c != "" && o < c && o <= 2) ? "yes" : "NO" }')"
  done
}
