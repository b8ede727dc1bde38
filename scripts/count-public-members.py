#!/usr/bin/env python3
"""Counts the public data members of the classes and structs declared in the headers under src/.

A class counts as having behaviour when it declares any member function other than constructors,
destructors and operators; plain structs of values are listed apart. A data member is a declaration
at the class's own brace level, in a public section, that is not a function, a type, a using, a friend
or a static constexpr constant.

    python3 scripts/count-public-members.py [--list] [root]
"""

import pathlib
import re
import sys

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\])*"')
HEAD = re.compile(r"\b(class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)(?:\s+final)?\s*(?::[^;{]*)?$")


def strip(text):
    return STRING.sub('""', COMMENT.sub("", text))


def statements(body):
    """Splits a class body into top-level statements (nested braces kept whole)."""
    out, depth, start, i = [], 0, 0, 0
    while i < len(body):
        c = body[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                # A nested body ends a statement unless an initialiser or declarator follows.
                j = i + 1
                while j < len(body) and body[j] in " \t\n":
                    j += 1
                if j < len(body) and body[j] not in ";,":
                    out.append(body[start:i + 1])
                    start = i + 1
        elif c == ";" and depth == 0:
            out.append(body[start:i + 1])
            start = i + 1
        elif c == ":" and depth == 0:
            word = body[start:i].strip()
            if word in ("public", "private", "protected"):
                out.append(word + ":")
                start = i + 1
        i += 1
    return [s.strip() for s in out if s.strip()]


def classes(text):
    """Yields (name, keyword, body) for every class or struct definition, nested ones included."""
    for m in re.finditer(r"\{", text):
        before = text[max(0, m.start() - 300):m.start()]
        head = before.split(";")[-1].split("}")[-1].split("{")[-1].strip()
        h = HEAD.search(head)
        if not h or "enum" in head.split():
            continue
        depth, i = 0, m.start()
        while i < len(text):
            if text[i] == "{":
                depth += 1
            elif text[i] == "}":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        yield h.group(2), h.group(1), text[m.start() + 1:i]


def is_function(stmt):
    s = re.sub(r"\{.*\}", "{}", stmt, flags=re.S)
    if re.search(r"\boperator\b", s):
        return True
    s = s.split("=")[0]
    return "(" in s and not re.match(r"^[\w:<>,\s*&]+\s+\w+\s*\{", s)


def members(name, keyword, body):
    access = "public" if keyword == "struct" else "private"
    data, functions = [], 0
    for stmt in statements(body):
        if stmt in ("public:", "private:", "protected:"):
            access = stmt[:-1]
            continue
        first = stmt.split()[0] if stmt.split() else ""
        if first in ("using", "typedef", "friend", "enum", "class", "struct", "template", "static_assert"):
            continue
        if re.match(r"^(static\s+)?(inline\s+)?(static\s+)?constexpr\b", stmt) or stmt.startswith("static const "):
            continue
        if is_function(stmt):
            fname = stmt.split("(")[0].split()[-1] if stmt.split("(")[0].split() else ""
            if fname not in (name, "~" + name) and not fname.startswith("operator") and "operator" not in stmt.split("(")[0]:
                functions += 1
            continue
        if access == "public":
            data.append(" ".join(stmt.split())[:90])
    return data, functions


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    listing = "--list" in sys.argv
    root = pathlib.Path(args[0] if args else "src")
    totals = {"behaviour": 0, "records": 0}
    for path in sorted(root.rglob("*.h")):
        text = strip(path.read_text(errors="replace"))
        for name, keyword, body in classes(text):
            data, functions = members(name, keyword, body)
            if not data:
                continue
            kind = "behaviour" if functions else "records"
            totals[kind] += len(data)
            if listing:
                print(f"{kind:9} {len(data):3} {path.relative_to(root)}:{name}")
                if kind == "behaviour":
                    for d in data:
                        print(f"              {d}")
    print(f"public data members: {totals['behaviour']} in classes with behaviour, "
          f"{totals['records']} in plain records")


if __name__ == "__main__":
    main()
