"""Every per-interval line of one TCP run on the third-party link against
what the receiver got, from a capture in the receiver's namespace
(testing/pcap_series.py).

usage: thirdlink_lines.py engine|iperf3 JSON PCAP RECEIVER_IP PORT down|up

engine: JSON is varno-runner's (tcp-down or tcp-up): each sample covers
  (report_ms - interval_ms, report_ms] of the wall clock, its bytes the
  growth of the cumulative count; the final covers (report_ms -
  duration_s, report_ms].
iperf3: JSON is the client's -J output with --get-server-output (the server
  run with -J). The receiver's intervals are taken: the server's on an
  upload, the client's on a download (-R; the server is then the sender
  and counts what it wrote). They carry times relative to the run's start
  only, so they are placed by the client's TEST_END message (one byte, 4,
  on the control connection) in the capture: a download's client ends its
  last interval and sends it; an upload's server ends its last interval on
  reading it, and it reaches the server behind the data in the same
  bottleneck queue. The first such message counts: a resent one (seen
  245 ms later, one round trip's timeout) would move every line by that
  much. A last interval shorter than 0.5 s is not a line.

Truth: a download, the payload the client got in order (what an
application can read); an upload, what reached the server, each sequence
byte the first time (in order or not). The other measure is printed too.

Prints (iperf3) "marks US..." the TEST_END stamps seen, then "line END_MS BYTES TRUTH ERROR_% OTHER_ERROR_%" for every line,
"final BYTES TRUTH ERROR_%", and last
"summary LINES WORST_% FINAL_% WORST_OTHER_%": the worst lines after the
first (slow start), by absolute error.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import pcap_series  # noqa: E402

TEST_END = 4


def engine_lines(d):
    t = d["tests"][0]
    lines, prev = [], 0
    for s in t["samples"]:
        if s.get("report_ms") is None or s.get("interval_ms") is None:
            continue
        lines.append((s["report_ms"] - s["interval_ms"], s["report_ms"], s["bytes"] - prev))
        prev = s["bytes"]
    f = t["final"]
    final = None
    if f.get("report_ms") and f.get("duration_s"):
        final = (f["report_ms"] - round(f["duration_s"] * 1000), f["report_ms"], f["bytes"])
    return lines, final


def iperf_lines(d, mode, pcap, port):
    side = d["server_output_json"] if mode == "up" else d
    ivs = [(i["sum"]["start"], i["sum"]["end"], i["sum"]["bytes"]) for i in side["intervals"]]
    ends = pcap_series.marks(pcap, port, TEST_END)
    if not ivs or not ends:
        return [], None
    last = ivs[-1][1]
    print("marks %s" % " ".join(str(u) for u in ends))
    wall_end = ends[0] / 1000.0

    def wall(rel):
        return round(wall_end - (last - rel) * 1000)

    lines = [(wall(a), wall(b), n) for a, b, n in ivs if b - a >= 0.5]
    total = side["end"]["sum_received"]
    final = (wall(ivs[0][0]), wall(last), total["bytes"])
    return lines, final


def main():
    if len(sys.argv) != 7:
        raise SystemExit(__doc__)
    kind, json_path, pcap, receiver, port, mode = sys.argv[1:]
    port = int(port)
    d = json.load(open(json_path))
    lines, final = engine_lines(d) if kind == "engine" else iperf_lines(d, mode, pcap, port)
    points = pcap_series.series(pcap, receiver, port)
    main_col, other_col = (1, 0) if mode == "down" else (0, 1)

    def truth(a, b, col):
        return pcap_series.at(points, b * 1000)[col] - pcap_series.at(points, a * 1000)[col]

    def err(n, t):
        return (n - t) * 100.0 / t if t > 0 else 100.0

    def within_stamps(a, b, n):
        """The engine's stamps are whole ms, its counts read within a ms
        either side of them: the error against the span of truths they
        allow (0 inside it)."""
        t, low, high = truth(a, b, main_col), truth(a + 1, b - 1, main_col), truth(a - 1, b + 1, main_col)
        off = n - low if n < low else n - high if n > high else 0
        return off * 100.0 / t if t > 0 else 100.0

    worst = worst_other = worst_stamps = 0.0  # the lines furthest from the truth, with their sign
    for k, (a, b, n) in enumerate(lines):
        t, o = truth(a, b, main_col), truth(a, b, other_col)
        w = within_stamps(a, b, n) if kind == "engine" else err(n, t)
        print("line %d %d %d %+.3f %+.3f %+.3f" % (b, n, t, err(n, t), err(n, o), w))
        if k > 0:
            worst = max(worst, err(n, t), key=abs)
            worst_other = max(worst_other, abs(err(n, o)))
            worst_stamps = max(worst_stamps, w, key=abs)
    final_err = ""
    if final:
        a, b, n = final
        t = truth(a, b, main_col)
        final_err = "%+.3f" % err(n, t)
        print("final %d %d %s" % (n, t, final_err))
    print("summary %d %+.3f %s %.3f %+.3f" % (max(len(lines) - 1, 0), worst, final_err or "n/a",
                                               worst_other, worst_stamps))


if __name__ == "__main__":
    main()
