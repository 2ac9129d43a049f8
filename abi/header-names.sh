#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints every name include/kavari.h exports (functions and data objects), one per line, sorted.
# Usage: header-names.sh path/to/kavari.h [C compiler]
set -eu
cc=${2:-cc}
# Preprocess as the library sees the header (comments gone, KAVARI_API expanded), one declaration per line; the
# name is the last identifier before the first "(" of a function, or before the "[" or ";" of a data object.
"$cc" -E -P -DKAVARI_BUILDING -x c "$1" | tr '\n' ' ' | sed 's/;/;\n/g' |
    grep 'visibility("default")' |
    sed -E 's/__attribute__\(\(visibility\("default"\)\)\)//; s/__attribute__\(\([^)]*\([^)]*\)\)\)//g' |
    sed -E 's/^[^(\[;]*[ *]([A-Za-z_][A-Za-z_0-9]*)[[:space:]]*[(\[;].*$/\1/' | LC_ALL=C sort -u
