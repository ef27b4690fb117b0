# shellcheck shell=bash
# The emulator itself against what it was set to, with ping and iperf3:
# delay, jitter, loss and rate, each beside the emulator's own per-packet
# log. Targets: delay within 0.2 ms, jitter and rate within 1 %; loss: ping
# counts exactly the packets the log says were dropped (the realised share
# beside the set one: a random process, ±2√(p/n)).

# One ping run from the client: PING_AVG, PING_MDEV (ms), PING_SENT, PING_RECV.
emu_ping() {
  local count=$1 interval=$2 out
  out=$(ip netns exec "$EMU_C" ping -q -n -c "$count" -i "$interval" -W 2 "$EMU_ADDR" 2>&1 || true)
  PING_SENT=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' <<<"$out")
  PING_RECV=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$out")
  PING_AVG=$(sed -n 's|^rtt .* = [0-9.]*/\([0-9.]*\)/[0-9.]*/\([0-9.]*\) ms.*|\1|p' <<<"$out")
  PING_MDEV=$(sed -n 's|^rtt .* = [0-9.]*/\([0-9.]*\)/[0-9.]*/\([0-9.]*\) ms.*|\2|p' <<<"$out")
}

section_emulator() {
  local s="Emulator"
  if ! emu_supported; then
    skip_row "$s" "$EMU_WHY"
    return
  fi
  command -v ping >/dev/null || varno_install_deps iputils-ping
  local d="$BENCH_WORK/emu" log_rtt diff sd want r

  # Delay: 10 ms each way, so 20 ms round trip.
  emu_up "$d-delay" --delay 10 || { skip_row "$s" "emulator did not start"; return; }
  emu_ping 200 0.02
  log_rtt=$(calc "$(emu_truth up | jget transit_ms_mean) + $(emu_truth down | jget transit_ms_mean)")
  diff=$(calc "$PING_AVG - 20")
  row "$s" "delay 2 × 10 ms: ping RTT ms (log's sum)" "$PING_AVG ($(fmt 3 "$log_rtt"))" "20.000" \
    "$(fmt 3 "$diff") ms" "≤ 0.2 ms" "$(within "$diff" -0.2 0.2)"
  emu_down

  # Jitter: uniform ±4 ms and normal σ 3 ms each way; ping's mdev of the
  # RTT against √2 × the one-way deviation (4/√3 and 3 ms), packets 50 ms
  # apart so that keeping the order never holds one back.
  local shape j
  for shape in uniform normal; do
    j=4
    want=$(calc "sqrt(2) * 4 / sqrt(3)")
    [ "$shape" = normal ] && j=3 want=$(calc "sqrt(2) * 3")
    emu_up "$d-jitter-$shape" --delay 20 --jitter "$j" --jitter-shape "$shape" ||
      { skip_row "$s" "emulator did not start"; return; }
    emu_ping 400 0.05
    sd=$(calc "sqrt($(emu_transit_sd up)^2 + $(emu_transit_sd down)^2)")
    r=$(ratio "$PING_MDEV" "$want")
    row "$s" "jitter $shape $j ms: ping RTT mdev ms (log's)" "$PING_MDEV ($(fmt 3 "$sd"))" \
      "$(fmt 3 "$want")" "$r" "0.99–1.01 (400 samples: ±7 %)" "$(within "$r" 0.93 1.07)"
    emu_down
  done

  # Loss on the way out only: each lost echo request is one ping loss.
  local loss lost
  for loss in 1 5:4; do
    emu_up "$d-loss" --up-loss "$loss" --delay 1 || { skip_row "$s" "emulator did not start"; return; }
    emu_ping 4000 0.002
    lost=$(emu_truth up --proto 1 | jget lost)
    row "$s" "loss $loss % up: ping lost (log's drops); realised %" \
      "$((PING_SENT - PING_RECV)) ($lost); $(fmt 2 "$(calc "100 * $lost / $PING_SENT")")" \
      "${loss%%:*} %" "$(ratio "$((PING_SENT - PING_RECV))" "$lost")" "1.000 (exact count)" \
      "$(within "$(ratio "$((PING_SENT - PING_RECV))" "$lost")" 1 1)"
    emu_down
  done

  # Rate: iperf3 TCP download through the bottleneck; ideal goodput is
  # rate × 1448/1500 (no link-layer framing on a TUN wire).
  local mbit ideal got
  for mbit in 10 100 200 500; do
    emu_up "$d-rate-$mbit" --rate "${mbit}M" --delay 1 --queue 20 ||
      { skip_row "$s" "emulator did not start"; return; }
    start_iperf_server "emu-iperf-$mbit" "$EMU_S" "$EMU_ADDR" || { emu_down; continue; }
    iperf "$d-rate-$mbit/iperf" "$EMU_C" -c "$EMU_ADDR" -p "$IPERF_PORT" -t "$SECS" -O 1 -R
    got=$(iperf_received "$d-rate-$mbit/iperf")
    ideal=$(calc "$mbit * 1e6 * 1448 / 1500")
    r=$(ratio "$got" "$ideal")
    row "$s" "rate $mbit Mbit/s: iperf3 TCP down Mbit/s (ideal)" "$(mbit "$got")" "$(mbit "$ideal")" \
      "$r" "0.99–1.01" "$(within "$r" 0.99 1.01)"
    proc_stop_all
    emu_down
  done
}
