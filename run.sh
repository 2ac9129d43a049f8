#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# libkavari's entry points on a Debian 12 machine:
#   ./run.sh demo   build kvutil and show the appliance's main job with it in the appliance VM (QEMU), or in a
#                   simulated appliance (the machine sandbox) where the VM cannot run
#   ./run.sh test   build everything and run the whole test suite
#   ./run.sh bench  build with the benchmarks and run each of them, printing one table of ratios
#                   (--vm: the storage benchmark in the appliance VM instead)
#   ./run.sh cross armhf|arm64
#                   build the Debian packages for that architecture (the ARM models) with Debian's cross compiler
# Each installs the Debian packages it needs when they are missing (as root through apt-get); the demo only
# those of its build and of the appliance VM.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${KAVARI_BUILD_DIR:-$top/build}

packages=(
    g++ cmake ninja-build pkg-config
    libsgutils2-dev libblkid-dev libsqlite3-dev
    googletest libgtest-dev libgmock-dev
    util-linux procps sqlite3 perl-base
    btrfs-progs python3 nlohmann-json3-dev libcli11-dev
    dpkg-dev debhelper lintian abigail-tools man-db groff-base
    iproute2 net-tools etherwake
    clang-16 libclang-rt-16-dev llvm-16 clang-tidy-16 clang-format shellcheck
    prometheus
)

