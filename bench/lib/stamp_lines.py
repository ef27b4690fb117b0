"""Runs a command and stamps each line of its output as it arrives (bench/lib/timing.sh).

usage: stamp_lines.py CMD [ARG...]

Prints "MONOTONIC_MS LINE" for every line CMD writes to its standard
output, flushed at once, so that the stamps are the moments the lines came
through the pipe.
"""
import subprocess
import sys
import time


def main():
    p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        print("%.3f %s" % (time.monotonic() * 1000, line.rstrip("\n")), flush=True)
    p.wait()


if __name__ == "__main__":
    main()
