#!/usr/bin/env bash
# ctest's cheap check of the benchmark: every script parses and bench/run
# answers --help (the benchmark itself needs root, iperf3 and minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
for f in run lib/*.sh; do bash -n "$f"; done
./run --help > /dev/null
