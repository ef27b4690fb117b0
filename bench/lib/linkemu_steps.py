"""One engine test kind through a link whose rate steps, against the link's
own per-packet logs: every per-second line, and the first whole report
after each step.

usage: linkemu_steps.py KIND RUN_JSON LOG_DIR PORT FROM_MS STEPS [MARGIN_MS]

KIND is the runner's test name (tcp-down, tcp-up, udp-down, udp-up,
pulse-down, pulse-up, multi-down, multi-up) with RUN_JSON the runner's
--json file (its samples carry each record's end on the wall clock and its
interval), or iperf-tcp-down or iperf-udp-down with RUN_JSON iperf3's -J
output of a -R run (its intervals are placed on the wall clock by the
first data packet that left the link). LOG_DIR holds the link's up.log and
down.log, PORT is the server's port (every server entry of a multi test on
it), FROM_MS the wall clock when the run began (what reached the link
before it belongs to another run), STEPS the schedule's steps as
"WALL_MS:BIT_PER_S,..." (wall clock of each step, the rate from then on).
A report is whole after a step when its interval starts MARGIN_MS
(default 50; the link's one-way delay and a little) or more after it.

The truth of a line is what a client of its kind could count over exactly
its interval, from the logs:
  tcp-down, multi-down  the server's bytes delivered in order as they left
                        the link towards the client (linkemu_lines.py);
  tcp-up, multi-up      the client's bytes as they first left the link
                        towards the server, in order or not (what the
                        server holds, as the engine counts);
  udp-down, udp-up      the payload of the data datagrams that left the link
                        (towards the client, or towards the server, whose
                        records the upload's lines are);
  pulse-down, pulse-up  the window's data payload over its span, from its
                        first datagram's departure to its last one's.
The new rate of a step is the link's payload rate: the schedule's rate
times the payload's share of each packet (TCP 1448 of 1500 bytes, UDP the
datagram's payload of itself plus 28).

Prints one line per judged report:
  "line END_MS MS ENGINE_BPS TRUTH_BPS"
then for every step
  "step WALL_MS NEW_BPS END_MS ENGINE_BPS TRUTH_BPS AFTER_MS"
for the first report that started MARGIN_MS or more after the step (a
pulse record: whose newest window did), AFTER_MS how long after the step
it started (END_MS 0 when none followed), and last
  "summary LINES MEAN WORST"
with MEAN the engine's bytes over the truth's over every judged line and
WORST the largest |ENGINE / TRUTH - 1| of one line.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linkemu_lines  # noqa: E402

# Gap between two pulse bursts at the link: the windows come once a second.
PULSE_GAP_US = 300000


def read_rows(path):
    """(zero_wall_us, rows): the passed and dropped packets of a log, each a
    linkemu_lines.Packet."""
    zero, packets = linkemu_lines.read_packets(path)
    return zero, list(packets)


def cumulative(points):
    """A step function from [(time_us, bytes)]: bytes up to a time."""
    points.sort()
    t, v, total = [], [], 0
    for at, b in points:
        total += b
        t.append(at)
        v.append(total)
    return linkemu_lines.Series(list(zip(t, v)))


def tcp_truth(log_dir, port, mode, from_us):
    # A download's data comes from PORT (down log), an upload's goes to it (up log).
    log, end = ("down.log", 0) if mode == "down" else ("up.log", 1)
    flows, zero = linkemu_lines.read_log(os.path.join(log_dir, log), port)
    mine = {k: v for k, v in flows.items() if k[end] == port and v[0][0] >= from_us - zero}
    count = linkemu_lines.delivered_in_order if mode == "down" else linkemu_lines.first_arrivals
    series = [linkemu_lines.Series(count(v)) for v in mine.values()]
    return zero, lambda us: sum(s.at(us) for s in series)


def udp_rows(log_dir, port, mode, from_us):
    """The run's datagrams to the client (down) or to the server (up) on PORT."""
    zero, rows = read_rows(os.path.join(log_dir, mode + ".log"))
    return zero, [r for r in rows
                  if r.proto == 17 and (r.sport if mode == "down" else r.dport) == port
                  and r.payload >= 200 and r.arrival >= from_us - zero]


def udp_truth(log_dir, port, mode, from_us):
    zero, rows = udp_rows(log_dir, port, mode, from_us)
    pts = [(r.departure, r.payload) for r in rows if r.fate == "P"]
    series = cumulative(pts)
    return zero, series.at


