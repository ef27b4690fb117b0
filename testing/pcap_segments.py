#!/usr/bin/python3
"""Every TCP packet of a capture to or from a port, one line each.

    pcap_segments.py PCAP PORT

Prints "T_US SRC SPORT DST DPORT FLAGS SEQ PAYLOAD" per packet (addresses
dotted, FLAGS the TCP flag byte, PAYLOAD its TCP payload in bytes), in the
capture's order, for a reader that follows handshakes and sequence numbers
itself. The capture is read as testing/pcap_series.py reads it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcap_series import segments  # noqa: E402


def dotted(address):
    return ".".join(str(b) for b in address)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    out = []
    for us, ip, sport, dport, seq, flags, length in segments(sys.argv[1], int(sys.argv[2])):
        out.append("%d %s %d %s %d %d %d %d" % (
            us, dotted(ip[12:16]), sport, dotted(ip[16:20]), dport, flags, seq, length))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
