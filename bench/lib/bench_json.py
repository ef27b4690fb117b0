"""Figures read from the result files of one bench run (bench/lib/*.sh).

usage: bench_json.py summary-bytes < SUMMARY_LINES
       bench_json.py runner-final RUNNER_JSON FIELD
       bench_json.py runner-span RUNNER_JSON
       bench_json.py iperf-udp IPERF3_JSON FIELD

summary-bytes: the bytes sent and received over the server's summary
lines on standard input (lines that are not JSON are skipped).
runner-final: a field of varno-runner's final (average_mbps, loss_percent,
jitter_ms). runner-span: "FROM TO", the wall ms its final's span covers
(exit 1 when the final has no span). iperf-udp: lost_percent or jitter_ms
of an iperf3 UDP run, as its receiver reported it.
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
    else:
        sys.exit("bench_json.py: unknown figure " + what)


if __name__ == "__main__":
    main()
