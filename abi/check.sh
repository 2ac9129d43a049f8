#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The exported-symbol check of libkavari.so.0.
#   symbols.txt    every name the library exports when complete (the header's KAVARI_API names)
#   not_built.txt  the names of that list that are not built yet; it shrinks to nothing
# Fails when the header, the version script and symbols.txt disagree; when the library exports a name the header
# does not declare or one still listed as not built; when it lacks a name that is neither; when the SONAME is not
# libkavari.so.0; or when a C11 program including kavari.h does not compile and link against the library.
# Usage: check.sh SOURCE_DIR LIBRARY C_COMPILER WORK_DIR
set -eu
src=$1 lib=$2 cc=$3 work=$4
abi=$src/abi
fail=0
mkdir -p "$work"

sorted() { LC_ALL=C sort -u "$@"; }
report() { # title file
    if [ -s "$2" ]; then
        echo "$1:" >&2
        sed 's/^/    /' "$2" >&2
        fail=1
    fi
}

"$abi/header-names.sh" "$src/include/kavari.h" "$cc" >"$work/header"
sorted "$abi/symbols.txt" >"$work/symbols"
sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z_0-9]*\);$/\1/p' "$src/src/libkavari.map" | sorted >"$work/map"
sorted "$abi/not_built.txt" >"$work/not_built"
nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ && $2 != "A" { print $3 }' | sed 's/@.*//' | sorted >"$work/exported"

LC_ALL=C comm -23 "$work/header" "$work/symbols" >"$work/d1"
report "declared in kavari.h but missing from abi/symbols.txt" "$work/d1"
LC_ALL=C comm -13 "$work/header" "$work/symbols" >"$work/d2"
report "listed in abi/symbols.txt but not declared in kavari.h" "$work/d2"
LC_ALL=C comm -3 "$work/symbols" "$work/map" >"$work/d3"
report "abi/symbols.txt and src/libkavari.map differ" "$work/d3"
LC_ALL=C comm -13 "$work/symbols" "$work/not_built" >"$work/d4"
report "abi/not_built.txt names something that is not in abi/symbols.txt" "$work/d4"
LC_ALL=C comm -23 "$work/exported" "$work/header" >"$work/d5"
report "exported by the library but not declared in kavari.h" "$work/d5"
LC_ALL=C comm -12 "$work/exported" "$work/not_built" >"$work/d6"
report "exported although abi/not_built.txt lists them (take them off the list)" "$work/d6"
LC_ALL=C comm -23 "$work/symbols" "$work/not_built" | LC_ALL=C comm -23 - "$work/exported" >"$work/d7"
report "built (not on abi/not_built.txt) but not exported" "$work/d7"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$soname" != "libkavari.so.0" ]; then
    echo "SONAME is '$soname', not libkavari.so.0" >&2
    fail=1
fi

cat >"$work/consumer.c" <<'EOC'
#include <kavari.h>
#include <string.h>

int main(void) {
    char buf[16] = "  abc  ";
    return strcmp(stringtrim(buf), "abc") != 0;
}
EOC
# KAVARI_CONSUMER_FLAGS: what a consumer of a sanitizer build of the library must add (the sanitizer runtime);
# KAVARI_EMULATOR: what runs a program of a cross build here (qemu-user), empty for a native build. Both are
# lists of words.
# shellcheck disable=SC2086
if ! "$cc" -std=c11 -Wall -Wextra -Werror -pedantic ${KAVARI_CONSUMER_FLAGS:-} -I"$src/include" "$work/consumer.c" \
    -o "$work/consumer" "$lib" -Wl,-rpath,"$(dirname "$lib")"; then
    echo "a C11 program including kavari.h does not compile and link" >&2
    fail=1
elif ! ${KAVARI_EMULATOR:-} "$work/consumer"; then
    echo "the C11 program linked against the library does not run correctly" >&2
    fail=1
fi

n_total=$(wc -l <"$work/symbols")
n_pending=$(wc -l <"$work/not_built")
echo "abi: $((n_total - n_pending)) of $n_total names built, $n_pending pending"
exit $fail