def pulse_windows(log_dir, port, mode, from_us):
    """The link's pulse windows: [(bytes, first_departure, last_departure)]
    in microseconds of the log, with zero_wall_us.

    Download windows are bursts a second apart. An upload burst may hold
    several windows back to back (the whole-second pulses): they are cut a
    second apart from the burst's first arrival (each window starts when the
    one before has run its second)."""
    zero, data = udp_rows(log_dir, port, mode, from_us)
    data.sort(key=lambda r: r.arrival)
    bursts, prev = [], None
    for r in data:
        if prev is None or r.arrival - prev > PULSE_GAP_US:
            bursts.append([])
        bursts[-1].append(r)
        prev = r.arrival
    windows = []
    for b in bursts:
        cuts = [b]
        if mode == "up":
            first = b[0].arrival
            cuts = {}
            for r in b:
                cuts.setdefault((r.arrival - first) // 1000000, []).append(r)
            cuts = [cuts[k] for k in sorted(cuts)]
        for w in cuts:
            passed = [r for r in w if r.fate == "P"]
            if len(passed) < 2:
                continue
            windows.append({"bytes": sum(r.payload for r in passed),
                            "first": min(r.departure for r in passed),
                            "last": max(r.departure for r in passed)})
    return zero, windows


def payload_share(kind, packetsize):
    if kind.startswith("tcp") or kind.startswith("multi"):
        return 1448.0 / 1500.0
    return packetsize / (packetsize + 28.0)


def iperf_samples(run_json, log_dir, port, from_us, proto):
    """iperf3's receiver intervals as the runner's samples: its time 0 is
    the first data packet's departure from the link."""
    zero, rows = read_rows(os.path.join(log_dir, "down.log"))
    first = min(r.departure for r in rows
                if r.fate == "P" and r.proto == proto and r.sport == port and r.payload >= 1000
                and r.arrival >= from_us - zero)
    start_ms = (zero + first) / 1000.0
    out = []
    for i in json.load(open(run_json))["intervals"]:
        x = i["sum"]
        out.append({"report_ms": start_ms + x["end"] * 1000,
                    "interval_ms": (x["end"] - x["start"]) * 1000,
                    "mbps": x["bits_per_second"] / 1e6})
    return out


def main():
    kind, run_json, log_dir, port, from_ms, steps = sys.argv[1:7]
    margin = int(sys.argv[7]) if len(sys.argv) > 7 else 50
    port = int(port)
    from_us = int(from_ms) * 1000
    if kind.startswith("iperf-"):
        kind = kind[len("iperf-"):]
        samples = iperf_samples(run_json, log_dir, port, from_us, 17 if kind.startswith("udp") else 6)
        test = {"samples": samples, "final": {}}
    else:
        test = json.load(open(run_json))["tests"][0]
        samples = [s for s in test["samples"] if s.get("report_ms") and s.get("interval_ms")]
    steps = [(int(a), float(b)) for a, b in (x.split(":") for x in steps.split(","))]
    mode = "up" if kind.endswith("-up") else "down"
    lines = []  # (end_wall_ms, ms, engine_bps, truth_bps)
    packetsize = 1400
    if kind.startswith("pulse"):
        zero, windows = pulse_windows(log_dir, port, mode, from_us)
        zero_ms = zero / 1000.0
        if mode == "down":
            # A download record is the window as received, stamped with
            # its last receive: the link's window that ended nearest it.
            for s in samples:
                w = min(windows, key=lambda w: abs(zero_ms + w["last"] / 1000.0 - s["report_ms"]))
                span = (w["last"] - w["first"]) / 1000.0
                lines.append((s["report_ms"], s["interval_ms"], s["mbps"] * 1e6,
                              w["bytes"] * 8e3 / span, zero_ms + w["first"] / 1000.0))
        else:
            # An upload record holds the windows that had wholly left the
            # link by its stamp and were in no record before (the server
            # sends a window once it has it all); a record without one
            # claims none, and is judged only when such windows were due.
            taken = 0
            for s in test["samples"]:
                if not s.get("report_ms"):
                    continue
                mine = []
                while taken < len(windows) and zero_ms + windows[taken]["last"] / 1000.0 \
                        <= s["report_ms"]:
                    mine.append(windows[taken])
                    taken += 1
                if not mine:
                    continue
                b = sum(w["bytes"] for w in mine)
                span = sum(w["last"] - w["first"] for w in mine) / 1000.0
                # Placed by its newest window: the first record with a window
                # from after a step is the one that must show the new rate.
                lines.append((s["report_ms"], s["interval_ms"], s["mbps"] * 1e6,
                              b * 8e3 / span, zero_ms + mine[-1]["first"] / 1000.0))
    else:
        if kind.startswith("udp"):
            zero, at = udp_truth(log_dir, port, mode, from_us)
        else:
            zero, at = tcp_truth(log_dir, port, mode, from_us)
        # The first line of a TCP test is its warm-up (slow start fills the
        # queue); judged from the second on, as the grid does.
        skip = 1 if not kind.startswith("udp") else 0
        for s in samples[skip:]:
            b = (s["report_ms"] * 1000 - zero)
            a = b - s["interval_ms"] * 1000
            truth = (at(b) - at(a)) * 8e6 / (s["interval_ms"] * 1000)
            lines.append((s["report_ms"], s["interval_ms"], s["mbps"] * 1e6, truth,
                          s["report_ms"] - s["interval_ms"]))
    se = st = 0.0
    worst = 0.0
    for end, ms, e, t, _ in lines:
        print("line %d %d %.0f %.0f" % (end, ms or 0, e, t))
        se += e
        st += t
        if t > 0:
            worst = max(worst, abs(e / t - 1))
    for wall, rate in steps:
        new = rate * payload_share(kind, packetsize)
        first = next((x for x in lines if x[4] >= wall + margin), None)
        if first is None:
            print("step %d %.0f 0 0 0 0" % (wall, new))
        else:
            print("step %d %.0f %d %.0f %.0f %d" % (wall, new, first[0], first[2], first[3],
                                                   first[4] - wall))
    print("summary %d %.4f %.4f" % (len(lines), se / st if st > 0 else 0, worst))


if __name__ == "__main__":
    main()
