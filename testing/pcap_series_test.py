#!/usr/bin/python3
"""pcap_series.py on captures made here: segments in order, out of order,
resent, overlapping, across the sequence wrap, two connections, other
traffic, and both stamp precisions; each against the bytes a receiver got
by then. Run by ctest (pcap_series)."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pcap_series  # noqa: E402

RECEIVER = "10.79.0.1"
SENDER = "10.79.0.2"
PORT = 5201


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def frame(src, dst, sport, dport, seq, payload, flags=0x10, cooked=False):
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, 0, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0, 64, 6, 0,
                     ip4(src), ip4(dst))
    if cooked:
        return struct.pack(">HHH8sH", 0, 1, 6, b"", 0x0800) + ip + tcp + payload
    return b"\0" * 12 + b"\x08\x00" + ip + tcp + payload


def write_pcap(path, packets, nano=False, cooked=False, snaplen=128):
    """packets: (stamp_us, frame bytes)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, snaplen,
                            113 if cooked else 1))
        for us, data in packets:
            kept = data[:snaplen]
            frac = (us % 1000000) * (1000 if nano else 1)
            f.write(struct.pack("<IIII", us // 1000000, frac, len(kept), len(data)) + kept)


def data(us, seq, n, sport=PORT, dport=40000, cooked=False, src=SENDER, dst=RECEIVER):
    return us, frame(src, dst, sport, dport, seq, b"x" * n, cooked=cooked)


def syn(us, isn, sport=PORT, dport=40000):
    return us, frame(SENDER, RECEIVER, sport, dport, isn, b"", flags=0x12)


class Series(unittest.TestCase):
    def run_on(self, packets, **kw):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            write_pcap(path, packets, **kw)
            return pcap_series.series(path, RECEIVER, PORT)

    def test_order_holes_resends_and_overlaps(self):
        isn = 1000
        points = self.run_on([
            syn(10, isn),
            data(20, isn + 1, 100),        # [0, 100)
            data(30, isn + 201, 100),      # [200, 300): a hole before it
            data(40, isn + 1, 100),        # resent: nothing new
            data(50, isn + 101, 150),      # [100, 250): fills the hole, 50 overlap
            data(60, isn + 301, 0),        # a pure acknowledgement
        ])
        self.assertEqual(points, [(20, 100, 100), (30, 200, 100), (50, 300, 300)])

    def test_sequence_wrap_and_two_connections(self):
        isn = 0xFFFFFF00  # the first data byte at 2^32 - 255
        points = self.run_on([
            syn(1, isn),
            syn(2, 5, dport=40001),
            data(10, isn + 1, 200),                  # crosses 2^32
            data(11, isn + 201, 300),
            data(12, 6, 50, dport=40001),
            data(13, 7, 10, dport=40002),            # no SYN seen: counts from itself
            data(14, 10, 999, sport=80),             # another port
            data(15, 10, 999, src=RECEIVER, dst=SENDER, sport=40000, dport=PORT),  # the other way
        ])
        self.assertEqual(points[-1], (13, 560, 560))
        self.assertEqual(len(points), 4)

    def test_stamps_in_nanoseconds_and_cooked_frames(self):
        packets = [syn(1000001, 0, ), data(2500000, 1, 1448)]
        cooked = [(us, frame(SENDER, RECEIVER, PORT, 40000, s, b"x" * n, cooked=True))
                  for us, s, n in [(2500000, 1, 1448)]]
        self.assertEqual(self.run_on(packets, nano=True), [(2500000, 1448, 1448)])
        self.assertEqual(self.run_on(cooked, cooked=True), [(2500000, 1448, 1448)])

    def test_windows_from_the_command_line(self):
        isn = 0
        packets = [syn(1000, isn), data(1500, 1, 1000), data(2000, 2001, 1000),
                   data(2500, 1001, 1000)]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            write_pcap(path, packets)
            out = subprocess.run([sys.executable, os.path.join(HERE, "pcap_series.py"), path,
                                  RECEIVER, str(PORT), "1", "2", "2", "3", "0", "3"],
                                 capture_output=True, text=True, check=True).stdout
        # (1 ms, 2 ms]: first arrivals 2000, in order 1000; (2, 3]: 1000 new, 2000 released.
        self.assertEqual(out.split("\n")[:3], ["2000 1000", "1000 2000", "3000 3000"])

    def test_control_messages(self):
        packets = [data(10, 1, 1, sport=40000, dport=PORT, src=RECEIVER, dst=SENDER)]
        packets[0] = (10, frame(RECEIVER, SENDER, 40000, PORT, 1, b"\x04"))
        packets.append((20, frame(RECEIVER, SENDER, 40000, PORT, 2, b"\x02")))
        packets.append((30, frame(RECEIVER, SENDER, 40000, PORT, 3, b"\x04")))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            write_pcap(path, packets)
            self.assertEqual(pcap_series.marks(path, PORT, 4), [10, 30])

    def test_segments_dump_of_both_ways(self):
        # pcap_segments.py: every segment of the port, either way, with its
        # flags, sequence number and payload; others left out.
        packets = [syn(10, 7), data(20, 8, 1448), data(30, 8, 9, sport=80),
                   (40, frame(RECEIVER, SENDER, 40000, PORT, 99, b"", flags=0x11))]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            write_pcap(path, packets)
            out = subprocess.run([sys.executable, os.path.join(HERE, "pcap_segments.py"), path,
                                  str(PORT)], capture_output=True, text=True, check=True).stdout
        self.assertEqual(out.splitlines(), [
            "10 10.79.0.2 5201 10.79.0.1 40000 18 7 0",
            "20 10.79.0.2 5201 10.79.0.1 40000 16 8 1448",
            "40 10.79.0.1 40000 10.79.0.2 5201 17 99 0",
        ])


if __name__ == "__main__":
    unittest.main()
