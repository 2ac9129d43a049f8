#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The ABI baseline of libkavari.so.0: abi/libkavari.abi, the exported functions and variables with the layout of
# every type they reach, as libabigail's abidw dumps them from the library's debug information (types taken from
# include/kavari.h only, so that the C++ inside stays out of it). Each architecture has its own, since widths
# and offsets differ between them: abi/libkavari.abi for amd64, abi/libkavari-ARCH.abi for the others (armhf,
# arm64), chosen by the library's ELF header.
#
#   baseline.sh check  SOURCE_DIR LIBRARY   compare the built library with the baseline (abidiff)
#   baseline.sh update SOURCE_DIR LIBRARY   write the baseline from the built library
#
# check fails when a function or variable of the baseline is gone, when its signature changed, or when the layout
# of a type it reaches changed (size, member offsets or types, enumerators). Functions and variables added since
# the baseline pass: they are named, and the next "update" records them, after which they are held to it too.
# An intended change of the interface is made by running update (ninja abi-baseline) in the same commit.
#
# update also brings debian/libkavari0.symbols up to date: every name the library exports keeps the version it
# has there, a name new to the file gets the version at the top of debian/changelog (the first release that has
# it), and a name the library no longer exports leaves the file. check names the exported names that file lacks.
# Exit status 77 (skipped) when abigail-tools are missing or the library has no debug information, except under
# CI=true, where that fails.
set -eu
mode=$1 src=$2 lib=$3
headers=$src/include
symbols=$src/debian/libkavari0.symbols

# The exported names as the symbols file writes them: name@LIBKAVARI_0 (the version node itself included).
exported_names() {
    nm -D --defined-only "$lib" | awk '{ n = $NF; sub(/@+/, "@", n); if (n !~ /@/) n = n "@" n; print n }' |
        LC_ALL=C sort -u
}

unavailable() {
    echo "abi baseline: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
command -v abidw >/dev/null && command -v abidiff >/dev/null ||
    unavailable "abidw and abidiff are missing (Debian package abigail-tools; ./run.sh test installs it)"
readelf -S "$lib" | grep -q '\.debug_info' ||
    unavailable "$lib has no debug information (build with -g, as RelWithDebInfo and Debug do)"

machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
case $machine in
"Advanced Micro Devices X86-64") baseline=$src/abi/libkavari.abi ;;
AArch64) baseline=$src/abi/libkavari-arm64.abi ;;
ARM)
    if readelf -h "$lib" | grep -q 'hard-float'; then
        baseline=$src/abi/libkavari-armhf.abi
    else
        baseline=$src/abi/libkavari-armel.abi
    fi
    ;;
*)
    echo "abi baseline: no baseline for a library built for $machine" >&2
    exit 1
    ;;
esac
name=abi/${baseline##*/}

case $mode in
update)
    # Short locations, no paths: the file does not depend on where the tree was built.
    abidw --headers-dir "$headers" --drop-private-types --drop-undefined-syms --exported-interfaces-only \
        --short-locs --no-corpus-path --no-comp-dir-path --type-id-style hash --out-file "$baseline" "$lib"
    echo "abi baseline: wrote $baseline"
    version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$src/debian/changelog")
    exported_names | awk -v version="$version" '
        FNR == NR { if ($0 ~ /^ /) known[$1] = $2; else print; next }
        { print " " $1 " " ($1 in known ? known[$1] : version) }' "$symbols" - >"$symbols.new"
    mv "$symbols.new" "$symbols"
    echo "abi baseline: wrote $symbols"
    ;;
check)
    [ -f "$baseline" ] || {
        echo "abi baseline: $baseline is missing" >&2
        exit 1
    }
    rc=0
    report=$(abidiff --no-added-syms --headers-dir2 "$headers" --drop-private-types "$baseline" "$lib") || rc=$?
    if [ $rc -ne 0 ]; then
        printf '%s\n' "$report" >&2
        echo "abi baseline: the library's interface differs from $name (abidiff status $rc);" \
            "if the change is intended, run 'ninja -C BUILD abi-baseline' and commit $name" >&2
        exit 1
    fi
    added=$(abidiff --headers-dir2 "$headers" --drop-private-types "$baseline" "$lib" |
        sed -n "s/^  \[A\] '\(function\|variable\) \(.*\)'.*/\2/p") || true
    if [ -n "$added" ]; then
        echo "abi baseline: added since the baseline (accepted; 'ninja abi-baseline' records them):"
        printf '%s\n' "$added" | sed 's/^/    /'
    fi
    unlisted=$(exported_names | awk 'FNR == NR { listed[$1]; next } !($1 in listed)' "$symbols" -)
    if [ -n "$unlisted" ]; then
        echo "abi baseline: exported but not in debian/libkavari0.symbols ('ninja abi-baseline' adds them):"
        printf '%s\n' "$unlisted" | sed 's/^/    /'
    fi
    echo "abi baseline: no removed or changed function, variable or type layout"
    ;;
*)
    echo "usage: $0 check|update SOURCE_DIR LIBRARY" >&2
    exit 2
    ;;
esac
