# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# The system D-Bus as the appliance runs it for snapper (sourced, not run): the bus daemon of the system
# configuration, which starts snapperd on the first request of /usr/bin/snapper through its activation file.
# /etc/sysconfig/snapper is a link to Debian's /etc/default/snapper, the file snapper itself rewrites.

start_system_bus() {
    mkdir -p /run/dbus /etc/sysconfig
    [ -e /etc/default/snapper ] || printf 'SNAPPER_CONFIGS=""\n' >/etc/default/snapper
    ln -sfn ../default/snapper /etc/sysconfig/snapper
    [ -s /etc/machine-id ] || dbus-uuidgen --ensure=/etc/machine-id
    rm -f /run/dbus/system_bus_socket
    # The pid file of a bus that an earlier scenario stopped: the daemon refuses to start beside it.
    local old
    old=$(cat /run/dbus/pid 2>/dev/null || true)
    if [ -n "$old" ] && ! kill -0 "$old" 2>/dev/null; then
        rm -f /run/dbus/pid
    fi
    dbus-daemon --system --fork --print-pid=3 3>/run/dbus/kv-bus.pid
    for _ in $(seq 100); do
        [ -S /run/dbus/system_bus_socket ] && return 0
        sleep 0.1
    done
    echo "the system bus did not start" >&2
    return 1
}

stop_system_bus() {
    local pid
    pid=$(pgrep -x snapperd || true)
    [ -z "$pid" ] || kill "$pid"
    if [ -s /run/dbus/kv-bus.pid ]; then
        pid=$(cat /run/dbus/kv-bus.pid)
        kill "$pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rm -f /run/dbus/kv-bus.pid /run/dbus/pid
}
