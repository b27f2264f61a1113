#!/usr/bin/env python3
"""docs/ARCHITECTURE.md names only what exists: every code span outside the drawings that is a
name (`obtainConnection`, `os::readWithin`, `Lease::tried`, `QueueTimeout`) must be a word of the
sources, and every one that is a path (`appmgr/dispatcher.h`, `status/`, `frontend/failure_report`)
must be a file or folder of the tree. A function renamed or a file moved leaves the document
naming something that is no longer there; this finds it.

usage: architecture_names_test.py SOURCE_DIR
"""
import os
import re
import sys

SOURCE_FOLDERS = ["base", "fcgi", "exchange", "fcgx", "frontend", "appmgr", "status", "upstream", "os_win32",
                  "host", "cmake", "tests", "scripts"]
SOURCE_SUFFIXES = (".h", ".cpp", ".cmake", ".txt", ".py", ".sh")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?")
PATH = re.compile(r"[a-z_0-9]+(/[A-Za-z_0-9.]+)*/?")


def words_of_sources(root):
    words = set()
    for folder in SOURCE_FOLDERS:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))
    return words


def spans_of(document):
    """The code spans of the text, the fenced drawings left out."""
    text = re.sub(r"```.*?```", "", document, flags=re.S)
    return re.findall(r"`([^`\n]+)`", text)


def path_exists(root, span):
    path = os.path.join(root, span.rstrip("/"))
    return os.path.exists(path) or os.path.exists(path + ".h") or os.path.exists(path + ".cpp")


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        spans = spans_of(f.read())
    words = words_of_sources(root)
    missing = []
    for span in spans:
        if "/" in span and PATH.fullmatch(span):
            if not path_exists(root, span):
                missing.append(span + " (no such file or folder)")
        elif IDENTIFIER.fullmatch(span):
            for part in span.rstrip("()").split("::"):
                if part not in words:
                    missing.append(span + " (no such name in the sources)")
                    break
    for line in missing:
        print("FAIL docs/ARCHITECTURE.md names " + line)
    print("%d code spans, %d names nothing that exists" % (len(spans), len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
