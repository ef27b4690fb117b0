"""The engine's TCP progress lines, one by one, against what the emulated
link delivered over exactly each line's span.

usage: linkemu_lines.py DOWN_LOG PORT MODE ENGINE_OUT ENGINE_ERR SECONDS [UP_LOG]

DOWN_LOG is the link's per-packet log towards the client (version 2, with
TCP sequence and acknowledgement numbers), PORT the server's port, MODE
"down" or "up", ENGINE_OUT and ENGINE_ERR the engine's result lines and log,
SECONDS its -t, UP_LOG (needed for an upload) the log towards the server:
its data is the upload's truth and its departures the "departed" figure.

The engine's time 0 is the start of its measuring: its log line "test
finish" comes just before its final record, whose TOTAL_MS is the span
since (SECONDS, within one 5 ms tick). Its figures count
what reached the application in order (download) or what the peer holds,
in order or not, placed where the peer got it (upload), so that is the
truth per flow:
  down: the in-order edge of the server's bytes as they left the link;
  up:   the client's bytes as they first left the link towards the server
        (each sequence byte once, the first time, in order or not).
Over a second with a loss, bytes that crossed the link wait out of order
for the retransmission; the link's departures alone ("departed") count
them at once. Both are taken over each line's own span from the engine's
measuring start, not from its first packet: the unmeasured first second
lies between the two.

Prints a line per progress line after the first:
  "END_MS ENGINE_BPS TRUTH_BPS DEPARTED_BPS"
and last "mean ENGINE/TRUTH ENGINE/DEPARTED worst |ENGINE/TRUTH-1|
DEPARTED_BPS", the last the departures' rate over all those lines.
"""
import bisect
import collections
import heapq
import re
import sys
import time

MOD = 1 << 32

# The columns of a per-packet log line (tools/linkemu/packet_log.cc): times
# in microseconds of the log's clock, the fate ("P" passed), the IP length
# and payload, the protocol and ports, and (in lines of 11 columns) the TCP
# sequence and acknowledgement numbers, a UDP datagram's two header words.
PACKET_COLUMNS = ("arrival", "planned", "departure", "fate", "length", "payload", "proto",
                  "sport", "dport", "seq", "ack")
Packet = collections.namedtuple("Packet", PACKET_COLUMNS, defaults=(None, None))


def parse_packet(line):
    """The Packet of one log line; None for the header or a line of another
    width."""
    fields = line.split()
    if len(fields) not in (9, 11):
        return None
    return Packet(*(value if name == "fate" else int(value)
                    for name, value in zip(PACKET_COLUMNS, fields)))


def read_packets(path):
    """(zero_wall_us, packets) of a log: the wall clock at its time 0 (from
    its first line, "# varno-linkemu v2 dir=... start_wall_us=N"), and a
    generator of the Packets of its other lines, in the log's order."""
    f = open(path)
    zero = int(f.readline().split("start_wall_us=")[1])

    def packets():
        with f:
            for line in f:
                p = parse_packet(line)
                if p is not None:
                    yield p
    return zero, packets()


def read_log(path, port):
    """The flows to or from PORT: {flow: [(departure_us, payload, seq, ack)]},
    passed packets in the log's order, and the log's wall clock at 0 (us)."""
    flows = {}
    zero, packets = read_packets(path)
    for p in packets:
        if p.seq is None or p.fate != "P" or p.proto != 6 or port not in (p.sport, p.dport):
            continue
        flows.setdefault((p.sport, p.dport), []).append((p.departure, p.payload, p.seq, p.ack))
    return flows, zero


def delivered_in_order(packets):
    """[(time_us, bytes in order so far)] of one flow's data."""
    if not packets:
        return []
    isn = packets[0][2]  # the SYN-ACK
    edge = 1
    held = []  # heap of (start, end) received out of order
    out = []
    for t, payload, seq, _ in sorted(packets, key=lambda x: x[0]):
        if payload <= 0:
            continue
        start = (seq - isn) % MOD
        end = start + payload
        if end <= edge:
            continue
        if start > edge:
            heapq.heappush(held, (start, end))
            continue
        edge = end
        while held and held[0][0] <= edge:
            edge = max(edge, heapq.heappop(held)[1])
        out.append((t, edge - 1))
    return out


