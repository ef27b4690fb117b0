"""Bytes per second of a stream, as the library's reports count them: the
bytes added over each whole second after the first, for SECONDS seconds
from the first byte; prints "rate=<B/s>" per second, then exits.

  persecond.py SECONDS            counts standard input (the writer then
                                  gets a broken pipe)
  persecond.py SECONDS --source   writes zeros to standard output as fast
                                  as the reader takes them (an upload's
                                  data) and prints the rates on standard
                                  error; the reader then sees the end
"""
import os
import sys
import time

seconds = int(sys.argv[1])
source = len(sys.argv) > 2 and sys.argv[2] == "--source"
out = sys.stderr if source else sys.stdout
total = 0
first = None
mark = None
last_total = 0
block = bytes(16384)
while True:
    if source:
        try:
            n = os.write(1, block)
        except BrokenPipeError:
            break
    else:
        n = len(os.read(0, 65536))
    if not n:
        break
    now = time.monotonic()
    if first is None:
        first, mark = now, now + 1.0
    total += n
    while now >= mark:
        if mark > first + 1.0:
            print("rate=%.0f" % (total - last_total), file=out, flush=True)
        last_total = total
        mark += 1.0
        if mark > first + seconds + 0.5:
            sys.exit(0)
