#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# apt-get-wait in the machine sandbox (its own copy of the package database): while another process holds the
# lock of the package lists or dpkg's frontend lock, apt-get-wait waits and then succeeds; when the lock is held
# longer than it may wait, it fails with apt-get's status.
# Usage: apt-get-wait-test.sh APT_GET_WAIT (run inside kv-sandbox)
set -u
wait_for=$1
if [ "$(id -u)" -ne 0 ] || [ ! -w /var/lib/dpkg ]; then
    echo "apt-get-wait test: needs root over the package database (run as root)" >&2
    exit 77
fi
fail=0
# No package sources: "update" then only needs its lock.
nosources="-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts=/nonexistent"

hold() { # lock-file seconds: hold the lock (fcntl, as apt and dpkg take it) in the background
    rm -f /tmp/held
    python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open("/tmp/held", "w").close()
time.sleep(float(sys.argv[2]))
' "$1" "$2" &
    holder=$!
    i=0
    while [ ! -e /tmp/held ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -e /tmp/held ] || { echo "the lock holder did not start" >&2; exit 1; }
}
check() { # want-status min-seconds max-seconds description command...
    want=$1 min=$2 max=$3 what=$4
    shift 4
    start=$(date +%s)
    rc=0
    "$@" >/tmp/out 2>&1 || rc=$?
    took=$(($(date +%s) - start))
    kill "$holder" 2>/dev/null
    wait "$holder"
    if [ "$want" = 0 ] && [ $rc -ne 0 ] || [ "$want" != 0 ] && [ $rc -eq 0 ] || [ $took -lt "$min" ] ||
        [ $took -gt "$max" ]; then
        echo "$what: status $rc after $took s (expected status ${want}, $min to $max s):" >&2
        cat /tmp/out >&2
        fail=1
    fi
}

# shellcheck disable=SC2086
{
    hold /var/lib/apt/lists/lock 3
    check 0 2 60 "update while the lists are locked" "$wait_for" -q $nosources update
    hold /var/lib/dpkg/lock-frontend 3
    check 0 2 60 "install while dpkg is locked" "$wait_for" -q -y install --no-install-recommends dpkg
    hold /var/lib/apt/lists/lock 12
    check 100 2 11 "update while the lists stay locked too long" env KAVARI_APT_LOCK_WAIT=2 "$wait_for" -q \
        $nosources update
    grep -q "the package manager's lock is still held after 2 s" /tmp/out || {
        echo "no word of the lock in:" >&2
        cat /tmp/out >&2
        fail=1
    }
}
exit $fail
