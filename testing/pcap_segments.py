#!/usr/bin/python3
"""Every TCP packet of a capture to or from a port, one line each.

    pcap_segments.py PCAP PORT

Prints "T_US SRC SPORT DST DPORT FLAGS SEQ PAYLOAD" per packet (addresses
dotted, FLAGS the TCP flag byte, PAYLOAD its TCP payload in bytes), in the
capture's order, for a reader that follows handshakes and sequence numbers
itself. The capture is read as testing/pcap_series.py reads it.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcap_series import packets  # noqa: E402


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    port = int(sys.argv[2])
    out = []
    for us, ip in packets(sys.argv[1]):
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
        out.append("%d %s %d %s %d %d %d %d" % (
            us, ".".join(str(b) for b in ip[12:16]), sport,
            ".".join(str(b) for b in ip[16:20]), dport, tcp[13], seq,
            total - ihl - (tcp[12] >> 4) * 4))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
