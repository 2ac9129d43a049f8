#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The layout of every record of include/kavari.h on one architecture: abi/layout-ARCH.txt lists each record's
# size and each member's offset as the target's compiler lays them out (pointers, long and size_t are 32 bits
# on armhf, 64 on amd64 and arm64, and alignment differs), so that a change of a record on any architecture
# shows in review and fails here until the file is rewritten.
#
#   layout.sh check  SOURCE_DIR C_COMPILER WORK_DIR   compare the compiler's layout with abi/layout-ARCH.txt
#   layout.sh update SOURCE_DIR C_COMPILER WORK_DIR   write abi/layout-ARCH.txt
#
# The records are found by their definitions in the header ("struct NAME {"); a small shared object with one
# variable of each carries them in its debug information, which abidw dumps and layout.py turns into text.
# Exit status 77 (skipped) when abigail-tools or python3 are missing, except under CI=true, where that fails.
set -eu
mode=$1 src=$2 cc=$3 work=$4
header=$src/include/kavari.h

unavailable() {
    echo "abi layout: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
command -v abidw >/dev/null || unavailable "abidw is missing (Debian package abigail-tools)"
command -v python3 >/dev/null || unavailable "python3 is missing"

rm -rf "$work"
mkdir -p "$work/include"
cp "$header" "$work/include/kavari.h"
{
    echo '#include <kavari.h>'
    sed -n 's/^\(typedef \)\{0,1\}\(struct\|union\) \([A-Za-z_][A-Za-z_0-9]*\) {.*/\2 \3 kavari_layout_\3;/p' "$header"
} >"$work/records.c"
"$cc" -std=c11 -g -shared -fPIC -I"$work/include" "$work/records.c" -o "$work/records.so"

case $(readelf -h "$work/records.so" | sed -n 's/^ *Machine: *//p') in
"Advanced Micro Devices X86-64") arch=amd64 ;;
AArch64) arch=arm64 ;;
ARM)
    if readelf -h "$work/records.so" | grep -q 'hard-float'; then arch=armhf; else arch=armel; fi
    ;;
*) arch=$(readelf -h "$work/records.so" | sed -n 's/^ *Machine: *//p' | tr -c 'A-Za-z0-9\n' '_') ;;
esac
layout=$src/abi/layout-$arch.txt

abidw --headers-dir "$work/include" --no-corpus-path --no-comp-dir-path --short-locs --out-file "$work/records.abi" \
    "$work/records.so"
python3 "$src/abi/layout.py" "$work/records.abi" >"$work/layout.txt"
records=$(grep -c '^[a-z]' "$work/layout.txt" || true)
defined=$(grep -c '^\(typedef \)\{0,1\}\(struct\|union\) [A-Za-z_][A-Za-z_0-9]* {' "$header" || true)
if [ "$records" -ne "$defined" ]; then
    echo "abi layout: $defined records are defined in kavari.h, the dump shows $records" >&2
    exit 1
fi

case $mode in
update)
    cp "$work/layout.txt" "$layout"
    echo "abi layout: wrote $layout ($records records)"
    ;;
check)
    [ -f "$layout" ] || {
        echo "abi layout: $layout is missing; run 'ninja -C BUILD abi-layout' in a build for $arch" >&2
        exit 1
    }
    if ! diff -u "$layout" "$work/layout.txt" >"$work/layout.diff"; then
        cat "$work/layout.diff" >&2
        echo "abi layout: the records' layout on $arch differs from abi/layout-$arch.txt; if the change is" \
            "intended, run 'ninja -C BUILD abi-layout' in a build for $arch and commit the file" >&2
        exit 1
    fi
    echo "abi layout: $records records as abi/layout-$arch.txt gives them"
    ;;
*)
    echo "usage: $0 check|update SOURCE_DIR C_COMPILER WORK_DIR" >&2
    exit 2
    ;;
esac
