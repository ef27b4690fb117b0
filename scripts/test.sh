#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in each preset:
# ci (warnings as errors), asan (AddressSanitizer + UndefinedBehaviorSanitizer)
# and tsan (ThreadSanitizer). Name presets to run only those:
#   bash scripts/test.sh ci
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(ci asan tsan)
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
