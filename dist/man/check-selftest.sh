#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# check.sh on damaged copies of kvutil(1): each case takes something out of the page and names the complaint
# the check must make; the check must pass the page as it is and fail every damaged copy.
# Usage: check-selftest.sh CHECK KVUTIL MAN_DIR WORK_DIR
set -eu
check=$1 kvutil=$2 mandir=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
fail=0
n=0

# case_ WHAT EXPECTED: the awk program on standard input turns the page into the damaged copy; EXPECTED is
# a line of what the check must print (empty: the page must pass).
case_() {
    n=$((n + 1))
    mkdir -p "$work/$n"
    awk "$(cat)" "$mandir/kvutil.1" >"$work/$n/kvutil.1"
    set +e
    sh "$check" "$kvutil" "$work/$n" >"$work/$n.out" 2>&1
    rc=$?
    set -e
    if [ -z "$2" ]; then
        if [ "$rc" -ne 0 ]; then
            echo "case $n ($1): the check fails the page:" >&2
            cat "$work/$n.out" >&2
            fail=1
        fi
    elif [ "$rc" -eq 0 ] || ! grep -q -F -x -e "$2" "$work/$n.out"; then
        echo "case $n ($1): exit $rc, expected the complaint: $2; got:" >&2
        cat "$work/$n.out" >&2
        fail=1
    fi
}

case_ "the page as it is" "" <<'AWK'
{ print }
AWK
case_ "a verb without its subsection" 'kvutil(1) has no subsection .SS "pool create" for the verb pool create' <<'AWK'
/^\.S[HS]/ { skip = ($0 == ".SS \"pool create\"") }
!skip
AWK
case_ "a subsection without the synopsis" 'kvutil(1) gives no synopsis "kvutil lcd clear ..." in the subsection of lcd clear' <<'AWK'
/^\.S[HS]/ { in_verb = ($0 == ".SS \"lcd clear\"") }
!(in_verb && /^\\fBkvutil lcd clear/)
AWK
case_ "an option not described in its verb's subsection" 'kvutil(1) does not describe the option --interval of kvutil pool wait in its subsection' <<'AWK'
/^\.S[HS]/ { in_verb = ($0 == ".SS \"pool wait\"") }
in_verb && /^\.TP/ { held = $0; next }
in_verb && held != "" && /interval/ { held = ""; getline; next }
held != "" { print held; held = "" }
{ print }
AWK
case_ "a shared subsection gone" 'kvutil(1) has no subsection .SS "net vlan add" for the verb net vlan add' <<'AWK'
/^\.S[HS]/ { skip = ($0 == ".SS \"net vlan\"") }
!skip
AWK
exit $fail
