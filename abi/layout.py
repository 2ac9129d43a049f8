#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The layout of every record of include/kavari.h, as text: one line per record with its size in bytes, then
one line per member with its offset in bytes (bit-fields in bits), read from an abidw dump.

    layout.py ABIDW_XML   prints the layout (sorted by record name) to standard output
"""
import sys
import xml.etree.ElementTree as ET


def main(path):
    root = ET.parse(path).getroot()
    records = {}
    for kind in ("class-decl", "union-decl"):
        for decl in root.iter(kind):
            name = decl.get("name")
            if decl.get("filepath") != "kavari.h" or not name or decl.get("is-declaration-only") == "yes":
                continue
            word = "union" if kind == "union-decl" else "struct"
            lines = [f"{word} {name}: {int(decl.get('size-in-bits', '0')) // 8} bytes"]
            for member in decl.findall("data-member"):
                var = member.find("var-decl")
                bits = int(member.get("layout-offset-in-bits", "0"))
                at = f"{bits // 8}" if bits % 8 == 0 else f"{bits // 8}+{bits % 8} bits"
                lines.append(f"    {at:>6}  {var.get('name')}")
            records[name] = lines
    for name in sorted(records):
        print("\n".join(records[name]))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: layout.py ABIDW_XML")
    main(sys.argv[1])
