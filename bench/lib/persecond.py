"""Bytes per second of standard input, as the library's reports count them:
the bytes added over each whole second after the first, for SECONDS seconds
from the first byte; prints "rate=<B/s>" per second, then exits (the writer
gets a broken pipe)."""
import sys
import time

seconds = int(sys.argv[1])
stream = sys.stdin.buffer.raw
total = 0
first = None
mark = None
last_total = 0
while True:
    chunk = stream.read(65536)
    if not chunk:
        break
    now = time.monotonic()
    if first is None:
        first, mark = now, now + 1.0
    total += len(chunk)
    while now >= mark:
        if mark > first + 1.0:
            print("rate=%.0f" % (total - last_total), flush=True)
        last_total = total
        mark += 1.0
        if mark > first + seconds + 0.5:
            sys.exit(0)
