# shellcheck shell=bash
# Rate caps held every second: a capped time-based test of the HTTP library
# (bench/hd_bench) and of the FTP library (torsavel_driver, download and
# upload) beside `curl --limit-rate` at the same cap, on one loopback server
# (nginx; pyftpdlib) and file. Both are measured the same way: the bytes
# added in each whole second after the first (the library: each periodic
# report over its own interval). The figure is the largest deviation of a
# second from the cap, in percent (smaller is tighter).

# spread CAP FILE: the largest |rate/CAP - 1| in percent of FILE's "rate=" lines.
spread() {
  sed -n 's/^rate=\([0-9.]*\)$/\1/p' "$2" |
    awk -v c="$1" '{ d = ($1 / c - 1) * 100; if (d < 0) d = -d; if (d > m) m = d; n++ }
      END { if (n > 0) printf "%.2f\n", m }'
}

# cap_row WHAT KBPS CAP OURS_FILE CURL_FILE
cap_row() {
  local ours ref r
  ours=$(spread "$3" "$4")
  ref=$(spread "$3" "$5")
  r=$(ratio "$ours" "$ref")
  row "Caps" "$1 $2 kbit/s, 1 transfer: largest per-second deviation, %" "$(fmt 2 "$ours")" \
    "$(fmt 2 "$ref")" "$r" "< 1.0; ours ≤ 2 %" \
    "$(awk -v o="$ours" -v c="$ref" 'BEGIN { print (o != "" && c != "" && o < c && o <= 2) ? "yes" : "missed" }')"
}

section_caps() {
  caps_http
  caps_ftp
}

caps_http() {
  if ! http_available; then
    skip_row "Caps" "HTTP: $HTTP_WHY"
    return
  fi
  start_nginx caps-lo "" 127.0.0.1 || { skip_row "Caps" "HTTP: nginx did not start"; return; }
  http_file $((4 * 1024 * 1024 * 1024)) caps.bin
  local url="http://127.0.0.1:$NGINX_PORT/caps.bin" secs=$((SECS + 1)) kbps cap
  for kbps in 800 8000 80000; do
    cap=$((kbps * 128))  # the library's cap of one transfer, bytes per second
    "$BUILD/bench/hd_bench" "$ENGINE_DIR/libquillomab.so" "$url" 1 0 "$kbps" "$secs" \
      >"$BENCH_WORK/caps-$kbps.out" 2>/dev/null || note "hd_bench (capped) failed"
    curl -s -S --limit-rate "$cap" "$url" 2>/dev/null |
      /usr/bin/python3 "$here/bench/lib/persecond.py" "$secs" >"$BENCH_WORK/caps-$kbps-curl.out" ||
      true
    cap_row HTTP "$kbps" "$cap" "$BENCH_WORK/caps-$kbps.out" "$BENCH_WORK/caps-$kbps-curl.out"
  done
}

# ftp_report_rates FILE: "rate=" lines of a torsavel_driver run's periodic
# reports after the first (bytes added over each report's own interval),
# leaving out the final report that C01 makes at the end.
ftp_report_rates() {
  sed -n 's/^report bytes=\([0-9]*\) size=[0-9-]* ms=\([0-9]*\)$/\1 \2/p' "$1" |
    awk '{ b[NR] = $1; ms[NR] = $2 }
      END { for (i = 2; i < NR; i++) if (ms[i] > 0) printf "rate=%.0f\n", (b[i] - b[i - 1]) * 1000 / ms[i] }'
}

caps_ftp() {
  start_ftp caps-ftp $((4 * 1024 * 1024 * 1024)) || { skip_row "Caps" "FTP: $FTP_WHY"; return; }
  local url="ftp://127.0.0.1:$FTP_PORT" secs=$((SECS + 1)) kbps cap o="$BENCH_WORK/caps-ftp"
  for kbps in 800 8000 80000; do
    cap=$((kbps * 128))
    FTP_PASSWORD="$FTP_PASS" "$FTP_DRIVER" -l "$FTP_LIB" -d -h 127.0.0.1 -p "$FTP_PORT" \
      -U "$FTP_USER" -P /file.bin -n 1 -m 1 -T "$secs" -b "$kbps" >"$o-down-$kbps.log" 2>/dev/null ||
      note "torsavel_driver (capped download) failed"
    ftp_report_rates "$o-down-$kbps.log" >"$o-down-$kbps.out"
    curl -s -S --netrc-file "$FTP_DIR/netrc" --limit-rate "$cap" "$url/file.bin" 2>/dev/null |
      /usr/bin/python3 "$here/bench/lib/persecond.py" "$secs" >"$o-down-$kbps-curl.out" || true
    cap_row "FTP download" "$kbps" "$cap" "$o-down-$kbps.out" "$o-down-$kbps-curl.out"

    FTP_PASSWORD="$FTP_PASS" "$FTP_DRIVER" -l "$FTP_LIB" -u -h 127.0.0.1 -p "$FTP_PORT" \
      -U "$FTP_USER" -P /up/ -f "caps-$kbps.bin" -n 1 -m 1 -T "$secs" -b "$kbps" \
      >"$o-up-$kbps.log" 2>/dev/null || note "torsavel_driver (capped upload) failed"
    ftp_report_rates "$o-up-$kbps.log" >"$o-up-$kbps.out"
    # curl's upload reads its data from the counting source as it sends it.
    /usr/bin/python3 "$here/bench/lib/persecond.py" "$secs" --source 2>"$o-up-$kbps-curl.out" |
      curl -s -S --netrc-file "$FTP_DIR/netrc" --limit-rate "$cap" -T - "$url/up/curl-$kbps.bin" \
        2>/dev/null || true
    cap_row "FTP upload" "$kbps" "$cap" "$o-up-$kbps.out" "$o-up-$kbps-curl.out"
    rm -f "$FTP_DIR/root/up/"*
  done
}
