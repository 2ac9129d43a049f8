#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# tools/dev/add-spdx and its check on a small tree of every kind of file: the check finds each source file
# without the licence line and none other, the script puts the line in each file's own comment syntax (after a
# "#!" line, keeping the file's mode), a second run changes nothing, and the check then passes.
# Usage: spdx-selftest.sh ADD_SPDX WORK_DIR
set -eu
add=$1 work=$2
rm -rf "$work"
mkdir -p "$work/tree/src" "$work/tree/tests/fixtures/recorded" "$work/tree/out/x"
t=$work/tree
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

# file | content (printf format) | the line expected at which line number (0: the file is not source)
cases='src/a.cpp|int a;\n|1|// SPDX-License-Identifier: LGPL-2.1-or-later
src/a.hpp|#pragma once\n|1|// SPDX-License-Identifier: LGPL-2.1-or-later
src/k.h|/* header */\n|1|/* SPDX-License-Identifier: LGPL-2.1-or-later */
src/b.c|int b;\n|1|/* SPDX-License-Identifier: LGPL-2.1-or-later */
src/CMakeLists.txt|add_library(x)\n|1|# SPDX-License-Identifier: LGPL-2.1-or-later
src/m.cmake.in|set(X 1)\n|1|# SPDX-License-Identifier: LGPL-2.1-or-later
src/run|#!/bin/sh\necho hi\n|2|# SPDX-License-Identifier: LGPL-2.1-or-later
src/init|#!/bin/busybox sh\necho hi\n|2|# SPDX-License-Identifier: LGPL-2.1-or-later
src/tool|#!/usr/bin/env python3\nprint(1)\n|2|# SPDX-License-Identifier: LGPL-2.1-or-later
src/s.sh|echo plain\n|1|# SPDX-License-Identifier: LGPL-2.1-or-later
src/done.cpp|// SPDX-License-Identifier: LGPL-2.1-or-later\nint d;\n|1|// SPDX-License-Identifier: LGPL-2.1-or-later
src/rules|#!/usr/bin/make -f\nall:\n|0|
src/notes.txt|words\n|0|
src/page.1|.TH X 1\n|0|
tests/fixtures/recorded/tool.sh|echo recorded\n|0|
out/CMakeCache.txt|CMAKE_BUILD_TYPE:STRING=Debug\n|0|
out/x/gen.cpp|int g;\n|0|'

while IFS='|' read -r file content _ _; do
    # shellcheck disable=SC2059
    printf "$content" >"$t/$file"
done <<EOC
$cases
EOC
chmod 755 "$t/src/run"

# What the check reports before any change: exactly the source files without the line.
set +e
"$add" --check "$t" >"$work/check1" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || bad "check on a tree with unlicensed files exited $rc, not 1"
sed -n 's/^no licence line: //p' "$work/check1" | sort >"$work/reported"
printf '%s\n' "$cases" | awk -F'|' '$3 != 0 && $1 != "src/done.cpp" { print $1 }' | sort >"$work/expected"
cmp -s "$work/reported" "$work/expected" || bad "check reported $(tr '\n' ' ' <"$work/reported"), expected $(tr '\n' ' ' <"$work/expected")"
cp -a "$t" "$work/before"

"$add" "$t" >/dev/null
# (the loops read a here-document so that they run in this shell and can set fail)
while IFS='|' read -r file content at line; do
    if [ "$at" = 0 ]; then
        cmp -s "$t/$file" "$work/before/$file" || bad "$file is not source but was changed"
        continue
    fi
    got=$(sed -n "${at}p" "$t/$file")
    [ "$got" = "$line" ] || bad "$file: line $at is '$got', expected '$line'"
    # The rest of the file is kept, in order.
    if [ "$file" != src/done.cpp ]; then
        sed "${at}d" "$t/$file" | cmp -s - "$work/before/$file" || bad "$file: its own text was changed"
    fi
done <<EOC
$cases
EOC
[ -x "$t/src/run" ] || bad "src/run lost its execute bit"

cp -a "$t" "$work/after1"
"$add" "$t" >/dev/null
diff -r "$work/after1" "$t" >/dev/null || bad "a second run changed the tree"
"$add" --check "$t" >/dev/null 2>&1 || bad "check fails on the tree add-spdx has just completed"

[ "$fail" = 0 ] && echo "spdx selftest: all cases passed"
exit $fail
