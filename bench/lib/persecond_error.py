"""Worst per-second error of a run on the shaped link against the link's
ideal goodput, in % (the largest |figure / ideal - 1| over whole seconds).

  persecond_error.py engine FILE IDEAL_BPS   engine result lines: every
      progress line (kind 1 or 3) of at least 900 ms
  persecond_error.py iperf FILE IDEAL_BPS    iperf3 -J output: the
      receiver's intervals (the client's for -R, else the server's from
      --get-server-output, as JSON or as the server's text report),
      omitted ones and short ones left out

Prints "WORST SECONDS", or nothing when the run has no whole second."""
import json
import re
import sys


def engine_figures(path):
    out = []
    for line in open(path, errors="replace"):
        parts = line.strip().split("::")
        if len(parts) != 6 or not parts[0].endswith("tstp"):
            continue
        kind, speed, ms = int(parts[1]), int(parts[2]), int(parts[3])
        if kind in (1, 3) and ms >= 900:
            out.append(float(speed))
    return out


# "[  5]   1.00-2.00   sec  5.70 MBytes  47.8 Mbits/sec ..." in the server's
# text output (a server started without -J sends its report as text).
TEXT_LINE = re.compile(r"^\[\s*(\d+|SUM)\]\s+([\d.]+)-([\d.]+)\s+sec\s+[\d.]+\s+\w+\s+"
                       r"([\d.]+)\s+([KMG]?)bits/sec(.*)$")
SCALE = {"": 1.0, "K": 1e3, "M": 1e6, "G": 1e9}


def text_intervals(text):
    """The per-second lines of the report (the sums where there are several
    streams), in the JSON layout."""
    lines = {}
    for line in text.splitlines():
        m = TEXT_LINE.match(line.strip())
        if not m or "sender" in m.group(6) or "receiver" in m.group(6):
            continue
        start, end = float(m.group(2)), float(m.group(3))
        key = (start, end, "omitted" in m.group(6))
        # One line per interval: the SUM line when the test had streams.
        if m.group(1) == "SUM" or key not in lines:
            lines[key] = float(m.group(4)) * SCALE[m.group(5)]
    return [{"sum": {"seconds": k[1] - k[0], "omitted": k[2], "bits_per_second": v}}
            for k, v in sorted(lines.items(), key=lambda kv: (not kv[0][2], kv[0][0]))]


def iperf_figures(path):
    d = json.load(open(path))
    reverse = d.get("start", {}).get("test_start", {}).get("reverse", 0)
    if reverse:
        intervals = d["intervals"]
    elif "server_output_json" in d:
        intervals = d["server_output_json"].get("intervals", [])
    else:
        intervals = text_intervals(d.get("server_output_text", ""))
    omit = d.get("start", {}).get("test_start", {}).get("omit", 0)
    # Where the intervals carry no omitted mark, the first `omit` of them
    # are left out as the client leaves out its own.
    marked = any("omitted" in i["sum"] for i in intervals)
    out = []
    for n, i in enumerate(intervals):
        s = i["sum"]
        if s.get("omitted") or (not marked and n < omit) or s["seconds"] < 0.9:
            continue
        out.append(float(s["bits_per_second"]))
    return out


def main():
    kind, path, ideal = sys.argv[1], sys.argv[2], float(sys.argv[3])
    try:
        figures = engine_figures(path) if kind == "engine" else iperf_figures(path)
    except (OSError, ValueError, KeyError):
        return
    if not figures:
        return
    worst = max(abs(f / ideal - 1.0) for f in figures) * 100.0
    print("%.3f %d" % (worst, len(figures)))


main()
