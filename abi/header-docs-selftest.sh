#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# header-docs.py on small headers: each case is a header and the names it exports, with the names the check
# must report (or none); the check must exit 1 exactly when it reports a name.
# Usage: header-docs-selftest.sh HEADER_DOCS WORK_DIR
set -eu
check=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
fail=0
n=0

# case NAME EXPORTS EXPECTED: the header text on standard input; EXPECTED lists the names reported, sorted.
case_() {
    n=$((n + 1))
    cat >"$work/$n.h"
    # shellcheck disable=SC2086 # the list of names splits into one name a line
    printf '%s\n' $2 >"$work/$n.names"
    set +e
    python3 "$check" "$work/$n.h" "$work/$n.names" >"$work/$n.out" 2>&1
    rc=$?
    set -e
    got=$(sed -n 's/^\([A-Za-z_0-9]*\)[ :].*/\1/p' "$work/$n.out" | grep -v '^header' | LC_ALL=C sort | tr '\n' ' ')
    # shellcheck disable=SC2086 # as above
    want=$(printf '%s\n' $3 | LC_ALL=C sort | tr '\n' ' ')
    if [ -z "$3" ]; then want=; fi
    if [ "$got" != "$want" ]; then
        echo "FAIL $1: reported '$got', expected '$want'" >&2
        sed 's/^/    /' "$work/$n.out" >&2
        fail=1
    elif { [ -n "$want" ] && [ "$rc" != 1 ]; } || { [ -z "$want" ] && [ "$rc" != 0 ]; }; then
        echo "FAIL $1: exit status $rc" >&2
        fail=1
    fi
}

case_ "documented function, datum and void function pass" "f d v" "" <<'EOF2'
/* Does f.
 * Returns: 0 on success. */
KAVARI_API int f(int a,
                 int b);
/* The table of d. */
KAVARI_API extern const int d[];
/* Does v; nothing is returned. */
KAVARI_API void v(void);
EOF2

case_ "a declaration without a comment is reported" "f g" "g" <<'EOF2'
/* f. Returns: 1. */
KAVARI_API int f(void);
KAVARI_API int g(void);
EOF2

case_ "a blank line between comment and declaration does not count" "f" "f" <<'EOF2'
/* f. Returns: 1. */

KAVARI_API int f(void);
EOF2

case_ "a section banner is not a comment of the function under it" "f" "f" <<'EOF2'
/* ----------------------------------------------------------------
 * Section. Returns: 0.
 * ---------------------------------------------------------------- */
KAVARI_API int f(void);
EOF2

case_ "a function returning a value must say what it returns" "f p" "f" <<'EOF2'
/* Does f. */
KAVARI_API int f(void);
/* Makes p.
 * Returns: a new string. */
KAVARI_API char *p(const char *fmt, ...) KAVARI_PRINTF(1, 2);
EOF2

case_ "a comment ending a line of code above does not count" "f" "f" <<'EOF2'
#define X 1 /* Returns: x */
KAVARI_API int f(void);
EOF2

case_ "an exported name the header does not declare is reported" "f gone" "gone" <<'EOF2'
/* f. Returns: 1. */
KAVARI_API int f(void);
EOF2

[ "$fail" = 0 ] && echo "header-docs selftest: $n cases passed"
exit $fail
