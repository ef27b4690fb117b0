#!/usr/bin/python3
"""What a TCP receiver got, per packet, from a capture taken at its side.

    pcap_series.py PCAP RECEIVER_IP PORT [FROM_MS TO_MS ...]

Reads a classic pcap file (Ethernet or Linux cooked, micro- or nanosecond
stamps) and follows every TCP connection whose segments go to RECEIVER_IP
with PORT at either end. Without windows it prints one line per segment
that brought anything new, "T_US FIRST INORDER": the capture stamp
(microseconds of the wall clock) and, summed over the connections, the
payload bytes that had first arrived by then (each sequence byte once,
in order or not) and those the receiver could hand over in order (up to
the first hole). With windows it prints "FIRST INORDER" for each pair: the
bytes got in (FROM_MS, TO_MS] of the wall clock.
"""
import bisect
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        endian = "<"
    else:
        endian = ">"
        magic = struct.unpack(">I", data[:4])[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit("%s: not a pcap file" % path)
    nano = magic == 0xA1B23C4D
    linktype = struct.unpack(endian + "I", data[20:24])[0] & 0xFFFF
    head = struct.Struct(endian + "IIII")
    at = 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = head.unpack_from(data, at)
        at += 16
        frame = data[at:at + incl]
        at += incl
        us = sec * 1000000 + (frac // 1000 if nano else frac)
        if linktype == 1:
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 113:
            if len(frame) < 16 or frame[14:16] != b"\x08\x00":
                continue
            ip = frame[16:]
        else:
            raise SystemExit("%s: link type %d not read" % (path, linktype))
        yield us, ip


class Flow:
    """One direction of a connection: the sequence ranges that arrived."""

    def __init__(self):
        self.isn = None
        self.starts = []  # merged [start, end) ranges relative to isn, sorted
        self.ends = []

    def add(self, seq, length, syn):
        if syn:
            self.isn = (seq + 1) & 0xFFFFFFFF
            return 0
        if length == 0:
            return 0
        if self.isn is None:
            self.isn = seq
        a = (seq - self.isn) & 0xFFFFFFFF
        if a >= 0x80000000:  # before the first byte seen (capture began late)
            return 0
        b = a + length
        i = bisect.bisect_right(self.ends, a - 1)  # first range ending at or after a
        new = b - a
        lo, hi = a, b
        j = i
        while j < len(self.starts) and self.starts[j] <= b:
            s, e = self.starts[j], self.ends[j]
            new -= max(0, min(e, b) - max(s, a))
            lo, hi = min(lo, s), max(hi, e)
            j += 1
        self.starts[i:j] = [lo]
        self.ends[i:j] = [hi]
        return new

    def in_order(self):
        return self.ends[0] if self.starts and self.starts[0] == 0 else 0


def segments(path, port):
    """(us, ip, sport, dport, seq, flags, payload length) of every IPv4 TCP
    segment to or from `port`, in the capture's order."""
    for us, ip in packets(path):
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        if port not in (sport, dport):
            continue
        yield us, ip, sport, dport, seq, tcp[13], total - ihl - (tcp[12] >> 4) * 4


def series(path, receiver, port):
    want = bytes(int(x) for x in receiver.split("."))
    flows = {}
    first = inorder = 0
    out = []
    for us, ip, sport, dport, seq, flags, length in segments(path, port):
        if ip[16:20] != want:
            continue
        syn = bool(flags & 2)
        key = (ip[12:16], sport, dport)
        flow = flows.setdefault(key, Flow())
        before = flow.in_order()
        new = flow.add(seq, length, syn)
        grew = flow.in_order() - before
        if new or grew:
            first += new
            inorder += grew
            out.append((us, first, inorder))
    return out


def marks(path, port, value):
    """Stamps (µs) of the one-byte segments to PORT whose byte is `value`:
    a peer's control message on its control connection."""
    out = []
    for us, ip in packets(path):
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:]
        if len(tcp) < 20 or struct.unpack(">H", tcp[2:4])[0] != port:
            continue
        off = (tcp[12] >> 4) * 4
        if total - ihl - off == 1 and len(tcp) > off and tcp[off] == value:
            out.append(us)
    return out


def at(points, us):
    """(first, inorder) got by stamp `us` (inclusive)."""
    i = bisect.bisect_right(points, (us, float("inf"), float("inf")))
    return points[i - 1][1:] if i else (0, 0)


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2:
        raise SystemExit(__doc__)
    points = series(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    windows = sys.argv[4:]
    if not windows:
        for p in points:
            print("%d %d %d" % p)
        return
    for k in range(0, len(windows), 2):
        a = at(points, int(float(windows[k]) * 1000))
        b = at(points, int(float(windows[k + 1]) * 1000))
        print("%d %d" % (b[0] - a[0], b[1] - a[1]))


if __name__ == "__main__":
    main()
