#!/usr/bin/env bash
# Runs shellcheck over every shell script of the tree: scripts/, bench/,
# testing/ and .ci/run. Used by ctest (`shellcheck`).
#
#   check-shell.sh [SOURCE_DIR]
#
# A file whose first line is a "#!" line is a program, checked together with
# what it sources (each `source` carries a `# shellcheck source=` path from
# the tree's root). Any other file is a sourced library (first line
# `# shellcheck shell=bash`), checked on its own less the three checks that
# need its callers: variables it sets for them (SC2034) and variables they
# set for it (SC2153, SC2154); its programs' run covers those.
#
# Without shellcheck the check is skipped (exit 77, ctest's skip code) on a
# developer machine, but fails in CI (VARNO_REQUIRE_NETNS or CI set), where
# scripts/deps.sh installs it.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
if ! command -v shellcheck >/dev/null; then
  if [ -n "${VARNO_REQUIRE_NETNS:-}" ] || [ -n "${CI:-}" ]; then
    echo "shellcheck is missing (Debian package shellcheck, installed by scripts/deps.sh)" >&2
    exit 1
  fi
  echo "skipped: shellcheck is not installed (apt-get install shellcheck)"
  exit 77
fi

programs=()
libraries=()
while IFS= read -r -d '' f; do
  case $(head -n 1 "$f") in
    '#!'*sh*) programs+=("$f") ;;
    '# shellcheck shell=bash'*) libraries+=("$f") ;;
    '#!'*) ;;  # another language (Python)
    *)
      echo "$f: neither a \"#!\" line nor \"# shellcheck shell=bash\" on its first line" >&2
      exit 1
      ;;
  esac
done < <(find scripts bench testing .ci -type f \( -name '*.sh' -o -path bench/run -o -path .ci/run \) \
  -print0 | sort -z)

status=0
shellcheck --external-sources "${programs[@]}" || status=1
shellcheck --exclude=SC2034,SC2153,SC2154 "${libraries[@]}" || status=1
if [ "$status" = 0 ]; then
  echo "shellcheck: ${#programs[@]} programs and ${#libraries[@]} libraries clean"
fi
exit "$status"
