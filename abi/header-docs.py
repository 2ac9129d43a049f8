#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Every exported name of kavari.h carries its own comment, as util-linux's checklibdocs asks of libblkid.

Usage: header-docs.py HEADER SYMBOLS

SYMBOLS is the list of exported names (abi/symbols.txt).  Each name must be declared in HEADER with KAVARI_API,
and the declaration must have a comment block directly above it (no blank line between; a section banner does
not count).  A function that returns a value must say what in a "Returns:" sentence of its comment.  Prints
each name that falls short with the reason, and the count of documented names; exits 1 when any falls short.
"""
import re
import sys

BANNER = re.compile(r"^/\*\s*-{8,}")
NAME = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\s*[(\[;]")


def declarations(lines):
    """(name, is_function, returns_value, first line index) of every KAVARI_API declaration."""
    out = []
    i = 0
    while i < len(lines):
        if not lines[i].lstrip().startswith("KAVARI_API"):
            i += 1
            continue
        start = i
        text = lines[i]
        while ";" not in text and i + 1 < len(lines):
            i += 1
            text += " " + lines[i]
        decl = text[: text.index(";") + 1] if ";" in text else text
        decl = re.sub(r"KAVARI_(PRINTF\([^)]*\)|SENTINEL)", "", decl)
        decl = decl.replace("KAVARI_API", "", 1).strip()
        # The name is the last identifier before the first "(" of a function, or the "[" or ";" of a datum.
        head = re.split(r"[(\[;]", decl, maxsplit=1)[0]
        m = re.search(r"([A-Za-z_][A-Za-z_0-9]*)\s*$", head)
        if m:
            is_function = decl[len(head) :].startswith("(")
            ret = head[: m.start()].strip()
            returns_value = is_function and not (ret == "void" or ret.endswith(" void"))
            out.append((m.group(1), is_function, returns_value, start))
        i += 1
    return out


def comment_above(lines, index):
    """The text of the comment block that ends on the line above index, or None."""
    end = index - 1
    if end < 0:
        return None
    last = lines[end].strip()
    if last.startswith("//"):
        begin = end
        while begin > 0 and lines[begin - 1].strip().startswith("//"):
            begin -= 1
        return "\n".join(lines[begin : end + 1])
    if not last.endswith("*/"):
        return None
    begin = end
    while begin >= 0 and "/*" not in lines[begin]:
        begin -= 1
    if begin < 0:
        return None
    block = "\n".join(lines[begin : end + 1])
    # A block that only closes the comment of the line above it is still one block; a struct's field comment
    # ends a line of code, so the block must begin its own line.
    if not lines[begin].strip().startswith("/*") or BANNER.match(lines[begin].strip()):
        return None
    return block


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8") as f:
        lines = f.read().splitlines()
    with open(argv[1], encoding="utf-8") as f:
        wanted = sorted({l.strip() for l in f if l.strip()})
    found = {}
    for name, is_function, returns_value, at in declarations(lines):
        found[name] = (is_function, returns_value, at)
    faults = []
    for name in wanted:
        if name not in found:
            faults.append(f"{name}: exported but not declared with KAVARI_API in the header")
            continue
        is_function, returns_value, at = found[name]
        comment = comment_above(lines, at)
        if comment is None:
            faults.append(f"{name} (line {at + 1}): no comment directly above its declaration")
        elif returns_value and "Returns:" not in comment:
            faults.append(f"{name} (line {at + 1}): its comment does not say what it returns (\"Returns: ...\")")
    for fault in faults:
        print(fault)
    print(f"header-docs: {len(wanted) - len(faults)} of {len(wanted)} exported names documented")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
