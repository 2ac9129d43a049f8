#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""kvutil's JSON on every recorded storage layout, held against the expected files in this directory.

For each layout of tests/fixtures/recorded, kvutil runs inside the machine sandbox (kv-sandbox --recorded)
and its `scan --json` and `disks --json` are compared with LAYOUT/scan.json and LAYOUT/disks.json here, so
that a change of discovery or of the JSON shows as a diff a reviewer reads.

  check.py KV_SANDBOX KVUTIL                 compare; a difference fails, with its diff
  check.py KV_SANDBOX KVUTIL --update        rewrite the expected files from today's output
  check.py KV_SANDBOX KVUTIL --vocabulary    check that every command names the same fact alike
"""
import difflib
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
recorded = os.path.join(here, "..", "fixtures", "recorded")
commands = {"scan.json": ["scan", "--json"], "disks.json": ["disks", "--json"]}


def layouts():
    return sorted(d for d in os.listdir(recorded) if os.path.isfile(os.path.join(recorded, d, "machine.txt")))


def run(sandbox, kvutil, layout, args, setup=""):
    script = setup + 'exec "$0" "$@"'
    p = subprocess.run([sandbox, "--recorded", layout, "--", "/bin/sh", "-c", script, kvutil] + args,
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise SystemExit(f"{layout}: kvutil {' '.join(args)} exited {p.returncode}: {p.stderr.strip()}")
    return json.loads(p.stdout)


def text(doc):
    return json.dumps(doc, indent=1, ensure_ascii=False) + "\n"


def compare(sandbox, kvutil, update):
    failed = False
    for layout in layouts():
        os.makedirs(os.path.join(here, layout), exist_ok=True)
        for name, args in commands.items():
            path = os.path.join(here, layout, name)
            got = text(run(sandbox, kvutil, layout, args))
            if update:
                with open(path, "w") as f:
                    f.write(got)
                continue
            try:
                with open(path) as f:
                    want = f.read()
            except FileNotFoundError:
                print(f"{path}: missing (cmake --build BUILD --target golden-update writes it)")
                failed = True
                continue
            if got != want:
                failed = True
                sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                                           path, f"kvutil {' '.join(args)} on {layout}"))
    if failed:
        print("kvutil's JSON differs from the expected files; if the change is meant, run "
              "cmake --build BUILD --target golden-update and review the diff")
    return 1 if failed else 0


# Keys whose value is a size, a count of bytes; a size anywhere else is a fault.
def check_keys(where, doc, problems):
    if isinstance(doc, list):
        for i, v in enumerate(doc):
            check_keys(f"{where}[{i}]", v, problems)
        return
    if not isinstance(doc, dict):
        return
    for k, v in doc.items():
        at = f"{where}.{k}"
        if any(w in k for w in ("size", "free", "used", "sectors", "kib")) and not k.endswith("_bytes"):
            problems.append(f"{at}: a size under a key that does not say bytes")
        if k.endswith("_bytes") and v is not None and not (isinstance(v, int) and v >= 0):
            problems.append(f"{at}: {v!r} is no byte count")
        if k == "flags" and not (isinstance(v, list) and all(isinstance(f, str) for f in v)):
            problems.append(f"{at}: flags are not a list of names: {v!r}")
        if k in ("state", "member_state", "selftest_state", "sync_action", "type", "level", "role") and \
                not (v is None or isinstance(v, str)):
            problems.append(f"{at}: {v!r} is a code, not a name")
        if v == "" or v == -1:
            problems.append(f"{at}: {v!r} stands for an absent value (null)")
        check_keys(at, v, problems)


def vocabulary(sandbox, kvutil):
    problems = []
    # SMART values for one disk, read alike by every command that shows them.
    setup = "printf '5,3\\n194,38\\n9,1200\\n' >/.smart_sda; "
    for layout in layouts():
        scan = run(sandbox, kvutil, layout, ["scan", "--json", "--health"], setup)
        disks = run(sandbox, kvutil, layout, ["disks", "--json"], setup)
        smart = run(sandbox, kvutil, layout, ["smart", "sda", "--json"], setup)
        for name, doc in (("scan", scan), ("disks", disks), ("smart", smart)):
            check_keys(f"{layout}: {name}", doc, problems)
        by_name = {d["name"]: d for d in disks}
        if sorted(by_name) != sorted(d["name"] for d in scan["disks"]):
            problems.append(f"{layout}: scan and disks list different disks")
        for s in scan["disks"]:
            d = by_name.get(s["name"], {})
            for k in ("chassis", "slot", "model", "serial", "firmware", "type", "rpm", "solid_state",
                      "size_bytes", "standby", "smart", "ata_errors"):
                if s.get(k) != d.get(k):
                    problems.append(f"{layout}: {s['name']}: {k} is {s.get(k)!r} in scan, {d.get(k)!r} in disks")
        for k in ("smart", "standby", "ata_errors", "type"):
            if smart.get(k) != by_name["sda"].get(k):
                problems.append(f"{layout}: sda: {k} is {smart.get(k)!r} in smart, {by_name['sda'].get(k)!r} in disks")
        if by_name["sda"]["smart"] is None or by_name["sda"]["smart"]["temperature"] != 38:
            problems.append(f"{layout}: sda: the SMART values given were not read")
        system = [a for a in scan["arrays"] if a["role"] != "data"]
        for p in scan["pools"]:
            if "system" in p["flags"] or any(a["name"] == r for a in system for r in p["arrays"]):
                problems.append(f"{layout}: pool {p['name']} is the system's array, not a pool")
    for p in problems:
        print(p)
    return 1 if problems else 0


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    sandbox, kvutil, mode = sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""
    if mode == "--vocabulary":
        return vocabulary(sandbox, kvutil)
    return compare(sandbox, kvutil, mode == "--update")


if __name__ == "__main__":
    sys.exit(main())
