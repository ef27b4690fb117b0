# shellcheck shell=bash
# HTTP (libquillomab.so through bench/hd_bench) and FTP (libtorsavel.so
# through torsavel_driver) beside the curl command-line tool, on the same
# loopback server (nginx; pyftpdlib) and the same file, 1 and 4 transfers.
#
# Figures are whole-process: bytes moved over the wall time and CPU seconds
# (wait4) of the library's driver and of curl, connection set-up and login
# included for both. A library test with 4 transfers ends when they have
# moved the file's size together, so curl's 4 transfers move the same
# amount: each a quarter of the file (a byte range, or a quarter-size file
# for uploads). Each figure is the best of a few rounds.

HTTP_WHY=""
# http_available: the HTTP library and its bench driver are built.
http_available() {
  if [ ! -e "$ENGINE_DIR/libquillomab.so" ]; then
    HTTP_WHY="libquillomab.so is not built"
    return 1
  fi
  if [ ! -x "$BUILD/bench/hd_bench" ]; then
    HTTP_WHY="bench/hd_bench is not built"
    return 1
  fi
}

# start_nginx NAME NS ADDR: static files of $BENCH_WORK/www; sets NGINX_PORT.
# One process as root: the work directory (which holds the FTP netrc) stays
# private.
start_nginx() {
  mkdir -p "$BENCH_WORK/www"
  nginx_start "$BENCH_WORK/$1" "$BENCH_WORK/www" "$3" "$2" 0
}

# http_file SIZE NAME: a sparse file of SIZE bytes (zeros from the page cache).
http_file() {
  mkdir -p "$BENCH_WORK/www"
  truncate -s "$1" "$BENCH_WORK/www/$2"
}

# http_lib_run PREFIX NS URL TRANSFERS SIZE: one size-based library test.
http_lib_run() {
  local prefix=$1 ns=$2
  ns_cmd "$ns" "$BUILD/bench/hd_bench" "$ENGINE_DIR/libquillomab.so" "$3" "$4" "$5"
  timed "$prefix" "${NS_CMD[@]}" || note "hd_bench failed: $(tail -n 2 "$prefix.err")"
}
# http_lib_bps PREFIX SIZE: goodput from first data to the end event.
http_lib_bps() {
  sed -n 's/^seconds=\([0-9.]*\) .*/\1/p' "$1.out" |
    awk -v b="$2" '$1 > 0 { printf "%.0f\n", b * 8 / $1 }'
}

# curl_ranges URL SIZE N: curl arguments for N transfers at once that fetch
# one quarter (Nth) of URL each.
curl_ranges() {
  local url=$1 size=$2 n=$3 k part=$(($2 / $3)) last
  CURL_ARGS=(--parallel --parallel-max "$n")
  for k in $(seq 0 $((n - 1))); do
    last=$(((k + 1) * part - 1))
    [ "$k" = $((n - 1)) ] && last=$((size - 1))
    if [ "$n" = 1 ]; then
      CURL_ARGS+=("$url" -o /dev/null)
    else
      CURL_ARGS+=(-r "$((k * part))-$last" "$url" -o /dev/null)
    fi
  done
}

# rate_score PREFIX: bytes per second of a run (PREFIX.bytes over its wall).
rate_score() {
  awk -v b="$(cat "$1.bytes" 2>/dev/null)" -v w="$(time_field "$1" wall)" \
    'BEGIN { if (w > 0 && b > 0) printf "%.0f\n", b / w }'
}

# transfer_pair WHAT N LIB_FN CURL_FN: the best of one more round than the
# throughput runs (these are short) for each, then the rate and CPU rows.
# The run functions take PREFIX and N and write PREFIX.bytes.
transfer_pair() {
  local what=$1 n=$2 lib_fn=$3 curl_fn=$4 tag o c
  local ROUNDS=$((ROUNDS + 1))
  tag=$(tr ' A-Z' '-a-z' <<<"$what")
  best_of "$BENCH_WORK/$tag-$n" rate_score "$lib_fn" "$n"
  o=$BEST_PREFIX
  best_of "$BENCH_WORK/$tag-$n-curl" rate_score "$curl_fn" "$n"
  c=$BEST_PREFIX
  transfer_rows "$what" "$n" "$o" "$(cat "$o.bytes")" "$c" "$(cat "$c.bytes")"
}

