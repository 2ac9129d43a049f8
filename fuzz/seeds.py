#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, taken from the recorded layouts and appliance fixtures in tests/fixtures
(and, for the byte formats no fixture records, a few sectors made here), plus the regression inputs kept in
tests/fixtures/fuzz/TARGET.

    seeds.py SOURCE_TREE OUT_DIR     writes OUT_DIR/TARGET/NAME files
"""
import os
import re
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
fixtures = os.path.join(src, "tests", "fixtures")
seeds = {}


def add(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    seeds.setdefault(target, {})[name] = data


def unescape(s):
    # The recorder's escapes: \\, \n, \t, \xNN.
    return re.sub(r"\\(x[0-9a-fA-F]{2}|.)",
                  lambda m: {"n": "\n", "t": "\t", "\\": "\\"}.get(m.group(1), None)
                  or chr(int(m.group(1)[1:], 16)), s)


recorded = os.path.join(fixtures, "recorded")
for layout in sorted(os.listdir(recorded)):
    base = os.path.join(recorded, layout)
    manifest = os.path.join(base, "machine.txt")
    if os.path.exists(manifest):
        for line in open(manifest, encoding="utf-8", errors="replace"):
            line = line.rstrip("\n")
            kind, _, rest = line.partition(" ")
            path, _, value = rest.partition(" ")
            path, value = unescape(path), unescape(value)
            if kind == "f" and path == "/proc/mdstat":
                for md in re.findall(r"^(md\w+) :", value, re.M):
                    add("mdstat", f"{layout}-{md}", md + "\n" + value)
            elif kind == "f" and path == "/proc/cmdline":
                add("boot", f"{layout}-cmdline", "\0" + value)
            elif kind == "l" and path.startswith("/dev/disk/internal/"):
                add("links", f"{layout}-{os.path.basename(path)}", os.path.basename(path))
            elif kind == "l" and path.startswith("/sys/block/"):
                add("links", f"{layout}-{os.path.basename(path)}-path", "host\n" + value)
            elif kind == "f" and path.endswith("/md/level"):
                add("mdadm", f"{layout}-level-{len(seeds.get('mdadm', {}))}", "\n" + value)
    tools = os.path.join(base, "tools")
    if os.path.isdir(tools):
        for f in sorted(os.listdir(tools)):
            text = open(os.path.join(tools, f), "rb").read()
            if f.startswith("mdadm-"):
                add("mdadm", f"{layout}-{f}", text)
            elif f.startswith("btrfs-"):
                add("btrfs", f"{layout}-{f}", text)

appliances = os.path.join(fixtures, "appliances")
for machine in sorted(os.listdir(appliances)):
    root = os.path.join(appliances, machine, "root")
    for rel, target, prefix in (("proc/mdstat", "mdstat", "md0\n"), ("proc/cmdline", "boot", "\0"),
                                ("etc/machine-id", "boot", ""), ("sys/class/dmi/id/product_uuid", "boot", ""),
                                ("etc/default/services", "shellvars", "SERVICE_SMB=yes\n")):
        p = os.path.join(root, rel)
        if os.path.exists(p):
            add(target, f"{machine}-{rel.replace('/', '_')}", prefix.encode() + open(p, "rb").read())

# Shell-variable files as the init scripts keep them.
add("shellvars", "plain", "SERVICE_SMB=no\nSERVICE_NFS=yes\nSERVICE_SMB=yes\n")
add("shellvars", "quoted", "NAME=it's \"x\"\nNAME='a b'\n# comment\nOTHER=\"$HOME\"\nNAME=\"a b\"")
add("boot", "uboot", "vendor=kavari\nmodel=T37 pro\nserial=123\nboard=T37\nsku=T37-4\0console=ttyS0 board=T37")


def ata_string(text, words):
    b = text.ljust(words * 2).encode()[: words * 2]
    return b"".join(bytes((b[i + 1], b[i])) for i in range(0, len(b), 2))


def identify(model, serial, firmware, rpm):
    w = bytearray(512)
    w[20:40] = ata_string(serial, 10)
    w[46:54] = ata_string(firmware, 4)
    w[54:94] = ata_string(model, 20)
    struct.pack_into("<H", w, 82 * 2, 0x0020)  # write cache supported
    struct.pack_into("<H", w, 85 * 2, 0x0020)  # write cache enabled
    struct.pack_into("<H", w, 89 * 2, 0x8010)  # erase time
    struct.pack_into("<H", w, 217 * 2, rpm)
    return bytes(w)


def smart_data(attrs):
    s = bytearray(512)
    struct.pack_into("<H", s, 0, 0x10)
    for i, (ident, value, worst, raw) in enumerate(attrs):
        struct.pack_into("<BHBB6sB", s, 2 + 12 * i, ident, 0x0032, value, worst, raw.to_bytes(6, "little"), 0)
    s[363] = 0x00
    s[372] = 2
    s[373] = 60
    s[511] = (-sum(s[:511])) & 0xFF
    return bytes(s)


add("ata", "identify-hdd", identify("WDC WD40EFRX-68N32N0", "WD-WCC7K1234567", "82.00A82", 5400))
add("ata", "identify-ssd", identify("Samsung SSD 860 EVO 500GB", "S3Z1NB0K123456", "RVT02B6Q", 1))
add("ata", "smart-data", smart_data([(1, 200, 200, 0), (5, 100, 100, 3), (9, 90, 90, 12000), (194, 113, 100, 37),
                                     (197, 200, 200, 1), (198, 100, 100, 0), (199, 200, 200, 0)]))
add("ata", "sense-descriptor", bytes([0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x0E, 0x09, 0x0C, 0x00, 0x00, 0x00, 0x00,
                                      0, 0, 0, 0, 0, 0, 0, 0x50]))
add("ata", "log-page-temperature", bytes([0x0D, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x03, 0x02, 0x00, 0x25,
                                          0x00, 0x01, 0x03, 0x02, 0x00, 0x41]))
add("ata", "mode-page-04", bytes([0x00, 0x1E, 0, 0, 0, 0, 0, 0, 0x04, 0x16] + [0] * 18 + [0x1C, 0x20, 0, 0]))
add("ata", "override", "194,45\n5,12\nbroken\n")

kept = os.path.join(fixtures, "fuzz")
if os.path.isdir(kept):
    for target in sorted(os.listdir(kept)):
        for f in sorted(os.listdir(os.path.join(kept, target))):
            add(target, "regression-" + f, open(os.path.join(kept, target, f), "rb").read())

for target, files in seeds.items():
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, re.sub(r"[^\w.-]", "_", name)), "wb") as f:
            f.write(data)
print(" ".join(f"{t}:{len(f)}" for t, f in sorted(seeds.items())))
