#!/usr/bin/env python3
"""Checks the include graph of the production sources.

  python3 scripts/check-layers.py [ROOT]     the repository (default: this one)
  python3 scripts/check-layers.py --self-test

Production sources are the .h/.cc files outside `testing/` folders, `build/`
and GoogleTest files (*_test.cc). Each folder is one node; an include of
"a/b/c.h" from a file in folder F is an edge F -> a/b. Two rules:

  1. The engine's libraries include only their own layer and those below
     it: engine/base, engine/records, engine/config, engine/kinds,
     engine/core (in that order).
  2. No cycle between any two folders of the whole repository.

Prints each breach with one file that makes it, and exits 1 if there is one.
"""
import os
import re
import sys
import tempfile

ENGINE_LAYERS = ["engine/base", "engine/records", "engine/config", "engine/kinds", "engine/core"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def production_files(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if d not in ("build", "testing", ".git") and not d.startswith(".")]
        for name in files:
            if not name.endswith((".h", ".cc")) or name.endswith("_test.cc"):
                continue
            yield ("" if rel == "." else rel + "/") + name


def edges(root):
    """{(from folder, to folder): a file that makes the edge}."""
    found = {}
    for path in production_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        here = os.path.dirname(path)
        for target in INCLUDE.findall(text):
            there = os.path.dirname(target)
            if not there or there == here or not os.path.exists(os.path.join(root, target)):
                continue
            found.setdefault((here, there), path + ' includes "' + target + '"')
    return found


def layer_breaches(found):
    rank = {layer: i for i, layer in enumerate(ENGINE_LAYERS)}
    out = []
    for (here, there), why in sorted(found.items()):
        if here in rank and there in rank and rank[there] > rank[here]:
            out.append(f"{here} is below {there}: {why}")
    return out


def cycles(found):
    graph = {}
    for here, there in found:
        graph.setdefault(here, set()).add(there)
        graph.setdefault(there, set())
    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    out = []
    for component in result:
        members = set(component)
        why = [w for (a, b), w in sorted(found.items()) if a in members and b in members]
        out.append("cycle between " + ", ".join(component) + ": " + "; ".join(why))
    return out


def check(root):
    found = edges(root)
    return layer_breaches(found) + cycles(found)


def self_test():
    files = {
        "engine/base/a.h": "",
        "engine/records/r.h": '#include "engine/kinds/k.h"\n',
        "engine/kinds/k.h": '#include "engine/records/r.h"\n#include "engine/base/a.h"\n',
        "engine/kinds/k_test.cc": '#include "engine/core/c.h"\n',
        "engine/core/c.h": '#include "engine/kinds/k.h"\n',
        "tools/x/x.h": '#include "tools/y/y.h"\n',
        "tools/y/y.cc": '#include "tools/x/x.h"\n',
        "tools/y/y.h": "",
        "tools/y/testing/t.h": '#include "engine/core/c.h"\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as fh:
                fh.write(text)
        breaches = check(root)
    expected = [
        "engine/records is below engine/kinds",
        "cycle between engine/kinds, engine/records",
        "cycle between tools/x, tools/y",
    ]
    ok = len(breaches) == len(expected) and all(
        any(b.startswith(e) for b in breaches) for e in expected)
    for b in breaches:
        print("  found: " + b)
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    breaches = check(root)
    for b in breaches:
        print(b)
    if breaches:
        return 1
    print("engine layers in order, no include cycle between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
