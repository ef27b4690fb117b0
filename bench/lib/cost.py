"""Figures of bench/cost.sh, read from strace logs, varno-server's log and iperf3's JSON.

usage: cost.py connects STRACE_LOG ours|iperf3
       cost.py server-gb SERVER_LOG MODE
       cost.py iperf-gb IPERF3_JSON
       cost.py iperf-mbps IPERF3_JSON
       cost.py udp-rows DIR RATE C_CPU S_CPU GB CS IC_CPU IS_CPU IGB ICS WALL MBPS IWALL

connects: "FIRST_MS DATA_MS SPAN_MS COUNT" of a run under strace -f -ttt
(the log's first line is the execve): the first connect() after the start,
the first data connect (ours: the first from a thread other than the
leader, after the runner's reachability probe; iperf3: its second, after
the control connection), the first to the last data connect, and their
number.
server-gb: GB of the last session of MODE in the server's log (its bytes,
or its datagrams of 1400 bytes where the line has no byte count).
iperf-gb, iperf-mbps: the bytes (GB) and bit/s (Mbit/s, one decimal) of an
iperf3 run's whole test (its "end" "sum").
udp-rows: the markdown rows of one UDP run (direction DIR at RATE) of each
tool: CPU s per GB of the client, the server and both, and the client's
context switches per second. Ours: client and server CPU s, GB, context
switches (C_CPU S_CPU GB CS), iperf3's the same (IC_CPU IS_CPU IGB ICS),
then our wall s and Mbit/s reached, and iperf3's wall s.
"""
import json
import re
import sys


def connects(path, kind):
    lines = open(path).read().splitlines()
    t0 = float(lines[0].split()[1])
    leader = lines[0].split()[0]
    c = [(line.split()[0], float(line.split()[1])) for line in lines
         if "connect(" in line and "sin_port" in line]
    first = (c[0][1] - t0) * 1000
    if kind == "ours":
        data = [t for pid, t in c if pid != leader]
    else:
        data = [t for _, t in c[1:]]
    return "%.1f %.1f %.1f %d" % (first, (data[0] - t0) * 1000, (data[-1] - data[0]) * 1000,
                                  len(data))


def server_gb(path, mode):
    for line in reversed(open(path).read().splitlines()):
        if f" {mode} " in line and "datagrams=" in line:
            if "bytes=" in line:
                return int(re.search(r" bytes=(\d+)", line).group(1)) / 1e9
            return int(re.search(r" datagrams=(\d+)", line).group(1)) * 1400 / 1e9
    return None


def iperf_sum(path):
    return json.load(open(path))["end"]["sum"]


def udp_rows(d, rate, c, s, gb, cs, ic, is_, igb, ics, wall, mbps, iwall):
    c, s, gb, ic, is_, igb, wall, iwall = map(float, (c, s, gb, ic, is_, igb, wall, iwall))

    def r(a, b):
        return f"{a/b:.2f}" if b > 0 else "-"
    rows = []
    for name, x, y in (("client", c / gb, ic / igb), ("server", s / gb, is_ / igb),
                       ("both", (c + s) / gb, (ic + is_) / igb)):
        rows.append(f"| UDP {d} {rate}bit/s ({mbps} Mbit/s), CPU s per GB, {name} | {x:.2f} | "
                    f"{y:.2f} | {r(x, y)} | ≤ 1 |")
    w, iw = float(cs) / wall, float(ics) / iwall
    rows.append(f"| UDP {d} {rate}bit/s, client wake-ups per s (context switches, all threads, "
                f"whole run) | {w:.0f} | {iw:.0f} | {r(w, iw)} | report |")
    return rows


def main():
    what = sys.argv[1]
    if what == "connects":
        print(connects(sys.argv[2], sys.argv[3]))
    elif what == "server-gb":
        gb = server_gb(sys.argv[2], sys.argv[3])
        if gb is not None:
            print(gb)
    elif what == "iperf-gb":
        print(iperf_sum(sys.argv[2])["bytes"] / 1e9)
    elif what == "iperf-mbps":
        print(f"{iperf_sum(sys.argv[2])['bits_per_second'] / 1e6:.1f}")
    elif what == "udp-rows":
        for row in udp_rows(*sys.argv[2:15]):
            print(row)
    else:
        sys.exit("cost.py: unknown figure " + what)


if __name__ == "__main__":
    main()
