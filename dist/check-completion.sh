#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# kvutil's bash completion against the built kvutil: commands and their verbs, a verb's own options, an
# option's choice of values.  The names of the machine are completed in the sandbox (completion_test).
# Usage: check-completion.sh KVUTIL COMPLETION_FILE
set -u
kvutil=$1
# shellcheck source=/dev/null
source "$2"
fail=0

complete_line() { # words...: the completions offered for the last word
    COMP_WORDS=("$kvutil" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kvutil
    printf '%s\n' "${COMPREPLY[*]}"
}
expect() { # want words...
    local want=$1 got
    shift
    got=$(complete_line "$@")
    if [ "$got" != "$want" ]; then
        echo "kvutil $*<TAB>: offered '$got', expected '$want'" >&2
        fail=1
    fi
}

all=$("$kvutil" --help | awk '/^Commands:/ { on = 1; next } on && /^  [^ ]/ { print $1 }' | tr '\n' ' ')
expect "${all}--help --version" ""
# Commands by prefix, whatever other commands share it.
# shellcheck disable=SC2086
starting() { printf '%s\n' $all | grep "^$1" | tr '\n' ' ' | sed 's/ $//'; }
expect "$(starting sc)" sc
expect "$(starting sys)" sys
case " $(starting sc) | $(starting sys) " in
*" scan "*" systype "*) ;;
*) echo "kvutil --help does not list scan and systype" >&2; fail=1 ;;
esac
expect "--health --help" scan --h
expect "--json" disks --j
expect "short extended" smart sda --selftest ""
expect "extended" smart sda --selftest e
expect "" nosuchcommand --
# Verbs per command, down to the verbs of a subject.
expect "add-array add-parity" pool add-
expect "add del" iscsi lun ""
expect "acl auth backstore chap demo lun portal show target teardown" iscsi ""
expect "clone configs create" snapshot c
# Only that verb's options, wherever the global options stand.
expect "--datasum --encrypt --help --json --no-fstab" pool create --
expect "--datasum --encrypt --help --json --no-fstab" -v pool create vol1 5 --
expect "--disk --help" pool repair --
expect "--port" iscsi portal add iqn.2003-01.org.kavari:t 10.0.0.1 --p
expect "--interval" pool wait vol1 --i
expect "--help" pool delete --
exit $fail
