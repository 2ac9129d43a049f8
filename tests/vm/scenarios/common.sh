# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# Shared by the shell scenarios (sourced, not run): strict mode, the disks in bay order, and checks that
# name what failed.
set -euo pipefail
# shellcheck disable=SC2034 # for the scenarios that source this file
read -r -a disks <<<"${KV_DISKS:?the appliance VM sets KV_DISKS}"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# expect_eq WHAT GOT WANT
expect_eq() {
    [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
    echo "ok: $1 = $3"
}
# expect_has WHAT TEXT NEEDLE
expect_has() {
    case "$2" in *"$3"*) echo "ok: $1 holds '$3'" ;; *) fail "$1 lacks '$3'; it is: $2" ;; esac
}
# The kernel name (md127 …) behind /dev/md/NAME.
md_kname() {
    local t
    t=$(readlink -f "/dev/md/$1") || fail "no /dev/md/$1"
    echo "${t##*/}"
}
# A data partition N of SIZE on every disk given, where the appliance's layout puts data (sector 9437248 on).
data_partitions() {
    local n=$1 size=$2 d
    shift 2
    for d in "$@"; do
        sgdisk -n "$n:0:+$size" -t "$n:fd00" "/dev/$d" >/dev/null
    done
    udevadm settle --timeout=60
}
# udev_mark MARKER EVENTS: a bound in the record of udevadm monitor --kernel --subsystem-match=block that runs
# into the file EVENTS. Opens the block device MARKER for writing and closes it until its change event is in the
# record (the monitor may still be starting), lets udev finish what came before it, and prints the number of
# recorded lines at that point. udev turns the write-closes it sees into change events in the order they
# happened, so once the marker's event is recorded every close before it has had its event too.
udev_mark() {
    local marker=$1 events=$2 before tries polls
    local pattern=" change .*/${marker##*/} (block)\$"
    before=$(grep -c "$pattern" "$events" || true)
    for ((tries = 0; tries < 10; tries++)); do
        : <>"$marker"
        for ((polls = 0; polls < 20; polls++)); do
            if [ "$(grep -c "$pattern" "$events" || true)" -gt "$before" ]; then
                udevadm settle --timeout=60
                wc -l <"$events"
                return 0
            fi
            sleep 0.1
        done
    done
    fail "no change event for $marker in 20 s; the monitor recorded: $(cat "$events")"
}
