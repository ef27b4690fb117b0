"""Runs a command under /usr/bin/time and records its cost (bench/lib/figures.sh).

usage: timed.py PREFIX CMD [ARG...]

CMD's standard output and error go to PREFIX.out and PREFIX.err, its peak
RSS (kB, from /usr/bin/time) to PREFIX.rss, and one line
"WALL_S USER_S SYS_S RSS_KB VOLUNTARY_SWITCHES" to PREFIX.time; the wall
time and the CPU times come from this process's own wait4 of the child.
Exits with CMD's exit status.
"""
import os
import subprocess
import sys
import time


def main():
    prefix = sys.argv[1]
    out, err = open(prefix + ".out", "wb"), open(prefix + ".err", "wb")
    start = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-o", prefix + ".rss", "-f", "%M"] + sys.argv[2:],
                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    try:
        rss = int(open(prefix + ".rss").read().split()[-1])
    except (OSError, ValueError, IndexError):
        rss = 0
    with open(prefix + ".time", "w") as f:
        f.write("%.6f %.6f %.6f %d %d\n" % (wall, ru.ru_utime, ru.ru_stime, rss, ru.ru_nvcsw))
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
