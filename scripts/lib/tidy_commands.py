"""A compilation database clang-tidy can read (scripts/check-tidy.sh).

usage: tidy_commands.py IN_JSON OUT_JSON

Copies the build's compile_commands.json less what only GCC takes: the
precompiled test header (a .gch file clang cannot read) and the warning
about it.
"""
import json
import re
import sys


def main():
    with open(sys.argv[1]) as f:
        entries = json.load(f)
    for e in entries:
        e["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx", "", e["command"])
    with open(sys.argv[2], "w") as f:
        json.dump(entries, f)


if __name__ == "__main__":
    main()
