#!/usr/bin/env bash
# Fails when any source file of the tree runs a command through a shell:
# system(), popen() or "sh -c" (also as the argument words "sh", "-c").
# Every child process of this code base is started from an argument list,
# so no text that reaches it (a server address, a path) is ever parsed by a
# shell. Tests follow the same rule. Usage: check-no-shell.sh SOURCE_DIR
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
self="scripts/check-no-shell.sh"
pattern='(^|[^A-Za-z0-9_.])(std::)?(system|popen)[[:space:]]*\(|\b(ba)?sh[[:space:]]+-c\b|"(/bin/)?(ba)?sh"[[:space:]]*,[[:space:]]*"-c"'
hits=$(find . \( -path ./build -o -path ./.git -o -name 'build-*' \) -prune -o -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.java' \
  -o -name '*.py' -o -name '*.sh' -o -name '*.cmake' -o -name 'CMakeLists.txt' -o -path './.ci/*' \) \
  -print | sed 's|^\./||' | grep -v -x "$self" | sort | xargs -r grep -n -E "$pattern" || true)
if [ -n "$hits" ]; then
  echo "commands run through a shell:"
  echo "$hits"
  exit 1
fi
echo "no system(), popen() or sh -c"