# transfer_rows WHAT N OURS_PREFIX OURS_BYTES REF_PREFIX REF_BYTES
transfer_rows() {
  local what=$1 n=$2 o=$3 ob=$4 c=$5 cb=$6 orate crate ocpu ccpu r
  orate=$(awk -v b="$ob" -v w="$(time_field "$o" wall)" 'BEGIN { if (w > 0 && b > 0) printf "%.0f\n", b * 8 / w }')
  crate=$(awk -v b="$cb" -v w="$(time_field "$c" wall)" 'BEGIN { if (w > 0 && b > 0) printf "%.0f\n", b * 8 / w }')
  r=$(ratio "$orate" "$crate")
  row "HTTP/FTP vs curl" "$what, $n transfer(s), Gbit/s" "$(gbit "$orate")" "$(gbit "$crate")" \
    "$r" "≥ 1.0" "$(at_least "$r" 1.0)"
  ocpu=$(cpu_per_gb "$(time_field "$o" cpu)" "$ob")
  ccpu=$(cpu_per_gb "$(time_field "$c" cpu)" "$cb")
  r=$(ratio "$ocpu" "$ccpu")
  row "HTTP/FTP vs curl" "$what, $n transfer(s), CPU s per GB" "$(fmt 3 "$ocpu")" \
    "$(fmt 3 "$ccpu")" "$r" "≤ 1.0" "$(at_most "$r" 1.0)"
}

section_transfers() {
  section_http
  section_ftp
}

section_http() {
  local s="HTTP/FTP vs curl"
  if ! http_available; then
    skip_row "$s" "HTTP: $HTTP_WHY"
    return
  fi
  start_nginx http-lo "" 127.0.0.1 || { skip_row "$s" "HTTP: nginx did not start"; return; }
  # 4 GiB: at loopback speeds (20+ Gbit/s) a 1 GiB file moves in a third
  # of a second, and the start and end of a process (loading the library,
  # connecting, the end check's 10 ms pass) weighed several percent of it.
  local size=$((4096 * 1024 * 1024)) n
  [ "$QUICK" = 1 ] && size=$((256 * 1024 * 1024))
  http_file "$size" lo.bin
  HTTP_URL="http://127.0.0.1:$NGINX_PORT/lo.bin" HTTP_SIZE=$size
  for n in 1 4; do
    transfer_pair "HTTP download" "$n" http_lib_down http_curl_down
  done
}

http_lib_down() {
  http_lib_run "$1" "" "$HTTP_URL" "$2" "$HTTP_SIZE"
  echo "$HTTP_SIZE" >"$1.bytes"
}
http_curl_down() {
  curl_ranges "$HTTP_URL" "$HTTP_SIZE" "$2"
  timed "$1" curl -s -S "${CURL_ARGS[@]}" || note "curl failed: $(tail -n 2 "$1.err")"
  echo "$HTTP_SIZE" >"$1.bytes"
}

