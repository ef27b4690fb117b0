#!/usr/bin/env bash
# ctest's cheap check of the benchmark: every script parses and bench/run
# answers --help (the benchmark itself needs root, iperf3 and minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
for f in run lib/*.sh; do bash -n "$f"; done
./run --help > /dev/null

# The in-order truth of the emulated-link TCP lines, on a small log: a
# segment lost at the link and passed again 1.1 s later releases both it
# and the segment that waited behind it in the engine's second line.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
zero_us=$(($(date -d "today 10:00" +%s) * 1000000))
cat >"$fixture/down.log" <<LOG
# varno-linkemu v2 dir=down start_wall_us=$zero_us
0 0 0 P 52 0 6 5000 40000 1000 501
100000 100000 100000 P 1052 1000 6 5000 40000 1001 501
150000 -1 -1 Q 1052 1000 6 5000 40000 2001 501
200000 200000 200000 P 1052 1000 6 5000 40000 3001 501
1200000 1200000 1200000 P 1052 1000 6 5000 40000 2001 501
LOG
printf 'tstp::1::8000::1000::8000::1000\ntstp::1::16000::1000::12000::2000\n' >"$fixture/e.out"
echo 'tslog: 10:00:02:000 [tslog] test finish' >"$fixture/e.err"
got=$(/usr/bin/python3 lib/linkemu_lines.py "$fixture/down.log" 5000 down "$fixture/e.out" \
  "$fixture/e.err" 2)
want=$'2000 16000 16000 8000\nmean 1.0000 2.0000 worst 0.0000 8000'
[ "$got" = "$want" ] || { printf 'linkemu_lines.py: got\n%s\nwant\n%s\n' "$got" "$want" >&2; exit 1; }

# An upload's truth is what first reached the server, in order or not: the
# segment behind a loss counts when it arrives (second line), the
# resend only for its bytes not there yet (1,000 of the 1,500 overlapping
# ones, the repeated segment none); the departures count every resend.
cat >"$fixture/up.log" <<LOG
# varno-linkemu v2 dir=up start_wall_us=$zero_us
0 0 0 P 52 0 6 40000 5000 900 0
100000 100000 100000 P 1052 1000 6 40000 5000 901 1
150000 -1 -1 Q 1052 1000 6 40000 5000 1901 1
1200000 1200000 1200000 P 1052 1000 6 40000 5000 2901 1
2100000 2100000 2100000 P 1552 1500 6 40000 5000 1401 1
2200000 2200000 2200000 P 1052 1000 6 40000 5000 2901 1
LOG
printf 'tstp::1::8000::1000::8000::1000\ntstp::1::8000::1000::16000::2000\ntstp::1::8000::1000::24000::3000\n' \
  >"$fixture/e.out"
echo 'tslog: 10:00:03:000 [tslog] test finish' >"$fixture/e.err"
got=$(/usr/bin/python3 lib/linkemu_lines.py "$fixture/down.log" 5000 up "$fixture/e.out" \
  "$fixture/e.err" 3 "$fixture/up.log")
want=$'2000 8000 8000 8000\n3000 8000 8000 20000\nmean 1.0000 0.5714 worst 0.0000 14000'
[ "$got" = "$want" ] || { printf 'linkemu_lines.py up: got\n%s\nwant\n%s\n' "$got" "$want" >&2; exit 1; }

# The step judge's pulse upload records, on a small log: a whole-second
# window (datagrams under 300 ms apart) and a short one back to back are
# cut a second apart, a record that
# claims no window while none has wholly passed is not judged, and the step
# is followed by the record of the first window after it.
zero_ms=$((zero_us / 1000))
{
  echo "# varno-linkemu v2 dir=up start_wall_us=$zero_us"
  for a in 0 250000 500000 750000 999000 1000000 1050000 1100000 2000000 2100000; do
    echo "$a $((a + 10000)) $((a + 10000)) P 1028 1000 17 40000 6000 0 0"
  done
} >"$fixture/up.log"
cat >"$fixture/run.json" <<JSON
{"tests": [{"samples": [
  {"mbps": 0.04, "report_ms": $((zero_ms + 1015)), "interval_ms": 999},
  {"mbps": 0.24, "report_ms": $((zero_ms + 1400)), "interval_ms": 100},
  {"mbps": 0, "report_ms": $((zero_ms + 2000)), "interval_ms": 0},
  {"mbps": 0.16, "report_ms": $((zero_ms + 2400)), "interval_ms": 100}],
  "final": {}}]}
JSON
got=$(/usr/bin/python3 lib/linkemu_steps.py pulse-up "$fixture/run.json" "$fixture" 6000 "$zero_ms" \
  "$((zero_ms + 1500)):1428" 25)
want="line $((zero_ms + 1015)) 999 40000 40040
line $((zero_ms + 1400)) 100 240000 240000
line $((zero_ms + 2400)) 100 160000 160000
step $((zero_ms + 1500)) 1400 $((zero_ms + 2400)) 160000 160000 510
summary 3 0.9999 0.0010"
[ "$got" = "$want" ] || { printf 'linkemu_steps.py: got\n%s\nwant\n%s\n' "$got" "$want" >&2; exit 1; }

# The emulator check's figures on a small log: one-way delays of 9, 10 and
# 11 ms (sd 1 ms), and ping requests lost in bursts of 2 and 1.
cat >"$fixture/up.log" <<LOG
# varno-linkemu v2 dir=up start_wall_us=$zero_us
0 9000 9000 P 84 0 1 0 0 0 0
100 -1 -1 L 84 0 1 0 0 0 0
200 -1 -1 L 84 0 1 0 0 0 0
300 10300 10300 P 84 0 1 0 0 0 0
400 -1 -1 L 84 0 1 0 0 0 0
500 11500 11500 P 84 0 1 0 0 0 0
600 11600 11600 P 48 0 0 0 0 0 0
LOG
cp "$fixture/up.log" "$fixture/down.log"
printf '%s\n' '64 bytes from 10.78.0.2: icmp_seq=1 ttl=64 time=18.0 ms' \
  '64 bytes from 10.78.0.2: icmp_seq=4 ttl=64 time=20.0 ms' \
  '64 bytes from 10.78.0.2: icmp_seq=6 ttl=64 time=22.0 ms' \
  '6 packets transmitted, 3 received, 50% packet loss, time 5ms' >"$fixture/ping.out"
check() { /usr/bin/python3 lib/linkemu_check.py "$@" | cut -f1,2,6; }
got=$(check jitter "$fixture" 10 1 normal t "$fixture/ping.out" | head -1)
want=$'jitter normal 1 ms, t, up: log one-way sd ms (n)\t1.000 (3 ping)\tyes'
[ "$got" = "$want" ] || { printf 'linkemu_check.py jitter: got\n%s\nwant\n%s\n' "$got" "$want" >&2; exit 1; }
got=$(check loss "$fixture" 50:1.5 "$fixture/ping.out")
want=$'loss 50:1.5 % up: ping\'s lost = the log\'s drops (requests)\t3 (3)\tyes
loss 50:1.5 % up: realised share % (n)\t50.000 (6)\tyes
loss 50:1.5 % up: mean burst packets (bursts)\t1.50 (2)\tyes'
[ "$got" = "$want" ] || { printf 'linkemu_check.py loss: got\n%s\nwant\n%s\n' "$got" "$want" >&2; exit 1; }

# iperf3's window on the link: its streams' data from a second after their
# first byte to their last, without the control connection around them; a
# segment dropped at 1.25 s and passed again at 2.1 s holds the one behind
# it back until then.
cat >"$fixture/iperf.log" <<LOG
# varno-linkemu v2 dir=down start_wall_us=$zero_us
0 0 0 P 52 0 6 5000 40000 1 1
100000 100000 100000 P 1052 1000 6 5000 40000 1 1
150000 150000 150000 P 52 0 6 5000 40001 100 1
200000 200000 200000 P 1052 1000 6 5000 40001 101 1
1250000 -1 -1 Q 1052 1000 6 5000 40001 1101 1
1300000 1300000 1300000 P 1052 1000 6 5000 40001 2101 1
1500000 1500000 1500000 P 1052 1000 6 5000 40000 1 1
2100000 2100000 2100000 P 1052 1000 6 5000 40001 1101 1
2200000 2200000 2200000 P 1052 1000 6 5000 40001 3101 1
2500000 2500000 2500000 P 1052 1000 6 5000 40000 1 1
LOG
t=$((zero_us / 1000))
got=$(/usr/bin/python3 lib/linkemu_window.py "$fixture/iperf.log" "$t+1000" "$((t + 3000))-0" 6 5000 1 streams)
[ "$got" = "16000 33.3333 0.000 3 0.000 16000" ] || { echo "linkemu_window.py streams: got $got" >&2; exit 1; }
