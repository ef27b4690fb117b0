#!/usr/bin/env bash
# The main job: installs what is missing, builds what it runs, starts a
# measurement server, nginx and an FTP server on loopback, runs a short suite
# of every test kind with varno-runner, prints the summary, writes
# build/default/demo/suite.json and suite.svg, and stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps
cmake --preset default >/dev/null
# Only what the suite runs: the runner, the server, the link emulator and
# the libraries the runner loads (`cmake --build --preset default` builds
# everything, tests included).
cmake --build --preset default --target varno-runner varno_server varno_linkemu varnokex \
  molbrast quillomab torsavel
bash scripts/suite.sh build/default build/default/demo "$@"
