"""Figures of one flow in a varno-linkemu per-packet log over a wall-clock window.

usage: linkemu_window.py LOG FROM_WALL_MS TO_WALL_MS PROTO PORT [MIN_PAYLOAD [streams]]

FROM and TO are wall-clock ms, or "T+N": N ms after the flow's first packet
(any size) that arrived at the link at or after wall time T, or "T-N": N ms
before its last passed packet that left the link before wall time T.

With "streams" (a TCP run that opens a control connection first, as iperf3
does) the connection whose packet comes first at or after the FROM mark's T
is left out, and the marks refer to the data (MIN_PAYLOAD or more) of the
other connections, "T+N" to its first departure (what the receiver saw
first): their transfer, not the set-up before it or the results exchanged
after it; a sixth figure is then the streams' data delivered in order over
the window (what a receiver could read: after a loss, bytes that crossed
the link wait for the retransmission), in bit/s.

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

from linkemu_lines import Series, delivered_in_order, read_packets


def main():
    path, from_ms, to_ms, proto, port = sys.argv[1:6]
    min_payload = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    streams = len(sys.argv) > 7 and sys.argv[7] == "streams"
    proto, port = int(proto), int(port)
    zero_us, packets = read_packets(path)
    zero = zero_us // 1000
    rows = [p for p in packets if p.proto == proto and port in (p.sport, p.dport)]
    flows = {}
    if streams:
        # The client's port of the first connection after T: the control's.
        base = int(from_ms.split("+")[0]) if "+" in from_ms[1:] else int(from_ms)
        t = (base - zero) * 1000
        first = min((p for p in rows if p.arrival >= t), key=lambda p: p.arrival, default=None)
        if first is not None:
            control = first.dport if first.sport == port else first.sport
            rows = [p for p in rows if control not in (p.sport, p.dport)]
        # Each stream's packets from its first (SYN or SYN-ACK) on, for what
        # its receiver could read in order.
        for p in rows:
            if p.fate == "P" and p.seq is not None:
                flows.setdefault((p.sport, p.dport), []).append(
                    (p.departure, p.payload, p.seq, p.ack))
        rows = [p for p in rows if p.payload >= min_payload]

    def at(mark):
        for sign in "+-":
            if sign in mark[1:]:
                base, n = mark.split(sign, 1)
                t = (int(base) - zero) * 1000
                if sign == "+" and streams:
                    # From the receiver's first byte: the data's first departure.
                    ref = min((p.departure for p in rows if p.fate == "P" and p.departure >= t),
                              default=t)
                    return ref + int(n) * 1000
                if sign == "+":
                    ref = min((p.arrival for p in rows if p.arrival >= t), default=t)
                    return ref + int(n) * 1000
                ref = max((p.departure for p in rows if p.fate == "P" and p.departure < t), default=t)
                return ref - int(n) * 1000
        return (int(mark) - zero) * 1000

    lo, hi = at(from_ms), at(to_ms)
    payload = offered = dropped = 0
    jitter, prev, change_sum, changes = 0.0, None, 0, 0
    for p in rows:
        if p.payload < min_payload:
            continue
        if lo <= p.arrival < hi:
            offered += 1
            dropped += p.fate != "P"
        if p.fate != "P":
            continue
        if lo <= p.departure < hi:
            payload += p.payload
            transit = p.departure - p.arrival
            if prev is not None:
                jitter += (abs(transit - prev) - jitter) / 16
                change_sum += abs(transit - prev)
                changes += 1
            prev = transit
    secs = (hi - lo) / 1e6
    out = "%.0f %.4f %.3f %d %.3f" % (payload * 8 / secs if secs > 0 else 0,
                                      100.0 * dropped / offered if offered else 0, jitter / 1000,
                                      offered, change_sum / changes / 1000 if changes else 0)
    if streams:
        inorder = 0
        for packets in flows.values():
            edge = Series(delivered_in_order(packets))
            inorder += edge.at(hi - 1) - edge.at(lo - 1)  # [lo, hi), as the departures
        out += " %.0f" % (inorder * 8 / secs if secs > 0 else 0)
    print(out)


if __name__ == "__main__":
    main()
