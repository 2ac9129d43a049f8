#!/usr/bin/env bash
# libkavari's entry points on a Debian 12 machine:
#   ./run.sh demo   build everything and run kvutil inside a simulated appliance (the machine sandbox)
#   ./run.sh test   build everything and run the whole test suite
#   ./run.sh bench  build with the benchmarks and run each of them, printing one table of ratios
#                   (--vm: the storage benchmark in the appliance VM instead)
# All three install the Debian packages they need when they are missing (as root through apt-get).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${KAVARI_BUILD_DIR:-$top/build}

packages=(
    g++ cmake ninja-build pkg-config
    libsgutils2-dev libblkid-dev libsqlite3-dev
    googletest libgtest-dev libgmock-dev
    util-linux procps sqlite3 perl-base
    btrfs-progs python3 nlohmann-json3-dev
    dpkg-dev debhelper lintian abigail-tools man-db groff-base
    iproute2 net-tools etherwake
    clang-16 libclang-rt-16-dev llvm-16
    prometheus
)

install_packages() {
    local missing=() p
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: these Debian packages are missing: ${missing[*]}" >&2
        echo "run.sh: install them as root (apt-get install ${missing[*]}) and run again" >&2
        exit 1
    fi
    echo "run.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # The tests want only prometheus's promtool: its server, like any other service a package brings, is not
    # started while installing.
    local policy=/usr/sbin/policy-rc.d own_policy= rc=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        own_policy=1
    fi
    # Another apt-get or dpkg may hold the package manager's lock: wait for it.
    { "$top/tests/support/apt-get-wait" -q update &&
        "$top/tests/support/apt-get-wait" install -y -q --no-install-recommends "${missing[@]}"; } || rc=$?
    [ -n "$own_policy" ] && rm -f "$policy"
    return $rc
}

build_all() {
    cmake -G Ninja -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVARI_WERROR=ON >/dev/null
    cmake --build "$build" -j "$(nproc)"
}

# The sandbox suite once more under AddressSanitizer and UndefinedBehaviorSanitizer (leaks checked at each
# test program's exit), and the tests of what runs concurrently (background jobs and their reaper, event_push
# from many processes, locks, commands run from many threads) under ThreadSanitizer. Any report fails the run.
# The VM tier runs once, on the plain build.
tsan_targets=(common_event_test common_spool_test common_spawn_test common_exec_test storage_locks_test)
tsan_tests='^(EventQueue|BackgroundSpool|Spool|Spawn|Exec|StorageLocks)'
sanitizer_suites() {
    local asan=$build-asan tsan=$build-tsan
    cmake -G Ninja -S "$top" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DKAVARI_SANITIZE=address,undefined >/dev/null
    cmake --build "$asan" -j "$(nproc)"
    ctest --test-dir "$asan" -j "$(nproc)" --output-on-failure --timeout 600 -E '^vm_'
    cmake -G Ninja -S "$top" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DKAVARI_SANITIZE=thread >/dev/null
    cmake --build "$tsan" -j "$(nproc)" --target "${tsan_targets[@]}"
    ctest --test-dir "$tsan" -j "$(nproc)" --output-on-failure --timeout 600 -R "$tsan_tests"
}

case "${1:-}" in
demo)
    install_packages
    build_all
    sandbox=$build/tests/kv-sandbox
    kvutil=$build/tools/kvutil/kvutil
    echo
    echo "== kvutil in a simulated appliance (fixture kvm-4bay: a KVM guest with four disks) =="
    # The event queue's database belongs to the management daemon, which is not part of this demo: the demo makes
    # it the way the daemon would before pushing an event into it.
    "$sandbox" --fixture kvm-4bay -- /bin/sh -c "
        set -e
        show() { echo; echo \"\$ \$*\"; \"\$@\"; }
        show '$kvutil' --version
        show '$kvutil' systype
        show '$kvutil' sysinfo
        show '$kvutil' disks
        sqlite3 /var/kavarid/event.sq3 'CREATE TABLE queue (ts INTEGER, src TEXT, dst TEXT, val TEXT, pri INTEGER)'
        show '$kvutil' event_push shell kavarid '<Demo Event=\"hello\"/>' 1 0
        show sqlite3 -header -column /var/kavarid/event.sq3 'SELECT src, dst, val, pri FROM queue'
    "
    echo
    echo "== kvutil scan on a storage layout recorded in the appliance VM (a RAID 5 pool with btrfs) =="
    "$sandbox" --recorded raid5 -- /bin/sh -c "
        set -e
        echo '\$ kvutil scan'; '$kvutil' scan
    "
    ;;
test)
    install_packages
    # The appliance VM tier installs its own packages (QEMU, Debian's kernel, the storage tools) with care for
    # their service and initramfs hooks; doing it before the suite starts means no test runs while tools are
    # being installed. Status 77: this machine cannot run the VM (not root, outside CI); its tests then skip.
    rc=0
    "$top/tests/vm/run-vm" --install-only || rc=$?
    [ $rc -eq 0 ] || [ $rc -eq 77 ] || exit $rc
    build_all
    # The long tests (label long: the power cuts of vm_powercut, two boots per cell) run with --long only.
    long=(-LE long)
    [ "${2:-}" = --long ] && long=()
    ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 "${long[@]}"
    sanitizer_suites
    # Every parser's fuzz target for a short while (fuzz/run tells how to run them longer).
    KAVARI_FUZZ_SECONDS=${KAVARI_FUZZ_SECONDS:-10}
    "$top/fuzz/run" --seconds "$KAVARI_FUZZ_SECONDS" --build-dir "$build-fuzz"
    ;;
bench)
    install_packages
    cmake -G Ninja -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVARI_BENCH=ON >/dev/null
    cmake --build "$build" -j "$(nproc)"
    if [ "${2:-}" = --vm ]; then
        # The storage path on the real kernel, in the appliance VM (minutes under software emulation).
        "$top/bench/run-vm-bench" "$build"
    else
        "$top/bench/run-benchmarks" "$build"
    fi
    ;;
*)
    echo "usage: $0 demo|test [--long]|bench [--vm]" >&2
    exit 2
    ;;
esac
