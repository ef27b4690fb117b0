"""One row of bench/latency_vs_ping: the runner's idle and loaded latency
against ping's replies over the same spans.

    latency_vs_ping.py PRESET TEST RUNNER_JSON PING_OUTPUT
"""
import json
import re
import statistics
import sys


def ping_replies(path):
    """(wall ms, rtt ms) of every reply in `ping -D` output."""
    out = []
    pattern = re.compile(r"^\[(\d+\.\d+)\].* time=([\d.]+) ms")
    with open(path) as f:
        for line in f:
            m = pattern.match(line)
            if m:
                out.append((float(m.group(1)) * 1000.0, float(m.group(2))))
    return out


def median_between(replies, start, end):
    values = [rtt for at, rtt in replies if start <= at < end]
    return statistics.median(values) if values else None


def fixed(v):
    return "-" if v is None else "%.1f" % v


def main():
    preset, test, runner_json, ping_path = sys.argv[1:5]
    with open(runner_json) as f:
        t = json.load(f)["tests"][0]
    replies = ping_replies(ping_path)
    final = t["final"]
    samples = [s for s in t["samples"] if s["report_ms"] is not None]
    if not samples or final["loaded_latency_ms"] is None or final["idle_latency_ms"] is None:
        print("| %s | %s | no figures | | | | | |" % (preset, test))
        return
    start = samples[0]["report_ms"] - samples[0]["interval_ms"]
    end = final["report_ms"] or samples[-1]["report_ms"]
    idle_ping = median_between(replies, start - 4000, start - 1500)
    loaded_ping = median_between(replies, start, end)
    idle = final["idle_latency_ms"]["median"]
    loaded = final["loaded_latency_ms"]["median"]
    print("| %s | %s | %s | %s | %s | %s | %.2f | %s |" % (
        preset, test, fixed(idle), fixed(idle_ping), fixed(loaded), fixed(loaded_ping),
        loaded / idle, "%.3f" % (loaded / loaded_ping) if loaded_ping else "-"))


if __name__ == "__main__":
    main()