def first_arrivals(packets):
    """[(time_us, bytes arrived so far)] of one flow's data: each sequence
    byte counted once, when it first left the link, in order or not."""
    if not packets:
        return []
    isn = packets[0][2]  # the SYN
    starts, ends = [], []  # disjoint ranges that arrived, in order
    count = 0
    out = []
    for t, payload, seq, _ in sorted(packets, key=lambda x: x[0]):
        if payload <= 0:
            continue
        start = (seq - isn) % MOD
        end = start + payload
        i = bisect.bisect_right(starts, start)
        if i > 0 and ends[i - 1] >= start:
            i -= 1
        j, lo, hi, fresh = i, start, end, payload
        while j < len(starts) and starts[j] <= end:
            fresh -= max(0, min(end, ends[j]) - max(start, starts[j]))
            lo, hi = min(lo, starts[j]), max(hi, ends[j])
            j += 1
        starts[i:j], ends[i:j] = [lo], [hi]
        if fresh > 0:
            count += fresh
            out.append((t, count))
    return out


class Series:
    def __init__(self, points):
        self.t = [p[0] for p in points]
        self.v = [p[1] for p in points]

    def at(self, t_us):
        i = bisect.bisect_right(self.t, t_us)
        return self.v[i - 1] if i > 0 else 0


def departed(flows):
    """[(time_us, payload bytes that left so far)] over all flows of the data's direction."""
    pts = sorted((t, payload) for pk in flows.values() for t, payload, _, _ in pk if payload > 0)
    out, total = [], 0
    for t, b in pts:
        total += b
        out.append((t, total))
    return out


def engine_zero_wall_us(err_path, seconds, log_zero_us, final_ms=None):
    """The wall clock of the engine's measuring start, from its "test finish"
    line: printed at the first 5 ms tick at or past SECONDS, just before the
    final record's counters are read, so the final's TOTAL_MS (when there is
    one) is where that line stands, not SECONDS itself. A few ms matter: after
    a loss a flow's held bytes are released in one step, which a line's end
    must fall on the right side of."""
    finish = None
    # The log prints the microseconds with at least three digits, unpadded.
    for line in open(err_path, errors="replace"):
        m = re.search(r"(\d\d):(\d\d):(\d\d):(\d+) \[tslog\] test finish", line)
        if m:
            finish = m
    if finish is None:
        return None
    h, mi, s, us = (int(x) for x in finish.groups())
    day = time.localtime(log_zero_us / 1e6)
    midnight = time.mktime((day.tm_year, day.tm_mon, day.tm_mday, 0, 0, 0, 0, 0, -1))
    wall = int(midnight * 1e6) + ((h * 60 + mi) * 60 + s) * 1000000 + us
    return wall - (final_ms if final_ms is not None else seconds * 1000) * 1000


def main():
    log_path, port, mode, out_path, err_path, seconds = sys.argv[1:7]
    up_path = sys.argv[7] if len(sys.argv) > 7 else None
    flows, log_zero = read_log(log_path, int(port))
    lines, final_ms = [], None
    for line in open(out_path, errors="replace"):
        q = line.strip().split("::")
        if len(q) == 6 and q[0].endswith("tstp") and q[1] in ("1", "3"):
            lines.append((int(q[2]), int(q[3]), int(q[5])))
        elif len(q) == 6 and q[0].endswith("tstp") and q[1] in ("2", "5"):
            final_ms = int(q[5])
    zero = engine_zero_wall_us(err_path, int(seconds), log_zero, final_ms)
    if zero is None:
        sys.exit("no \"test finish\" in " + err_path)
    zero -= log_zero  # in the log's clock
    if mode == "down":
        # The server's flows: data from PORT.
        data = {k: v for k, v in flows.items() if k[0] == int(port)}
        per_flow = [Series(delivered_in_order(v)) for v in data.values()]
        moved = Series(departed(data))
    else:
        # The client's data towards PORT, in the up log (its own clock).
        if not up_path:
            sys.exit("an upload needs the log towards the server")
        sent, up_zero = read_log(up_path, int(port))
        data = {k: v for k, v in sent.items() if k[1] == int(port)}
        shift = up_zero - log_zero
        per_flow = [Series([(t + shift, n) for t, n in first_arrivals(v)]) for v in data.values()]
        moved = Series([(t + shift, n) for t, n in departed(data)])

    def truth(t_us):
        return sum(s.at(t_us) for s in per_flow)

    se = si = sd = span = 0.0
    worst = 0.0
    for speed, ms, end in lines[1:]:
        a, b = zero + (end - ms) * 1000, zero + end * 1000
        inorder = (truth(b) - truth(a)) * 8 / (ms / 1000)
        dep = (moved.at(b) - moved.at(a)) * 8 / (ms / 1000) if moved else inorder
        print("%d %d %.0f %.0f" % (end, speed, inorder, dep))
        se += speed * ms
        si += inorder * ms
        sd += dep * ms
        span += ms
        if inorder > 0:
            worst = max(worst, abs(speed / inorder - 1))
    if si > 0 and sd > 0:
        print("mean %.4f %.4f worst %.4f %.0f" % (se / si, se / sd, worst, sd / span))


if __name__ == "__main__":
    main()
