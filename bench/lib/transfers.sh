# shellcheck shell=bash
# HTTP (libquillomab.so through bench/hd_bench) and FTP (libtorsavel.so
# through torsavel_driver) beside the curl command-line tool, on the same
# loopback server (nginx; pyftpdlib) and the same file, 1 and 4 transfers.
#
# Servers and clients run in a namespace of their own with only loopback,
# and every client is measured the same way, whole-process: the bytes the
# receiving end got (the kernel's loopback counter, lo_counter.py; for FTP
# uploads the sizes of the files the server wrote) over the client's
# wall time, connection set-up and login included; CPU seconds per GB of
# the client (wait4), of the server (/proc/PID/stat around the run) and of
# both. A library test with 4 transfers ends when they have moved the
# file's size together, so curl's 4 transfers move the same amount: each a
# quarter of the file (a byte range, or a quarter-size file for uploads).
# Each figure is the best of a few rounds.

HTTP_WHY=""
# The kept round of the library in the last transfer_pair.
TRANSFER_OURS=""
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

# http_lib_run PREFIX NS URL TRANSFERS SIZE [SERVER_PID]: one size-based
# library test; with SERVER_PID, `measured` (in LO_NS).
http_lib_run() {
  local prefix=$1 ns=$2 run=(timed "$1")
  [ -n "${6:-}" ] && run=(measured "$1" "$6")
  ns_cmd "$ns" "$BUILD/bench/hd_bench" "$ENGINE_DIR/libquillomab.so" "$3" "$4" "$5"
  "${run[@]}" "${NS_CMD[@]}" || note "hd_bench failed: $(tail -n 2 "$prefix.err")"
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
# The run functions take PREFIX and N, run the client with `measured` and
# write PREFIX.bytes, what the receiving end got.
transfer_pair() {
  local what=$1 n=$2 lib_fn=$3 curl_fn=$4 tag o c
  local ROUNDS=$((ROUNDS + 1))
  tag=$(tr ' A-Z' '-a-z' <<<"$what")
  best_of "$BENCH_WORK/$tag-$n" rate_score "$lib_fn" "$n"
  o=$BEST_PREFIX TRANSFER_OURS=$BEST_PREFIX
  best_of "$BENCH_WORK/$tag-$n-curl" rate_score "$curl_fn" "$n"
  c=$BEST_PREFIX
  transfer_rows "$what" "$n" "$o" "$c"
}

# transfer_rows WHAT N OURS_PREFIX REF_PREFIX
transfer_rows() {
  local what=$1 n=$2 o=$3 c=$4 orate crate r oc cc
  orate=$(rate_score "$o") crate=$(rate_score "$c")
  orate=$(calc "${orate:-0} * 8") crate=$(calc "${crate:-0} * 8")
  r=$(ratio "$orate" "$crate")
  row "HTTP/FTP vs curl" "$what, $n transfer(s), Gbit/s received over the client's wall time" \
    "$(gbit "$orate")" "$(gbit "$crate")" "$r" "≥ 1.0" "$(at_least "$r" 1.0)"
  oc=$(cpu_ends "$o" | awk '{ print $1 }') cc=$(cpu_ends "$c" | awk '{ print $1 }')
  r=$(ratio "$oc" "$cc")
  cpu_rows "HTTP/FTP vs curl" "$what, $n transfer(s)" "$o" "$c" "curl" "client ≤ 1.0" \
    "$(at_most "$r" 1.0)"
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
  netns_supported || { skip_row "$s" "HTTP: $NETNS_WHY"; return; }
  lo_ns_up || { skip_row "$s" "HTTP: no namespace"; return; }
  start_nginx http-lo "$LO_NS" 127.0.0.1 || { skip_row "$s" "HTTP: nginx did not start"; return; }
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
  proc_stop "$NGINX_PID"
  lo_ns_down
}

http_lib_down() {
  http_lib_run "$1" "$LO_NS" "$HTTP_URL" "$2" "$HTTP_SIZE" "$NGINX_PID"
  truth "$1" bytes >"$1.bytes"
}
http_curl_down() {
  curl_ranges "$HTTP_URL" "$HTTP_SIZE" "$2"
  ns_cmd "$LO_NS" curl -s -S "${CURL_ARGS[@]}"
  measured "$1" "$NGINX_PID" "${NS_CMD[@]}" || note "curl failed: $(tail -n 2 "$1.err")"
  truth "$1" bytes >"$1.bytes"
}

FTP_WHY=""
# start_ftp NAME BYTES [NS]: pyftpdlib on loopback (of namespace NS)
# serving $BENCH_WORK/NAME/root, with a sparse file.bin of BYTES and a
# directory up/ for uploads; sets FTP_DIR, FTP_USER, FTP_PASS, FTP_LIB,
# FTP_DRIVER, FTP_PORT, FTP_PID and FTP_BYTES, or FTP_WHY and fails.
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
  ftp_server_start "$dir/server" "$dir/root" "$FTP_USER" "$FTP_PASS" "${3:-}" ||
    { FTP_WHY="the server did not start"; return 1; }
  # Credentials: a netrc file for curl, the environment for the driver;
  # never on a command line.
  printf 'machine 127.0.0.1 login %s password %s\n' "$FTP_USER" "$FTP_PASS" >"$dir/netrc"
}

