"""Loopback and namespace probes of the shell helpers (scripts/lib/common.sh).

usage: net.py free-port ADDR
       net.py connect ADDR PORT

free-port: a TCP port nobody listens on right now on ADDR (the kernel's
pick for a socket bound to port 0). connect: exit 0 when a TCP connection
to ADDR:PORT succeeds within a second, 1 otherwise.
"""
import socket
import sys


def free_port(addr):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def main():
    what = sys.argv[1]
    if what == "free-port":
        print(free_port(sys.argv[2]))
    elif what == "connect":
        try:
            socket.create_connection((sys.argv[2], int(sys.argv[3])), 1).close()
        except OSError:
            sys.exit(1)
    else:
        sys.exit("net.py: unknown probe " + what)


if __name__ == "__main__":
    main()
