#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in each preset:
# ci (warnings as errors), asan (AddressSanitizer + UndefinedBehaviorSanitizer)
# and tsan (ThreadSanitizer). Name presets to run only those:
#   bash scripts/test.sh ci
# --stress runs the same beside a CPU hog (one busy loop per core this
# process may use), the way a shared CI machine runs it:
#   bash scripts/test.sh --stress ci
# Build and test jobs follow the cores this process may use (`nproc`, which
# honours taskset); VARNO_JOBS overrides both.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps

stress=0
presets=()
for arg in "$@"; do
  case "$arg" in
    --stress) stress=1 ;;
    -*) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
    *) presets+=("$arg") ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(ci asan tsan)
jobs="${VARNO_JOBS:-$(nproc)}"

hogs=()
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true
  hogs=()
}
trap stop_hogs EXIT
if [ "$stress" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    hogs+=("$!")
  done
  echo "=== stress: ${#hogs[@]} busy loops beside the suite"
fi

for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  start=$(date +%s)
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  built=$(date +%s)
  ctest --preset "$preset" -j "$jobs"
  echo "=== preset $preset: build $((built - start)) s, tests $(($(date +%s) - built)) s"
done
