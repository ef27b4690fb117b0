# shellcheck shell=bash
# The emulated link (tools/linkemu): varno-linkemu between a client and a
# server namespace of its own, each run under a unique name, removed when
# the emulator stops (bench/run's section cleanup stops it whatever way the
# section ends). Sourced by bench/run after peers.sh.
#
#   client ns (10.78.0.1) ── TUN ── varno-linkemu ── TUN ── server ns (10.78.0.2)

EMU_SEQ=0
EMU_PID="" EMU_NAME="" EMU_C="" EMU_S="" EMU_DIR=""
EMU_ADDR=10.78.0.2

# emu_supported: 0 when namespaces and TUN devices can be made here.
emu_supported() {
  [ -x "$ENGINE_DIR/varno-linkemu" ] || { EMU_WHY="varno-linkemu is not built"; return 1; }
  [ -c /dev/net/tun ] || { EMU_WHY="no /dev/net/tun"; return 1; }
  netns_supported || { EMU_WHY=$NETNS_WHY; return 1; }
}

# emu_up DIR LINK-OPTIONS...: starts the link with its logs in DIR; sets
# EMU_C and EMU_S (the namespaces) and EMU_PID.
emu_up() {
  EMU_DIR=$1
  shift
  EMU_SEQ=$((EMU_SEQ + 1))
  EMU_NAME="vemu$$x$EMU_SEQ"
  mkdir -p "$EMU_DIR"
  proc_start "$EMU_DIR/emu" "$ENGINE_DIR/varno-linkemu" --name "$EMU_NAME" --log-dir "$EMU_DIR" "$@"
  EMU_PID=$PROC_LAST_PID
  wait_for_line "$EMU_DIR/emu.out" '^ready ' || { note "varno-linkemu did not start:" \
    "$(cat "$EMU_DIR/emu.err")"; emu_down; return 1; }
  EMU_C="$EMU_NAME-c" EMU_S="$EMU_NAME-s"
}

# emu_down: stops the link (it removes its namespaces); its summary lines
# stay in EMU_DIR/emu.out.
emu_down() {
  [ -n "$EMU_PID" ] && proc_stop "$EMU_PID"
  ip netns del "$EMU_NAME-c" 2>/dev/null || true
  ip netns del "$EMU_NAME-s" 2>/dev/null || true
  EMU_PID=""
}

# emu_restart_steps: the rate steps count from now.
emu_restart_steps() { kill -USR1 "$EMU_PID"; }
