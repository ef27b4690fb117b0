#!/usr/bin/env python3
"""The kernel's byte counter of a namespace's loopback, as the truth of what
a receiver got: no code of the tool under test is involved.

  lo_counter.py sample OUT       every 10 ms "monotonic_s bytes packets" of lo
                                 (received side) into OUT, until SIGTERM; run
                                 inside the namespace; OUT.ready appears once
                                 the first sample is taken
  lo_counter.py figures OUT OMIT prints "payload_bytes steady_bps span_s"

Payload is the counted bytes less 52 per packet (IPv4 20, TCP with
timestamps 32; loopback counts a frame after its Ethernet header is taken
off): the count holds every packet, acknowledgements included, and an
acknowledgement is that size, so what is left is the TCP payload to within
a few bytes per packet (a SACK block or a SYN's options). The loopback of a private
namespace carries only the run being measured (its data and its control
connection, a few kB). The steady rate is taken from OMIT seconds after the
first data (the first 64 KiB) to the moment the last 64 KiB had arrived,
interpolated between samples.
"""
import signal
import sys
import time

HEADER = 52
EDGE = 64 * 1024


def read_lo():
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                fields = rest.split()
                return int(fields[0]), int(fields[1])
    return 0, 0


def sample(out):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    b, p = read_lo()
    rows = ["%.6f %d %d\n" % (time.monotonic(), b, p)]
    with open(out + ".ready", "w") as f:
        f.write("1\n")
    while not stop:
        b, p = read_lo()
        rows.append("%.6f %d %d\n" % (time.monotonic(), b, p))
        time.sleep(0.01)
    b, p = read_lo()
    rows.append("%.6f %d %d\n" % (time.monotonic(), b, p))
    with open(out, "w") as f:
        f.writelines(rows)


def at(points, t):
    """Payload at time t, linear between samples."""
    for (t0, p0), (t1, p1) in zip(points, points[1:]):
        if t0 <= t <= t1:
            return p0 if t1 == t0 else p0 + (p1 - p0) * (t - t0) / (t1 - t0)
    return points[-1][1] if t > points[-1][0] else points[0][1]


def figures(path, omit):
    rows = [tuple(float(x) for x in line.split()) for line in open(path) if line.strip()]
    if len(rows) < 3:
        return
    b0, p0 = rows[0][1], rows[0][2]
    points = [(t, (b - b0) - HEADER * (p - p0)) for t, b, p in rows]
    total = points[-1][1]
    if total <= 2 * EDGE:
        return
    first = next(t for t, p in points if p >= EDGE)
    last = next(t for t, p in points if p >= total - EDGE)
    start = first + omit
    steady = ""
    if last > start:
        steady = "%.0f" % ((at(points, last) - at(points, start)) * 8 / (last - start))
    print("%.0f %s %.3f" % (total, steady or "0", last - first))


if __name__ == "__main__":
    if sys.argv[1] == "sample":
        sample(sys.argv[2])
    else:
        figures(sys.argv[2], float(sys.argv[3]))
