# shellcheck shell=bash
# The emulator itself against what it was set to. Each realised quantity is
# read from the emulator's own per-packet log (and from ping's per-packet
# RTTs, iperf3's goodput) and compared with the set value
# (bench/lib/linkemu_check.py): delay and rate, which are deterministic,
# within max(1 %, 0.2 ms) and 1 %; jitter (the one-way delays' standard
# deviation and range), loss share and burst length, which are random,
# within their 99.9 % sampling bounds for the number of packets seen.
#
#   delay   10 ms each way, 1,000 pings
#   jitter  uniform ±4 ms and normal σ 3 ms on 20 ms, order kept (the
#           default): 1,000 pings spaced so that keeping the order never
#           holds a packet back (a reply can follow the one before it by
#           interval − 4 × J); and the same draws with --reorder on about
#           60,000 UDP datagrams each way, where the bound comes to 1 %
#   loss    1 % random and 5 % in bursts of 4 on the way out, 10,000 pings
#   rate    10, 100, 200, 500 Mbit/s: the bottleneck's departures under an
#           iperf3 TCP download, and its goodput against rate × 1448/1500
# Loss and jitter draw from a seed of this run (in the rows' label), so the
# random checks are samples, not one fixed pattern.

# emu_ping OUT COUNT INTERVAL: ping from the client, its per-packet lines in OUT.
emu_ping() {
  ip netns exec "$EMU_C" ping -n -c "$2" -i "$3" -W 2 "$EMU_ADDR" >"$1" 2>&1 || true
}

# emu_rows CHECK ARGS...: linkemu_check.py's rows into the table.
emu_rows() {
  local m o r x t y
  while IFS=$'\t' read -r m o r x t y; do
    row "Emulator" "$m" "$o" "$r" "$x" "$t" "$y"
  done < <(/usr/bin/python3 "$here/bench/lib/linkemu_check.py" "$@")
}

section_emulator() {
  local s="Emulator"
  if ! emu_supported; then
    skip_row "$s" "$EMU_WHY"
    return
  fi
  command -v ping >/dev/null || varno_install_deps iputils-ping
  local d="$BENCH_WORK/emu" seed=$((RANDOM * 32768 + RANDOM)) dir
  note "emulator check: seed $seed"

  # Delay: 10 ms each way, so 20 ms round trip.
  dir="$d-delay"
  emu_up "$dir" --delay 10 || { skip_row "$s" "emulator did not start"; return; }
  emu_ping "$dir/ping.out" 1000 0.01
  emu_down
  emu_rows delay "$dir" 10 "$dir/ping.out"

  # Jitter on a 20 ms delay, order kept: pings 20 ms (uniform ±4) and
  # 30 ms (normal σ 3: a reorder would need a 5 σ draw) apart.
  local shape j gap
  for shape in uniform normal; do
    j=4 gap=0.02
    [ "$shape" = normal ] && j=3 gap=0.03
    dir="$d-jitter-$shape"
    emu_up "$dir" --delay 20 --jitter "$j" --jitter-shape "$shape" --seed "$seed" ||
      { skip_row "$s" "emulator did not start"; return; }
    emu_ping "$dir/ping.out" 1000 "$gap"
    emu_down
    emu_rows jitter "$dir" 20 "$j" "$shape" "order kept, seed $seed" "$dir/ping.out"
  done

  # The same jitter draws on many packets: with --reorder every packet's
  # delay is its own draw, so a dense UDP stream each way (iperf3 up, then
  # down, 500-byte datagrams at 48 Mbit/s: 12,000 a second) gives 60,000
  # samples in 5 s.
  for shape in uniform normal; do
    j=4
    [ "$shape" = normal ] && j=3
    dir="$d-jitter-$shape-many"
    emu_up "$dir" --delay 20 --jitter "$j" --jitter-shape "$shape" --reorder --seed "$seed" ||
      { skip_row "$s" "emulator did not start"; return; }
    if start_iperf_server "emu-iperf-j$shape" "$EMU_S" "$EMU_ADDR"; then
      iperf "$dir/iperf-up" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -u -l 500 -b 48M -t 5
      iperf "$dir/iperf-down" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -u -l 500 -b 48M -t 5 -R
    fi
    proc_stop_all
    emu_down
    emu_rows jitter "$dir" 20 "$j" "$shape" "reordered, seed $seed"
  done

  # Loss on the way out only: each lost echo request is one ping loss.
  local loss
  for loss in 1 5:4; do
    dir="$d-loss-${loss/:/-}"
    emu_up "$dir" --up-loss "$loss" --delay 1 --seed "$seed" ||
      { skip_row "$s" "emulator did not start"; return; }
    emu_ping "$dir/ping.out" 10000 0.001
    emu_down
    emu_rows loss "$dir" "$loss" "$dir/ping.out"
  done

  # Rate: an iperf3 TCP download through the bottleneck.
  local mbit
  for mbit in 10 100 200 500; do
    dir="$d-rate-$mbit"
    emu_up "$dir" --rate "${mbit}M" --delay 1 --queue 20 ||
      { skip_row "$s" "emulator did not start"; return; }
    start_iperf_server "emu-iperf-$mbit" "$EMU_S" "$EMU_ADDR" || { emu_down; continue; }
    iperf "$dir/iperf" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$SECS" -O 1 -R
    proc_stop_all
    emu_down
    emu_rows rate "$dir" "$mbit" "$(iperf_received "$dir/iperf")"
    note "rate $mbit Mbit/s: $(grep '^down:' "$dir/emu.out" || true)"
  done
}