FTP_WHY=""
# start_ftp NAME BYTES: pyftpdlib on loopback serving $BENCH_WORK/NAME/root,
# with a sparse file.bin of BYTES and a directory up/ for uploads; sets
# FTP_DIR, FTP_USER, FTP_PASS, FTP_LIB, FTP_DRIVER, FTP_PORT and FTP_BYTES,
# or FTP_WHY and fails.
start_ftp() {
  local driver="$BUILD/transfer/ftp/torsavel_driver" lib="$ENGINE_DIR/libtorsavel.so"
  if [ ! -x "$driver" ] || [ ! -f "$lib" ]; then
    FTP_WHY="torsavel_driver or libtorsavel.so is not built"
    return 1
  fi
  local dir="$BENCH_WORK/$1"
  FTP_DIR=$dir FTP_USER=bench FTP_PASS="bench-$RANDOM$RANDOM" FTP_LIB=$lib FTP_DRIVER=$driver
  FTP_BYTES=$2
  mkdir -p "$dir/root/up"
  # Sparse, as the HTTP file: the server reads zeros from the page cache.
  truncate -s "$FTP_BYTES" "$dir/root/file.bin"
  ftp_server_start "$dir/server" "$dir/root" "$FTP_USER" "$FTP_PASS" ||
    { FTP_WHY="the server did not start"; return 1; }
  # Credentials: a netrc file for curl, the environment for the driver;
  # never on a command line.
  printf 'machine 127.0.0.1 login %s password %s\n' "$FTP_USER" "$FTP_PASS" >"$dir/netrc"
}

section_ftp() {
  local s="HTTP/FTP vs curl" bytes=$((4096 * 1000000))
  [ "$QUICK" = 1 ] && bytes=$((256 * 1000000))
  start_ftp ftp "$bytes" || { skip_row "$s" "FTP: $FTP_WHY"; return; }
  local n
  for n in 1 4; do
    transfer_pair "FTP download" "$n" ftp_lib_down ftp_curl_down
    transfer_pair "FTP upload" "$n" ftp_lib_up ftp_curl_up
  done
}

ftp_lib_down() {
  FTP_PASSWORD="$FTP_PASS" timed "$1" "$FTP_DRIVER" -q -l "$FTP_LIB" -d -h 127.0.0.1 \
    -p "$FTP_PORT" -U "$FTP_USER" -P /file.bin -n "$2" -m 0 -t 600 || true
  ftp_driver_bytes "$1" >"$1.bytes"
}
ftp_curl_down() {
  curl_ranges "ftp://127.0.0.1:$FTP_PORT/file.bin" "$FTP_BYTES" "$2"
  timed "$1" curl -s -S --netrc-file "$FTP_DIR/netrc" "${CURL_ARGS[@]}" ||
    note "curl failed: $(tail -n 2 "$1.err")"
  echo "$FTP_BYTES" >"$1.bytes"
}
ftp_lib_up() {
  FTP_PASSWORD="$FTP_PASS" timed "$1" "$FTP_DRIVER" -q -l "$FTP_LIB" -u -h 127.0.0.1 \
    -p "$FTP_PORT" -U "$FTP_USER" -P /up/ -f "lib$2.bin" -m 2 -s "$FTP_BYTES" -n "$2" -t 600 ||
    true
  ftp_driver_bytes "$1" >"$1.bytes"
  rm -f "$FTP_DIR/root/up/"*
}
ftp_curl_up() {
  local n=$2 k part="$FTP_DIR/part-$2.bin" args=()
  [ -f "$part" ] || truncate -s "$((FTP_BYTES / n))" "$part"
  args=(--parallel --parallel-max "$n")
  for k in $(seq "$n"); do args+=(-T "$part" "ftp://127.0.0.1:$FTP_PORT/up/curl$n-$k.bin"); done
  timed "$1" curl -s -S --netrc-file "$FTP_DIR/netrc" "${args[@]}" ||
    note "curl failed: $(tail -n 2 "$1.err")"
  echo "$((FTP_BYTES / n * n))" >"$1.bytes"
  rm -f "$FTP_DIR/root/up/"*
}

# ftp_driver_bytes PREFIX: bytes moved by a torsavel_driver run. Its result
# is 0, or 42 (aborted by callback) when the test ended with transfers still
# running, as with 4 transfers that together reached the size; anything else
# is a failure and gives no figure (the row then shows n/a).
ftp_driver_bytes() {
  sed -n 's/^result=\([0-9-]*\) bytes=\([0-9]*\) wall_ms=.*/\1 \2/p' "$1.out" |
    awk '{ if ($1 == 0 || $1 == 42) print $2; else print "torsavel_driver result " $1 > "/dev/stderr" }'
}
