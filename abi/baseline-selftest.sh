#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The ABI baseline check catches what it is there for, shown on a small library built twice: "update" records
# the baseline (and the symbols file) from the first build, then "check" of a second build must fail for each
# incompatible change below and pass for an unchanged library and for one that only adds a function.
# Usage: baseline-selftest.sh BASELINE_SH C_COMPILER WORK_DIR
set -u
baseline_sh=$1 cc=$2 work=$3
fail=0
command -v abidw >/dev/null && command -v abidiff >/dev/null || {
    echo "abidw and abidiff are missing (Debian package abigail-tools)" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}

rm -rf "$work"
mkdir -p "$work/src/abi" "$work/src/include" "$work/src/debian"
src=$work/src
printf 'libkavari (0.2.0) unstable; urgency=medium\n' >"$src/debian/changelog"
printf '%s\n' 'libkavari.so.0 libkavari0 #MINVER#' '* Build-Depends-Package: libkavari-dev' \
    ' gone@LIBKAVARI_0 0.1.0' ' rec_count@LIBKAVARI_0 0.1.0' >"$src/debian/libkavari0.symbols"
# One record, a table of them and two functions; the macros give the variants of the second build.
cat >"$src/include/kavari.h" <<'EOH'
#include <stdint.h>
struct rec {
#ifdef WIDE_ID
    int64_t id;
#else
    int32_t id;
#endif
    int32_t flags;
    const char *name;
#ifdef GROWN
    int32_t extra;
#endif
};
extern const struct rec recs[];
#ifdef CHANGED_PARAMETER
int rec_flags(int index);
#else
int rec_flags(const struct rec *r);
#endif
#ifndef REMOVED_FUNCTION
int rec_count(void);
#endif
#ifdef ADDED_FUNCTION
int rec_added(void);
#endif
EOH
cat >"$work/lib.c" <<'EOC'
#include "kavari.h"
const struct rec recs[] = {{1, 0, "one"}, {0, 0, 0}};
#ifdef CHANGED_PARAMETER
int rec_flags(int index) { return recs[index].flags; }
#else
int rec_flags(const struct rec *r) { return r->flags; }
#endif
#ifndef REMOVED_FUNCTION
int rec_count(void) { return 1; }
#endif
#ifdef ADDED_FUNCTION
int rec_added(void) { return 2; }
#endif
EOC
printf 'LIBKAVARI_0 { global: recs; rec_flags; rec_count; rec_added; local: *; };\n' >"$work/lib.map"

build() { # defines...: builds $work/libkavari.so.0 with them
    "$cc" -g -O2 -shared -fPIC -I"$src/include" "$@" -Wl,--version-script="$work/lib.map" \
        -Wl,-soname,libkavari.so.0 -o "$work/libkavari.so.0" "$work/lib.c" || exit 1
}

build
"$baseline_sh" update "$src" "$work/libkavari.so.0" >"$work/out" 2>&1 || {
    cat "$work/out" >&2
    exit 1
}
# The symbols file: the names the library exports; one already there keeps its version, new ones get the version
# at the top of the changelog, and one no longer exported is gone.
printf '%s\n' 'libkavari.so.0 libkavari0 #MINVER#' '* Build-Depends-Package: libkavari-dev' \
    ' LIBKAVARI_0@LIBKAVARI_0 0.2.0' ' rec_count@LIBKAVARI_0 0.1.0' ' rec_flags@LIBKAVARI_0 0.2.0' \
    ' recs@LIBKAVARI_0 0.2.0' >"$work/symbols.want"
if ! diff -u "$work/symbols.want" "$src/debian/libkavari0.symbols" >&2; then
    echo "update wrote the symbols file above (- expected, + written)" >&2
    fail=1
fi

check_case() { # description want-status defines...
    what=$1 want=$2
    shift 2
    build "$@"
    rc=0
    "$baseline_sh" check "$src" "$work/libkavari.so.0" >"$work/out" 2>&1 || rc=$?
    # A failure must be abidiff's finding, not a tool that could not read its input.
    if [ $rc -ne "$want" ] || { [ "$want" != 0 ] && ! grep -q 'changes summary' "$work/out"; }; then
        echo "$what: baseline.sh check exited $rc, expected $want:" >&2
        cat "$work/out" >&2
        fail=1
    fi
}
check_case "unchanged" 0
check_case "a function added" 0 -DADDED_FUNCTION
check_case "a member made wider (the next moves)" 1 -DWIDE_ID
check_case "a record grown at its end" 1 -DGROWN
check_case "a parameter's type changed" 1 -DCHANGED_PARAMETER
check_case "a function removed" 1 -DREMOVED_FUNCTION
exit $fail
