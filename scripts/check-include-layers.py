#!/usr/bin/env python3
"""Checks that every #include "..." under src/ points down the layer order.

A file may include headers of its own folder and of any folder lower in LAYERS. The app layer
(ServerProcess.*, main.cpp) may include anything. Exits 1 and lists each include that points up,
unless it is in EXCEPTIONS. Run from anywhere; --count prints only the number of up-pointing lines.
"""
import os
import re
import sys

# Lowest first. A folder's index is its layer; the top level of src/ is layer 0.
LAYERS = ["", "client", "http", "stream", "ads", "listener", "hls", "relay", "routing"]
APP_FILES = {"ServerProcess.h", "ServerProcess.cpp", "main.cpp"}

# Includes allowed to point up, as (including file, included file) relative to src/, each with its
# reason. Keep this empty: an entry is a debt, not a design.
EXCEPTIONS = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel):
    """Layer index of a path relative to src/, or None for the app layer."""
    parts = rel.split("/")
    if len(parts) == 1:
        return None if parts[0] in APP_FILES else 0
    folder = parts[0]
    # A sub-folder such as routing/routes/ belongs to its parent's layer.
    if folder not in LAYERS:
        raise KeyError(folder)
    return LAYERS.index(folder)


def resolve(src_root, including, name):
    """Path relative to src/ of an included name, or None when it is not one of ours."""
    here = os.path.dirname(including)
    for base in (here, ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(src_root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def main():
    count_only = "--count" in sys.argv[1:]
    src_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src_root = os.path.normpath(src_root)
    problems = []
    unknown = []
    used_exceptions = set()
    for dirpath, _, files in os.walk(src_root):
        for fname in sorted(files):
            if not fname.endswith((".h", ".hpp", ".cpp")):
                continue
            path = os.path.join(dirpath, fname)
            rel = os.path.relpath(path, src_root).replace(os.sep, "/")
            try:
                own = layer_of(rel)
            except KeyError as folder:
                unknown.append(f"{rel}: folder {folder} is not in the layer order")
                continue
            if own is None:
                continue
            with open(path, encoding="utf-8") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(src_root, rel, m.group(1))
                    if target is None:
                        continue
                    try:
                        theirs = layer_of(target)
                    except KeyError as folder:
                        unknown.append(f"{target}: folder {folder} is not in the layer order")
                        continue
                    if theirs is None or theirs > own:
                        if (rel, target) in EXCEPTIONS:
                            used_exceptions.add((rel, target))
                            continue
                        problems.append(f"src/{rel}:{lineno}: includes {target}, which is above it")
    stale = [f"exception no longer needed: {a} -> {b}" for a, b in EXCEPTIONS
             if (a, b) not in used_exceptions]
    if count_only:
        print(len(problems))
        return 0
    for line in unknown + problems + stale:
        print(line, file=sys.stderr)
    if unknown or problems or stale:
        print(f"{len(problems)} include(s) point up the layer order "
              "(lowest first: src/, " + ", ".join(l + "/" for l in LAYERS[1:]) + ", app)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