# What the demo needs: the build of the library, kvutil and the sandbox, and the appliance VM with the tools the
# demo runs in it (no fuzzing, packaging, ABI or metrics tools).
demo_packages=(
    g++ cmake ninja-build pkg-config
    libsgutils2-dev libblkid-dev libsqlite3-dev nlohmann-json3-dev
    googletest libgtest-dev libgmock-dev
    util-linux procps btrfs-progs python3
    qemu-system-x86 linux-image-amd64 busybox-static kmod cpio udev
    mdadm cryptsetup-bin gdisk sg3-utils targetcli-fb dbus-daemon dbus snapper psmisc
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

# The ARM models. Debian's cross compilers and the target's libraries installed beside the machine's own
# (multiarch) build the library, kvutil and the sandbox tier for armhf and arm64 (cmake/toolchain-ARCH.cmake);
# qemu-user runs the test programs, so that the tier runs here for armhf, where long and pointers are 32 bits.
cross_deps() { # ARCH
    local a=$1
    echo crossbuild-essential-"$a" libblkid-dev:"$a" libsgutils2-dev:"$a" libsqlite3-dev:"$a" \
        libgtest-dev:"$a" libgmock-dev:"$a" libstdc++6:"$a" pkgconf:"$a" \
        googletest nlohmann-json3-dev libcli11-dev qemu-user-static
}
install_cross() { # ARCH...
    local a p missing=() arches=()
    for a in "$@"; do
        dpkg --print-foreign-architectures | grep -qx "$a" || arches+=("$a")
        for p in $(cross_deps "$a"); do
            dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
        done
    done
    [ ${#missing[@]} -eq 0 ] && [ ${#arches[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: the cross builds need architectures ${arches[*]:-(none missing)} and packages ${missing[*]}" >&2
        echo "run.sh: as root: dpkg --add-architecture ARCH; apt-get update; apt-get install ${missing[*]}" >&2
        exit 1
    fi
    for a in "${arches[@]}"; do
        dpkg --add-architecture "$a"
    done
    echo "run.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "$top/tests/support/apt-get-wait" -q update
    "$top/tests/support/apt-get-wait" install -y -q --no-install-recommends "${missing[@]}"
}
cross_build() { # ARCH [TARGET...]: the build tree $build-ARCH, warnings as errors
    local a=$1
    shift
    cmake -G Ninja -S "$top" -B "$build-$a" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$a.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVARI_WERROR=ON >/dev/null
    cmake --build "$build-$a" -j "$(nproc)" ${1:+--target "$@"}
}
# armhf built and its sandbox tier run under qemu-user (the VM tier boots this machine's kernel and stays
# native); arm64 built, the library and kvutil.
cross_test() {
    cross_build armhf
    ctest --test-dir "$build-armhf" -j "$(nproc)" --output-on-failure --timeout 600 -LE vm
    cross_build arm64 kavari kvutil
}
# The Debian packages for ARCH, built as a packager cross-builds them (dpkg-buildpackage -a, profile nocheck:
# the packaging runs no tests) from a copy of the tree; the .deb files land in $build-deb-ARCH.
cross_debs() { # ARCH
    local a=$1 work=$build-deb-$1
    rm -rf "$work"
    mkdir -p "$work/libkavari"
    tar -C "$top" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$work/libkavari" -xf -
    local triplet
    triplet=$(dpkg-architecture -a "$a" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    (cd "$work/libkavari" && CC=$triplet-gcc CXX=$triplet-g++ DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -a "$a" -Pnocheck -b -us -uc)
    ls "$work"/*.deb
}

case "${1:-}" in
demo)
    # The VM's packages install with care for their service and initramfs hooks, as run-vm does it.
    packages=("${demo_packages[@]}")
    export INITRD=No
    install_packages
    cmake -G Ninja -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "${KAVARI_JOBS:-$(nproc)}" --target kvutil kv-sandbox
    sandbox=$build/tests/kv-sandbox
    kvutil=$build/tools/kvutil/kvutil
    # In the VM kvutil is on PATH; the simulated appliance gets the same through a directory of its own, so
    # that every step reads as typed ("$ kvutil scan").
    bindir=$build/demo-bin
    mkdir -p "$bindir"
    ln -sfn "$kvutil" "$bindir/kvutil"
    out=$build/tests/vm/demo
    echo "== The appliance's main job, in the appliance VM (QEMU; the boot takes a minute or two) =="
    rc=0
    mkdir -p "$out"
    # The demo's output as the guest writes it.
    : >"$out/01-main-job.log"
    tail -n +1 -F "$out/01-main-job.log" 2>/dev/null &
    follow=$!
    "$top/tests/vm/run-vm" --build-dir "$build" --out "$out" --no-install --resync --disks 4 \
        tests/vm/demo/main-job 2>"$build/demo-vm.log" || rc=$?
    sleep 1
    kill "$follow" 2>/dev/null || true
    wait "$follow" 2>/dev/null || true
    if [ $rc -eq 0 ]; then
        exit 0
    elif [ $rc -ne 77 ]; then
        echo "run.sh: the demo failed in the VM (status $rc); see $build/demo-vm.log and $out" >&2
        tail -n 5 "$build/demo-vm.log" >&2
        exit 1
    fi
    echo
    echo "== This machine cannot run the appliance VM: $(grep -v 'skipping the appliance VM tier' "$build/demo-vm.log" | tail -n 1 | sed 's/^run-vm: //')"
    echo "== Instead: kvutil in a simulated appliance (the test sandbox) on a storage layout recorded in the VM,"
    echo "== the root and swap arrays and a RAID 5 pool with btrfs. Nothing here changes this machine."
    "$sandbox" --recorded system -- /usr/bin/env PATH="$bindir:/usr/sbin:/usr/bin:/sbin:/bin" /bin/sh -c '
        set -e
        step() { echo; echo "\$ $*"; "$@"; }
        step kvutil disks
        step kvutil scan
        step kvutil scan -o device,size,free,arrays
        step kvutil pool wait pool1
        step kvutil sysinfo
    '
    echo
    echo "# Try kvutil yourself: $sandbox --recorded raid5 --shell opens a shell in a simulated appliance"
    echo "# with a recorded RAID 5 pool, where kvutil ($kvutil) scans, lists disks and follows pools;"
    echo "# kvutil --help lists every command, and man $top/dist/man/kvutil.1 tells the rest."
    ;;
test)
    install_packages
    install_cross armhf arm64
    # The appliance VM tier installs its own packages (QEMU, Debian's kernel, the storage tools) with care for
    # their service and initramfs hooks; doing it before the suite starts means no test runs while tools are
    # being installed. Status 77: this machine cannot run the VM (not root, outside CI); its tests then skip.
    rc=0
    "$top/tests/vm/run-vm" --install-only || rc=$?
    [ $rc -eq 0 ] || [ $rc -eq 77 ] || exit $rc
    build_all
    # What reads the tree rather than runs it, before the suite (tests/static/check tells what each check is).
    "$top/tests/static/check" --build-dir "$build-clang"
    # The long tests (label long: the power cuts of vm_powercut, two boots per cell) run with --long only.
    long=(-LE long)
    [ "${2:-}" = --long ] && long=()
    ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 "${long[@]}"
    sanitizer_suites
    # Every parser's fuzz target for a short while (fuzz/run tells how to run them longer).
    KAVARI_FUZZ_SECONDS=${KAVARI_FUZZ_SECONDS:-10}
    "$top/fuzz/run" --seconds "$KAVARI_FUZZ_SECONDS" --build-dir "$build-fuzz"
    cross_test
    ;;
cross)
    case "${2:-}" in
    armhf | arm64) ;;
    *)
        echo "usage: $0 cross armhf|arm64" >&2
        exit 2
        ;;
    esac
    install_packages
    install_cross "$2"
    cross_debs "$2"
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
    echo "usage: $0 demo|test [--long]|bench [--vm]|cross armhf|arm64" >&2
    exit 2
    ;;
esac
