#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   bash scripts/fuzz.sh [TARGET] [SECONDS] [JOBS]     (default: json 300 1)
# The seed corpus fuzz/corpus/TARGET is copied into build/fuzz/corpus/TARGET,
# which grows as the fuzzer finds new inputs; crashes land in
# build/fuzz/artifacts/, per-job logs in build/fuzz/fuzz-N.log. A crash input worth keeping goes into
# fuzz/corpus/TARGET, where the ctest replay runs it in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps "${VARNO_FUZZ_PACKAGES[@]}"
target="${1:-json}"
seconds="${2:-300}"
jobs="${3:-1}"
cmake --preset fuzz
cmake --build --preset fuzz --target "${target}_fuzzer" -j4
root="$PWD"
cd build/fuzz  # libFuzzer writes its per-job logs (fuzz-N.log) here
mkdir -p corpus/"$target" artifacts
cp -n "$root"/fuzz/corpus/"$target"/* corpus/"$target"/
dict=()
[ -f "$root"/fuzz/"$target".dict ] && dict=(-dict="$root"/fuzz/"$target".dict)
fuzz/"${target}"_fuzzer corpus/"$target" "${dict[@]}" -max_total_time="$seconds" \
  -max_len=4096 -jobs="$jobs" -workers="$jobs" -artifact_prefix=artifacts/ -print_final_stats=1
