#!/usr/bin/env python3
"""Counts the product functions longer than N lines.

usage: scripts/long_functions.py [--max N] [--list] [PATH...]

A function is a definition whose head starts at column 0 (the house format never indents a
namespace's body) and whose body opens with a '{' at the end of the head; its length is the
count of lines from the head's first line to the line of the matching '}', braces inside
strings, character literals and comments not counted. Product files are the tracked .cpp files
outside tests/, bench/, examples/ and tools/, less the *_test.cpp units and the test fixtures
(*Fixture*.cpp, TestSupport*.cpp).

Prints "long functions (> N lines): COUNT" and, with --list, one "LINES path:line head" a
function, longest first. Exits 0 always: the source check compares the count with its bound.
"""

import argparse
import os
import re
import subprocess
import sys

EXCLUDED_TOP = ("tests/", "bench/", "examples/", "tools/", "build/")
TEST_FILE = re.compile(r"(_test\.cpp|Fixture[^/]*\.cpp|TestSupport[^/]*\.cpp)$")
# A head's first line: starts at column 0 with a name or a type, not a preprocessor line, a
# closing brace, a comment, a label or an access specifier.
HEAD_START = re.compile(r"^[A-Za-z_~:<\[]")
NOT_HEAD = re.compile(r"^(namespace|using|typedef|extern\s+\"|public:|private:|protected:|template\s*<[^>]*>\s*$|#)")


def product_files(paths):
    if paths:
        out = []
        for p in paths:
            if os.path.isdir(p):
                for root, _, files in os.walk(p):
                    out.extend(os.path.join(root, f) for f in files if f.endswith(".cpp"))
            else:
                out.append(p)
        return sorted(f for f in out if not TEST_FILE.search(f))
    listed = subprocess.run(["git", "ls-files", "*.cpp"], capture_output=True, text=True, check=True).stdout
    return sorted(f for f in listed.split()
                  if not f.startswith(EXCLUDED_TOP) and not TEST_FILE.search(f) and os.path.exists(f))


def code_only(text):
    """The text with comments, strings and character literals blanked (newlines kept)."""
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
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A ' after a digit or letter is a digit separator (1'000) or part of a prefix.
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """Yields (first line number, lines, head) for each function defined at column 0."""
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    raw_lines = raw.split("\n")
    lines = code_only(raw).split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if not HEAD_START.match(line) or NOT_HEAD.match(line):
            i += 1
            continue
        # The head runs until the body's '{' (a function) or a ';' (a declaration), both outside
        # the parameter list; in a constructor's initializer list a '{' right after a name is a
        # member's braced initializer, not the body.
        body = None
        paren = 0
        seen_paren = False
        j = i
        while j < len(lines) and j < i + 12 and body is None:
            text = lines[j]
            if j > i and text[:1] not in (" ", "\t"):
                break  # a head's continuation lines are indented: line i was a macro's use
            for col, ch in enumerate(text):
                if ch == "(":
                    paren += 1
                    seen_paren = True
                elif ch == ")":
                    paren -= 1
                elif paren == 0 and ch == ";":
                    body = (-1, -1)
                    break
                elif paren == 0 and ch == "{":
                    if not seen_paren:
                        body = (-1, -1)  # a class, a struct or an enum: its members are looked at on their own lines
                    if col > 0 and (text[col - 1].isalnum() or text[col - 1] == "_") and ":" in text[:col]:
                        continue
                    body = (j, col)
                    break
            j += 1
        if body is None or body[0] < 0 or not seen_paren:
            i += 1
            continue
        head = " ".join(lines[r].strip() for r in range(i, body[0] + 1))
        before = head.split("(")[0]
        if "=" in before and "operator" not in before:  # an initialized variable, not a function
            i += 1
            continue
        depth = 0
        k, col0 = body
        done = False
        while k < len(lines):
            for ch in lines[k][col0:]:
                if ch == "{":
                    depth += 1
                elif ch == "}":
                    depth -= 1
                    if depth == 0:
                        done = True
                        break
            if done:
                break
            k += 1
            col0 = 0
        if not done:
            i += 1
            continue
        yield i + 1, k - i + 1, raw_lines[i].strip()
        i = k + 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--max", type=int, default=150, help="longest allowed function, in lines (default 150)")
    ap.add_argument("--list", action="store_true", help="list the longer functions, longest first")
    ap.add_argument("paths", nargs="*", help="files or folders (default: the tracked product files)")
    args = ap.parse_args()
    found = []
    for path in product_files(args.paths):
        for line, length, head in functions(path):
            if length > args.max:
                found.append((length, path, line, head))
    found.sort(key=lambda t: (-t[0], t[1], t[2]))
    if args.list:
        for length, path, line, head in found:
            print(f"{length:5d} {path}:{line} {head}")
    print(f"long functions (> {args.max} lines): {len(found)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
