# shellcheck shell=bash
# Shell helpers shared by scripts/ and bench/ (sourced, never run).
#
# Processes: proc_start remembers every pid it starts; proc_stop_all stops
# exactly those (never anything found by name), so a caller's EXIT trap can
# clean up whatever way the script ends. Waits poll in tenths of a second
# with a bound the caller may widen; none of them sleeps longer than it must.
#
#   . scripts/lib/common.sh
#   trap proc_stop_all EXIT
#   port=$(free_port 127.0.0.1)
#   proc_start "$work/server" "$bin/varno-server" -a 127.0.0.2 -p 0
#   wait_for_line "$work/server.out" '^listening ' 200 || exit 1

# This file's folder: its Python helpers (net.py) live beside it.
COMMON_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Pids started by proc_start, and the newest of them.
PROC_PIDS=()
PROC_LAST_PID=""

note() { printf '%s\n' "$*" >&2; }

# proc_start LOGPREFIX CMD...: starts CMD in the background with standard
# output in LOGPREFIX.out and standard error in LOGPREFIX.err; its pid goes
# to PROC_LAST_PID and is stopped by proc_stop_all.
proc_start() {
  local log=$1
  shift
  "$@" >"$log.out" 2>"$log.err" &
  PROC_LAST_PID=$!
  PROC_PIDS+=("$PROC_LAST_PID")
}

# proc_stop PID: stops one process started by proc_start and reaps it; it
# leaves the list, so that a later proc_stop_all never signals its pid when
# the system has handed it to another process.
proc_stop() {
  local p kept=()
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for p in "${PROC_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  PROC_PIDS=("${kept[@]}")
}

# proc_stop_all: stops every process started by proc_start, then reaps them.
proc_stop_all() {
  local p
  for p in "${PROC_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PROC_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PROC_PIDS=()
}

# in_ns NS CMD...: runs CMD inside network namespace NS, or here when NS is
# empty.
in_ns() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# free_port [ADDR] [NS]: a TCP port nobody listens on right now on ADDR
# (default 127.0.0.1), in namespace NS (default: this one).
free_port() {
  in_ns "${2:-}" /usr/bin/python3 "$COMMON_LIB_DIR/net.py" free-port "${1:-127.0.0.1}"
}

# wait_for_line FILE REGEX [TENTHS]: waits (default 10 s) until FILE has a
# line matching the extended regular expression REGEX.
wait_for_line() {
  local _
  for _ in $(seq "${3:-100}"); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_file FILE [TENTHS]: waits (default 10 s) until FILE is not empty.
wait_for_file() {
  local _
  for _ in $(seq "${2:-100}"); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_port ADDR PORT [TENTHS] [NS]: waits (default 10 s) until a TCP
# connection to ADDR:PORT (from namespace NS) succeeds.
wait_for_port() {
  local _
  for _ in $(seq "${3:-100}"); do
    in_ns "${4:-}" /usr/bin/python3 "$COMMON_LIB_DIR/net.py" connect "$1" "$2" 2>/dev/null &&
      return 0
    sleep 0.1
  done
  return 1
}

# nginx_start DIR ROOT ADDR [NS] [WORKERS]: nginx serving the files under
# ROOT on a free port of ADDR, in namespace NS, with its configuration, pid
# and logs in DIR; sets NGINX_PORT and NGINX_PID. WORKERS (default 0) is the
# number of worker processes, which drop root privileges (ROOT and its files
# must then be readable by everyone); 0 runs one process as the caller.
nginx_start() {
  local dir=$1 root=$2 addr=$3 ns=${4:-} workers=${5:-0} processes
  mkdir -p "$dir"
  NGINX_PORT=$(free_port "$addr" "$ns")
  processes="worker_processes $workers;"
  [ "$workers" = 0 ] && processes="master_process off; worker_processes 1;"
  cat >"$dir/nginx.conf" <<CONF
daemon off; $processes
pid $dir/nginx.pid; error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off; sendfile on; default_type application/octet-stream;
  client_body_temp_path $dir/cb; proxy_temp_path $dir/px; fastcgi_temp_path $dir/fc;
  uwsgi_temp_path $dir/uw; scgi_temp_path $dir/sc;
  server { listen $addr:$NGINX_PORT; root $root; }
}
CONF
  local cmd=(/usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf")
  [ -n "$ns" ] && cmd=(ip netns exec "$ns" "${cmd[@]}")
  proc_start "$dir/nginx" "${cmd[@]}"
  NGINX_PID=$PROC_LAST_PID
  wait_for_port "$addr" "$NGINX_PORT" 100 "$ns"
}

# ftp_server_start DIR ROOT USER PASSWORD [NS]: the loopback FTP server of
# the tests (pyftpdlib, one writable account) serving ROOT, in namespace NS
# (default: this one), with its log and port file in DIR; sets FTP_PORT and
# FTP_PID.
ftp_server_start() {
  local dir=$1 root=$2 user=$3 password=$4 ns=${5:-}
  local src cmd
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir"
  rm -f "$dir/port"
  cmd=(/usr/bin/python3 "$src/testing/ftp_server.py" \
    --root "$root" --user "$user" --password "$password" --port-file "$dir/port")
  [ -n "$ns" ] && cmd=(ip netns exec "$ns" "${cmd[@]}")
  proc_start "$dir/ftp" "${cmd[@]}"
  FTP_PID=$PROC_LAST_PID
  wait_for_file "$dir/port" 300 || return 1
  FTP_PORT=$(cat "$dir/port")
}
