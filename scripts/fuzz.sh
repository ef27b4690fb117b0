#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   bash scripts/fuzz.sh [TARGET|all] [SECONDS] [PARALLEL]   (default: all 300 2)
# TARGET runs one target for SECONDS; "all" runs every target for SECONDS
# each, PARALLEL of them at a time (the machine is shared: keep it small).
# The seed corpus fuzz/corpus/TARGET is copied into build/fuzz/corpus/TARGET,
# which grows as the fuzzer finds new inputs; crashes land in
# build/fuzz/artifacts/TARGET/, logs in build/fuzz/logs/TARGET.log. At the
# end a table of executions and findings per target is printed and written
# to build/fuzz/summary.txt. A finding's input goes into fuzz/corpus/TARGET
# once fixed, where the ctest replay runs it in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
varno_install_deps "${VARNO_FUZZ_PACKAGES[@]}"
what="${1:-all}"
seconds="${2:-300}"
parallel="${3:-2}"
root="$PWD"
targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
if [ "$what" != all ]; then targets=("$what"); fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j4 --target "${targets[@]/%/_fuzzer}"

out="$root/build/fuzz"
mkdir -p "$out/logs"
# Extra flags per target. The frame target must never allocate anywhere
# near a bogus length, so any single allocation above 16 MB is a finding;
# its inputs are byte streams read a byte at a time, so they stay short.
declare -A extra=([frame]="-malloc_limit_mb=16 -max_len=1024" [cmdline]="-max_len=1024")

run_one() {
  local t="$1"
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  cp -n "$root/fuzz/corpus/$t/"* "$out/corpus/$t/" 2>/dev/null || true
  local dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  touch "$out/logs/$t.start"
  local flags=()
  read -ra flags <<<"${extra[$t]:-}"
  "$out/fuzz/${t}_fuzzer" "$out/corpus/$t" "${dict[@]}" -max_len=4096 "${flags[@]}" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t/" >"$out/logs/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  echo "fuzzing $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

{
  printf '%-10s %14s %10s %8s\n' target execs execs/s findings
  for t in "${targets[@]}"; do
    log="$out/logs/$t.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    findings=$(find "$out/artifacts/$t" -type f -newer "$out/logs/$t.start" \( -name 'crash-*' \
      -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    printf '%-10s %14s %10s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "$findings"
  done
} | tee "$out/summary.txt"
