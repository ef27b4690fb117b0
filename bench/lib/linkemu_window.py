"""Figures of one flow in a varno-linkemu per-packet log over a wall-clock window.

usage: linkemu_window.py LOG FROM_WALL_MS TO_WALL_MS PROTO PORT [MIN_PAYLOAD]

FROM and TO are wall-clock ms, or "T+N": N ms after the flow's first packet
(any size) that arrived at the link at or after wall time T, or "T-N": N ms
before its last passed packet that left the link before wall time T.

Prints "rate_bps drop_pct jitter_ms offered jitter_mean_ms" for the flow
(PROTO 6 or 17, PORT its server port): the payload that left the link in
the window over the window's length, the share of the flow's packets that
arrived in the window and were dropped, the RFC 3550 jitter of the passed
packets' delays through the link (in departure order; the running
estimate's value after the last one, as iperf3 reports it), the number of
packets offered, and the mean change of those delays between consecutive
packets (the measure of the engine's QoS records).
"""
import sys


def main():
    path, from_ms, to_ms, proto, port = sys.argv[1:6]
    min_payload = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    proto, port = int(proto), int(port)
    with open(path) as f:
        head = f.readline()
        zero = int(head.split("start_wall_us=")[1]) // 1000
        rows = []
        for line in f:
            p = line.split()
            if len(p) not in (9, 11) or int(p[6]) != proto or (int(p[7]) != port and int(p[8]) != port):
                continue
            rows.append(p)
    def at(mark):
        for sign in "+-":
            if sign in mark[1:]:
                base, n = mark.split(sign, 1)
                t = (int(base) - zero) * 1000
                if sign == "+":
                    ref = min((int(p[0]) for p in rows if int(p[0]) >= t), default=t)
                    return ref + int(n) * 1000
                ref = max((int(p[2]) for p in rows if p[3] == "P" and int(p[2]) < t), default=t)
                return ref - int(n) * 1000
        return (int(mark) - zero) * 1000

    lo, hi = at(from_ms), at(to_ms)
    if True:
        payload = offered = dropped = 0
        jitter, prev, change_sum, changes = 0.0, None, 0, 0
        for p in rows:
            if int(p[5]) < min_payload:
                continue
            arrival, departure = int(p[0]), int(p[2])
            if lo <= arrival < hi:
                offered += 1
                dropped += p[3] != "P"
            if p[3] != "P":
                continue
            if lo <= departure < hi:
                payload += int(p[5])
                transit = departure - arrival
                if prev is not None:
                    jitter += (abs(transit - prev) - jitter) / 16
                    change_sum += abs(transit - prev)
                    changes += 1
                prev = transit
    secs = (hi - lo) / 1e6
    print("%.0f %.4f %.3f %d %.3f" % (payload * 8 / secs if secs > 0 else 0,
                                      100.0 * dropped / offered if offered else 0, jitter / 1000,
                                      offered, change_sum / changes / 1000 if changes else 0))


if __name__ == "__main__":
    main()
