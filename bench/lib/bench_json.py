"""Figures read from the result files of one bench run (bench/lib/*.sh).

usage: bench_json.py summary-bytes < SUMMARY_LINES
       bench_json.py runner-final RUNNER_JSON FIELD
       bench_json.py runner-span RUNNER_JSON
       bench_json.py iperf-udp IPERF3_JSON FIELD
       bench_json.py iperf IPERF3_JSON WHAT

summary-bytes: the bytes sent and received over the server's summary
lines on standard input (lines that are not JSON are skipped).
runner-final: a field of varno-runner's final (average_mbps, loss_percent,
jitter_ms). runner-span: "FROM TO", the wall ms its final's span covers
(exit 1 when the final has no span). iperf-udp: lost_percent or jitter_ms
of an iperf3 UDP run, as its receiver reported it. iperf: one figure of
an iperf3 run (-J), WHAT one of
  received        receiver bit/s of the whole test
  received_bytes  bytes the receiver counted over the whole test
  sent            sender bit/s of the whole test
  bytes           bytes the client moved over its whole life, omitted
                  intervals included (what its CPU time paid for)
  intervals       the length in ms of every reported (not omitted)
                  interval, one a line
"""
import json
import sys


def summary_bytes(lines):
    total = 0
    for line in lines:
        try:
            d = json.loads(line)
        except ValueError:
            continue
        total += int(d.get("bytes_sent", 0)) + int(d.get("bytes_received", 0))
    return total


def iperf_figure(d, what):
    """The lines of one figure of an iperf3 run's JSON `d`."""
    if what == "received":
        s = d["end"].get("sum_received") or d["end"]["sum"]
        return ["%.0f" % s["bits_per_second"]]
    if what == "received_bytes":
        s = d["end"].get("sum_received") or d["end"]["sum"]
        return [str(s["bytes"])]
    if what == "sent":
        s = d["end"].get("sum_sent") or d["end"]["sum"]
        return ["%.0f" % s["bits_per_second"]]
    if what == "bytes":
        return [str(sum(i["sum"]["bytes"] for i in d["intervals"]))]
    if what == "intervals":
        return ["%.3f" % (i["sum"]["seconds"] * 1000) for i in d["intervals"]
                if not i["sum"].get("omitted")]
    sys.exit("bench_json.py: unknown iperf3 figure " + what)


def main():
    what = sys.argv[1]
    if what == "summary-bytes":
        print(summary_bytes(sys.stdin))
    elif what == "runner-final":
        print(json.load(open(sys.argv[2]))["tests"][0]["final"][sys.argv[3]])
    elif what == "runner-span":
        f = json.load(open(sys.argv[2]))["tests"][0]["final"]
        end = f.get("report_ms")
        if not end or not f.get("duration_s"):
            sys.exit(1)
        print(int(end - f["duration_s"] * 1000), int(end))
    elif what == "iperf-udp":
        d = json.load(open(sys.argv[2]))["end"]
        print(d.get("sum_received", d["sum"]).get(sys.argv[3], d["sum"][sys.argv[3]]))
    elif what == "iperf":
        for line in iperf_figure(json.load(open(sys.argv[2])), sys.argv[3]):
            print(line)
    else:
        sys.exit("bench_json.py: unknown figure " + what)


if __name__ == "__main__":
    main()
