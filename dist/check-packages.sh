#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages, built as a packager builds them and used as a consumer uses them:
#   1. dpkg-buildpackage -b -us -uc on a copy of the source tree: offline, with the packaging's flags
#      (dpkg-buildflags, hardening=+all) and without -Werror, but failing here on a compiler warning;
#   2. lintian: no error (the remaining tags are printed);
#   3. in the machine sandbox, an overlay of this system that is thrown away afterwards: dpkg -i of libkavari0,
#      libkavari-dev and kvutil; the hardening flags reached the linker; a C program built once with pkg-config
#      and once with find_package(kavari), and run; /usr/bin/kvutil --version; man kvutil and man 3 libkavari
#      render; the bash completion is registered; then the three packages purge without leaving a file behind.
# Usage: check-packages.sh SOURCE_DIR BUILD_DIR WORK_DIR SANDBOX
# Exit status 77 (skipped) when the packaging tools are missing, except under CI=true, where that fails.
set -euo pipefail
src=$1 build=$2 work=$3 sandbox=$4
say() { echo "check-packages: $*" >&2; }

missing=()
for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "missing: ${missing[*]} (Debian packages dpkg-dev, debhelper, lintian; ./run.sh test installs them)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

# A copy of the source tree without build trees, version control or earlier package builds.
rm -rf "$work"
mkdir -p "$work/libkavari"
excludes=(--exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./debian/.debhelper
    --exclude=./debian/tmp --exclude=./debian/files --exclude='./debian/*.substvars'
    --exclude=./debian/debhelper-build-stamp --exclude=./debian/libkavari0 --exclude=./debian/libkavari-dev
    --exclude=./debian/kvutil)
case $build/ in
"$src"/*) excludes+=("--exclude=./${build#"$src"/}") ;;
esac
tar -C "$src" "${excludes[@]}" -cf - . | tar -C "$work/libkavari" -xf -

start=$SECONDS
if ! (cd "$work/libkavari" && DEB_BUILD_OPTIONS=parallel=2 dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log" >&2
    say "dpkg-buildpackage failed (whole log: $work/build.log)"
    exit 1
fi
say "dpkg-buildpackage: $((SECONDS - start)) s"
# The packaging's flags must not make the compiler warn either (CI's builds treat warnings as errors).
if grep -E '^[^ ]+:[0-9]+:[0-9]+: warning:' "$work/build.log" >&2; then
    say "the compiler warns with the packaging's flags (whole log: $work/build.log)"
    exit 1
fi
# New symbols are allowed (dpkg-gensymbols warns); removed ones fail the build above.
grep -A20 'dpkg-gensymbols: warning' "$work/build.log" >&2 || true

start=$SECONDS
if ! lintian --fail-on error --display-info "$work"/libkavari_*.changes >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    say "lintian reports errors"
    exit 1
fi
say "lintian: $((SECONDS - start)) s, tags left:"
grep -v 'running with root privileges' "$work/lintian.log" >&2 || say "    none"

debs=()
for p in libkavari0 libkavari-dev kvutil; do
    debs+=("$(ls "$work/${p}"_*.deb)")
done

cat >"$work/consumer.c" <<'EOC'
#include <kavari.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char text[] = "  installed  ";
    if (strcmp(stringtrim(text), "installed") != 0 || !sys_types[0].code)
        return 1;
    printf("consumer: %s, %s\n", text, EVENT_SQ3);
    return 0;
}
EOC
cat >"$work/CMakeLists.txt" <<'EOC'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(kavari 0.1 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE kavari::kavari)
EOC
cat >"$work/inside.sh" <<'EOS'
set -eu
work=$1
shift
step() { echo "== $*"; }
fail() { echo "check-packages (sandbox): $*" >&2; exit 1; }

step dpkg -i
dpkg -i "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

step "hardening: read-only relocations bound at load (-z relro -z now)"
for elf in /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkavari.so.0 /usr/bin/kvutil; do
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$elf has no RELRO segment"
    readelf -dW "$elf" | grep -q 'FLAGS.*BIND_NOW' || fail "$elf is not bound now"
done

step "consumer built with pkg-config"
cc -std=c11 -Wall -Wextra -Werror -pedantic "$work/consumer.c" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs libkavari)
"$work/consumer-pc" | grep -qx 'consumer: installed, /var/kavarid/event.sq3' || fail "the pkg-config consumer did not run"

step "consumer built with find_package(kavari)"
cmake -G Ninja -S "$work" -B "$work/consumer-build" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "cmake failed"; }
ninja -C "$work/consumer-build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "ninja failed"; }
"$work/consumer-build/consumer" | grep -qx 'consumer: installed, /var/kavarid/event.sq3' ||
    fail "the find_package consumer did not run"

step "/usr/bin/kvutil --version"
version=$(/usr/bin/kvutil --version)
[ "$version" = "kvutil $(dpkg-query -W -f='${Version}' kvutil)" ] || fail "kvutil --version says '$version'"

step "man kvutil, man 3 libkavari"
MANWIDTH=80 man kvutil 2>"$work/man.err" | grep -q '^   scan$' || fail "man kvutil does not render"
MANWIDTH=80 man 3 libkavari 2>>"$work/man.err" | grep -q '^LIBKAVARI(3)' || fail "man 3 libkavari does not render"
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man warns"; }

step "udev rule and bash completion"
grep -q 'PROGRAM="/usr/bin/kvutil internal-link %k"' /lib/udev/rules.d/60-kavari-internal.rules ||
    fail "the udev rule is not installed"
bash -c '. /usr/share/bash-completion/completions/kvutil && complete -p kvutil' | grep -q _kvutil ||
    fail "the completion does not register"

step "dpkg --purge"
files=$(dpkg -L libkavari0 libkavari-dev kvutil | while read -r f; do [ -f "$f" ] && echo "$f"; done)
dpkg --purge kvutil libkavari-dev libkavari0 >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge failed"; }
for f in $files; do
    [ ! -e "$f" ] || fail "$f is left after purging"
done
echo "== all passed"
EOS
start=$SECONDS
"$sandbox" -- /bin/sh "$work/inside.sh" "$work" "${debs[@]}"
say "install and use in the sandbox: $((SECONDS - start)) s"