section_ftp() {
  local s="HTTP/FTP vs curl" bytes=$((4096 * 1000000))
  [ "$QUICK" = 1 ] && bytes=$((256 * 1000000))
  netns_supported || { skip_row "$s" "FTP: $NETNS_WHY"; return; }
  lo_ns_up || { skip_row "$s" "FTP: no namespace"; return; }
  start_ftp ftp "$bytes" "$LO_NS" || { skip_row "$s" "FTP: $FTP_WHY"; return; }
  local n
  for n in 1 4; do
    transfer_pair "FTP download" "$n" ftp_lib_down ftp_curl_down
    transfer_pair "FTP upload" "$n" ftp_lib_up ftp_curl_up
    ftp_upload_row "$n"
  done
}

# ftp_upload_row N: what the server wrote against what the library counted
# and the loopback carried, in the kept round of an N-transfer upload.
ftp_upload_row() {
  local o=$TRANSFER_OURS
  [ -f "$o.server" ] || return 0
  row "HTTP/FTP vs curl" "FTP upload, $1 transfer(s): bytes the server wrote (library's own count; loopback payload)" \
    "$(cat "$o.server") ($(cat "$o.own" 2>/dev/null); $(truth "$o" bytes))" "" \
    "$(ratio "$(cat "$o.own" 2>/dev/null)" "$(cat "$o.server")")" "own ÷ server = 1.000" \
    "$(within "$(ratio "$(cat "$o.own" 2>/dev/null)" "$(cat "$o.server")")" 0.9995 1.0005)"
}

# The driver's own byte count is kept in PREFIX.own beside the truth.
ftp_lib_down() {
  ns_cmd "$LO_NS" "$FTP_DRIVER" -q -l "$FTP_LIB" -d -h 127.0.0.1 \
    -p "$FTP_PORT" -U "$FTP_USER" -P /file.bin -n "$2" -m 0 -t 600
  FTP_PASSWORD="$FTP_PASS" measured "$1" "$FTP_PID" "${NS_CMD[@]}" || true
  ftp_driver_bytes "$1" >"$1.own"
  truth "$1" bytes >"$1.bytes"
}
ftp_curl_down() {
  curl_ranges "ftp://127.0.0.1:$FTP_PORT/file.bin" "$FTP_BYTES" "$2"
  ns_cmd "$LO_NS" curl -s -S --netrc-file "$FTP_DIR/netrc" "${CURL_ARGS[@]}"
  measured "$1" "$FTP_PID" "${NS_CMD[@]}" || note "curl failed: $(tail -n 2 "$1.err")"
  truth "$1" bytes >"$1.bytes"
}
# ftp_server_bytes PREFIX: the sizes of the files the server wrote into
# PREFIX.server, then removes them.
ftp_server_bytes() {
  find "$FTP_DIR/root/up" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }' >"$1.server"
  rm -f "$FTP_DIR/root/up/"*
}
ftp_lib_up() {
  ns_cmd "$LO_NS" "$FTP_DRIVER" -q -l "$FTP_LIB" -u -h 127.0.0.1 \
    -p "$FTP_PORT" -U "$FTP_USER" -P /up/ -f "lib$2.bin" -m 2 -s "$FTP_BYTES" -n "$2" -t 600
  FTP_PASSWORD="$FTP_PASS" measured "$1" "$FTP_PID" "${NS_CMD[@]}" || true
  ftp_driver_bytes "$1" >"$1.own"
  ftp_server_bytes "$1"
  cp "$1.server" "$1.bytes"
}
ftp_curl_up() {
  local n=$2 k part="$FTP_DIR/part-$2.bin" args=()
  [ -f "$part" ] || truncate -s "$((FTP_BYTES / n))" "$part"
  args=(--parallel --parallel-max "$n")
  for k in $(seq "$n"); do args+=(-T "$part" "ftp://127.0.0.1:$FTP_PORT/up/curl$n-$k.bin"); done
  ns_cmd "$LO_NS" curl -s -S --netrc-file "$FTP_DIR/netrc" "${args[@]}"
  measured "$1" "$FTP_PID" "${NS_CMD[@]}" || note "curl failed: $(tail -n 2 "$1.err")"
  ftp_server_bytes "$1"
  cp "$1.server" "$1.bytes"
}

# ftp_driver_bytes PREFIX: bytes moved by a torsavel_driver run. Its result
# is 0, or 42 (aborted by callback) when the test ended with transfers still
# running, as with 4 transfers that together reached the size; anything else
# is a failure and gives no figure (the row then shows n/a).
ftp_driver_bytes() {
  sed -n 's/^result=\([0-9-]*\) bytes=\([0-9]*\) wall_ms=.*/\1 \2/p' "$1.out" |
    awk '{ if ($1 == 0 || $1 == 42) print $2; else print "torsavel_driver result " $1 > "/dev/stderr" }'
}
