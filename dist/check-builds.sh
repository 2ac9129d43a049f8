#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The library and kvutil as users build them, with the build types CMake offers beside the developers'
# RelWithDebInfo: Release (-O3, where GCC 12 warns in places -O2 does not) and Debug (-O0). Warnings are errors
# here as in every CI build; a user's build only shows them (KAVARI_WERROR is off by default).
# Usage: check-builds.sh SOURCE_DIR WORK_DIR C++_COMPILER
set -eu
src=$1 work=$2 cxx=$3
for type in Release Debug; do
    dir=$work/$type
    rm -rf "$dir"
    mkdir -p "$work"
    start=$(date +%s)
    if ! { cmake -G Ninja -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=$type -DCMAKE_CXX_COMPILER="$cxx" \
        -DKAVARI_TESTS=OFF -DKAVARI_WERROR=ON && cmake --build "$dir" -j 2; } >"$dir.log" 2>&1; then
        grep -B2 -A12 -m 3 'error' "$dir.log" >&2 || tail -n 40 "$dir.log" >&2
        echo "check-builds: the $type build fails (whole log: $dir.log)" >&2
        exit 1
    fi
    echo "check-builds: $type: $(($(date +%s) - start)) s"
done
