"""The check of scripts/suite.sh --check over varno-runner's JSON files.

usage: suite_check.py SUITE_JSON LAUNCHER_JSON [LINK_JSON]

Every test has a final figure above zero, and every engine test measured
for its time (the pulse test too, whose records time only its pulse
windows), give or take half a second for the start and end of a test on a
busy machine. LINK_JSON counts only when it exists (the emulated-link run
is skipped where network namespaces are refused). Exits 1 with the tests
that fail it.
"""
import json
import os
import sys

ENGINE_TESTS = ("tcp-", "udp-", "pulse-", "multi-")


def load_tests(paths):
    tests = []
    for i, path in enumerate(paths):
        if i >= 2 and not os.path.exists(path):
            continue
        with open(path) as f:
            tests += json.load(f)["tests"]
    return tests


def main():
    tests = load_tests(sys.argv[1:4])
    bad = [t["name"] for t in tests if not (t["final"]["average_mbps"] or 0) > 0]
    if bad:
        print("suite check: no final figure above zero for: " + ", ".join(bad))
        sys.exit(1)
    off = ["%s %.3f s of %d" % (t["name"], t["final"]["duration_s"] or 0, t["time_s"])
           for t in tests if t["name"].startswith(ENGINE_TESTS)
           and abs((t["final"]["duration_s"] or 0) - t["time_s"]) > 0.5]
    if off:
        print("suite check: duration is not the time for: " + ", ".join(off))
        sys.exit(1)
    print("suite check: %d tests, every one with a final figure above zero, "
          "every engine test measured for its time" % len(tests))


if __name__ == "__main__":
    main()
