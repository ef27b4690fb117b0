#!/usr/bin/env python3
"""Fails when a Markdown document points at something that is not there.

  python3 scripts/check-doc-links.py [ROOT]     the repository (default: this one)

Checked in every .md file under ROOT (build trees, dot folders and `testing/`
folders below ROOT, where fixtures live, left out):

  1. Every relative link, inline `[text](target)` or reference
     `[name]: target`, names a file or folder that exists, relative to the
     document. Links with a scheme (https:, mailto:) are not followed.
  2. A `#anchor` on a link to a Markdown file (or alone, for the document
     itself) names one of its headings, by the anchors a Markdown viewer
     makes: lower case, punctuation dropped, spaces to hyphens, a repeated
     heading's anchor numbered -1, -2, ...
  3. In the README and docs/ (not in dated records such as
     bench/RESULTS.md, which keep the names of their day), a code span that
     names a source of the tree by its path from ROOT (`platform/mutex.h`)
     names a file that exists: that is how the documents point at the
     header that states a rule.

Text inside fenced code blocks is not read. Prints each fault as
FILE:LINE: message and exits 1 if there is one.
"""
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
INLINE = re.compile(r"(?<!\!)\[(?:[^\]\[]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
IMAGE = re.compile(r"!\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"`([^`\n]+)`")
SOURCE_PATH = re.compile(
    r"^(?:[A-Za-z0-9_.-]+/)+[A-Za-z0-9_.-]+\.(?:h|cc|c|py|sh|cmake|md|json|service|txt)$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
SKIP_DIRS = {"build", "node_modules", "testing"}


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(path):
    """(line number, text) of every line outside fenced code blocks."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced:
                yield number, line.rstrip("\n")


def slug(heading):
    text = re.sub(r"<[^>]+>", "", heading)  # inline HTML
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link keeps its text
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
        cache[path] = found
    return cache[path]


def link_targets(line):
    for pattern in (INLINE, IMAGE):
        for m in pattern.finditer(line):
            yield m.group(1)
    m = REFERENCE.match(line)
    if m:
        yield m.group(1)


def check_link(doc, target):
    """A fault message for one link target, or None."""
    if SCHEME.match(target) or target.startswith("//"):
        return None
    path, _, anchor = target.partition("#")
    resolved = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
    if not os.path.exists(resolved):
        return "link to a missing file: %s" % target
    if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
        if anchor.lower() not in anchors(resolved):
            return "link to a missing heading: %s" % target
    return None


def checks_source_paths(root, doc):
    rel = os.path.relpath(doc, root)
    return rel == "README.md" or rel.startswith("docs" + os.sep)


def check(root):
    faults = []
    for doc in markdown_files(root):
        rel = os.path.relpath(doc, root)
        paths = checks_source_paths(root, doc)
        for number, line in prose_lines(doc):
            for target in link_targets(CODE_SPAN.sub("", line)):
                fault = check_link(doc, target)
                if fault:
                    faults.append("%s:%d: %s" % (rel, number, fault))
            if not paths:
                continue
            for span in CODE_SPAN.findall(line):
                span = span.strip()
                if SOURCE_PATH.match(span) and not span.startswith("build/") and not os.path.exists(os.path.join(root, span)):
                    faults.append("%s:%d: names a missing source: %s" % (rel, number, span))
    return faults


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("%d broken reference(s) in the documents" % len(faults))
        return 1
    print("every link and source path of the documents resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
