#!/usr/bin/env python3
"""Fails when an exported function does not run its body through AbiGuard.

Every function defined with VARNO_EXPORT or JNIEXPORT (the C and JNI
interfaces of the deliverables) must hand its whole body to
platform::AbiGuard (platform/abi_guard.h), so that no C++ exception crosses
into a C or Java caller. Accepted bodies, after dropping the va_list,
va_start and va_end statements of a variadic function:

    return platform::AbiGuard(...);
    platform::AbiGuard(...);
    const T name = platform::AbiGuard(...);  return name;

Usage: check-abi-guard.py [SOURCE_DIR]. Test sources (*_test.cc, any
testing/ folder), build trees and fuzz targets are not deliverable code and
are skipped, except that a SOURCE_DIR that is itself a testing folder is
checked (the script's own fixture).
"""
import os
import re
import sys

EXPORT = re.compile(r"\b(VARNO_EXPORT|JNIEXPORT)\b")
GUARD = re.compile(r"^(?:return\s+)?(?:::)?(?:platform::)?AbiGuard\s*\(")
GUARD_INTO = re.compile(
    r"^(?:const\s+)?[A-Za-z_][\w:<>\s\*]*?\s+\**([A-Za-z_]\w*)\s*=\s*(?:::)?(?:platform::)?AbiGuard\s*\(")
VARARGS = re.compile(r"^(va_list\s+\w+|va_start\s*\(.*\)|va_end\s*\(.*\))$", re.S)
SKIP_DIRS = {"build", ".git", "testing", "fuzz"}
SUFFIXES = (".c", ".cc", ".cpp", ".h")


def blank_comments_and_literals(text):
    """Replaces comments and the insides of string and character literals
    with spaces (newlines kept), so that braces and parentheses count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, open_ch, close_ch):
    """Index of the bracket closing the one at `start`, or -1."""
    depth = 0
    for k in range(start, len(text)):
        if text[k] == open_ch:
            depth += 1
        elif text[k] == close_ch:
            depth -= 1
            if depth == 0:
                return k
    return -1


def statements(body):
    """The body's top-level statements (a guard call with its lambda counts
    as one)."""
    result, depth, begin = [], 0, 0
    for k, ch in enumerate(body):
        if ch in "({[":
            depth += 1
        elif ch in ")}]":
            depth -= 1
        elif ch == ";" and depth == 0:
            result.append(body[begin:k].strip())
            begin = k + 1
    rest = body[begin:].strip()
    if rest:
        result.append(rest)
    return [s for s in result if s]


def whole_call(statement, match):
    """True when the call that `match` opened ends the statement."""
    close = matching(statement, match.end() - 1, "(", ")")
    return close == len(statement) - 1


def guarded(body):
    stmts = [s for s in statements(body) if not VARARGS.match(s)]
    if len(stmts) == 1:
        m = GUARD.match(stmts[0])
        return m is not None and whole_call(stmts[0], m)
    if len(stmts) == 2:
        m = GUARD_INTO.match(stmts[0])
        return (m is not None and whole_call(stmts[0], m)
                and re.fullmatch(r"return\s+" + re.escape(m.group(1)), stmts[1]) is not None)
    return False


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank_comments_and_literals(f.read())
    problems = []
    for m in EXPORT.finditer(text):
        # A definition has its body's brace before any semicolon outside
        # parentheses; a declaration ends at the semicolon.
        k, depth = m.end(), 0
        while k < len(text):
            ch = text[k]
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
            elif depth == 0 and ch in ";{":
                break
            k += 1
        if k >= len(text) or text[k] != "{":
            continue
        head = text[m.end():k]
        if "#define" in text[text.rfind("\n", 0, m.start()) + 1:m.start()]:
            continue
        name = re.search(r"([A-Za-z_]\w*)\s*\(", head)
        close = matching(text, k, "{", "}")
        if name is None or close < 0:
            continue
        if not guarded(text[k + 1:close]):
            line = text.count("\n", 0, m.start()) + 1
            problems.append(f"{path}:{line}: {name.group(1)}")
    return problems


def sources(root):
    checking_fixture = os.path.basename(os.path.normpath(root)) in SKIP_DIRS or \
        "/testing/" in os.path.abspath(root) + "/"
    for dirpath, dirnames, filenames in os.walk(root):
        if not checking_fixture:
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build-")]
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SUFFIXES) and (checking_fixture or not name.endswith("_test.cc")):
                yield os.path.join(dirpath, name)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems, checked = [], 0
    for path in sources(root):
        found = check_file(path)
        problems += found
        checked += 1
    if problems:
        print("exported functions whose body does not go through platform::AbiGuard:")
        for p in problems:
            print("unguarded: " + os.path.relpath(p.split(":")[0], root) + ":" +
                  ":".join(p.split(":")[1:]))
        return 1
    print(f"every exported function goes through AbiGuard ({checked} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
