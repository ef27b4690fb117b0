#!/usr/bin/env bash
# Cross-builds everything with its tests for 32-bit ARM Linux (armhf) and
# runs the tests under qemu-arm; their peers (the reference measurement
# server, nginx, the FTP server) run natively from the host build in
# build/ci. Installs what is missing first (root or sudo).
#
#   bash scripts/arm-test.sh [ctest arguments...]
#
# Build and test jobs: the cores this process may use (`nproc`) unless
# VARNO_JOBS says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps
varno_install_arm_deps

jobs="${VARNO_JOBS:-$(nproc)}"
start=$(date +%s)

# The host build: programs that the cross-built tests start as peers.
cmake --preset ci
cmake --build --preset ci -j "$jobs"
host_done=$(date +%s)

cmake --preset armhf
cmake --build --preset armhf -j "$jobs"
built=$(date +%s)

status=0
ctest --preset armhf -j "$jobs" "$@" || status=$?
end=$(date +%s)

echo "arm-test: host build $((host_done - start)) s, armhf build $((built - host_done)) s," \
  "armhf tests under qemu-arm $((end - built)) s, total $((end - start)) s"
exit "$status"
