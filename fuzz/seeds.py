#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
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

# snapper's recorded output (tests/fixtures/snapper): tables and status lines, each behind the path the
# status reader looks for.
snapper_dir = os.path.join(fixtures, "snapper")
if os.path.isdir(snapper_dir):
    for f in sorted(os.listdir(snapper_dir)):
        if f.endswith(".out"):
            add("snapper", f, b"/pool1/share\n" + open(os.path.join(snapper_dir, f), "rb").read())
add("snapper", "settings", "/pool1/share\n" + 'SNAPPER_CONFIGS="share old share2"\nDISABLE_APT_SNAPSHOT="no"\n')

# Mount tables: the recorded kernels' /proc/mounts, the appliances' fstab, and the escapes.
for layout in sorted(os.listdir(recorded)):
    manifest = os.path.join(recorded, layout, "machine.txt")
    if os.path.exists(manifest):
        for line in open(manifest, encoding="utf-8", errors="replace"):
            kind, _, rest = line.rstrip("\n").partition(" ")
            path, _, value = rest.partition(" ")
            if kind == "f" and unescape(path) in ("/proc/mounts", "/etc/fstab"):
                add("fstab", f"{layout}-{os.path.basename(unescape(path))}", unescape(value))
for machine in sorted(os.listdir(appliances)):
    p = os.path.join(appliances, machine, "root", "etc", "fstab")
    if os.path.exists(p):
        add("fstab", f"{machine}-fstab", open(p, "rb").read())
add("fstab", "escapes", "LABEL=8b560a01:vol1 /vol\\040one btrfs defaults,noatime 0 0\n# c\n/dev/md0\t/\text4 rw 1 1\n")

# Network texts as Debian's 6.1 kernel writes them, and proxy lines.
add("net", "if_inet6", "fe800000000000005054fffe123456 02 40 20 80     eth0\n"
                      "00000000000000000000000000000001 01 80 10 80       lo\n")
add("net", "tcp", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                  "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1\n")
add("net", "tcp6", "  sl  local_address                         remote_address                        st\n"
                   "   0: 00000000000000000000000000000000:0CBC 00000000000000000000000000000000:0000 0A 0\n")
add("net", "proxy-auth", "http_proxy=bob:s3cret@proxy.example:8080\0")
add("net", "proxy-plain", "https_proxy=proxy.example:3128")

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
