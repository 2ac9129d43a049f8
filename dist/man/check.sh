#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Keeps the manual pages and kvutil in agreement: every command that "kvutil --help" lists has its subsection
# (".SS name") in kvutil(1), and every option that "kvutil COMMAND --help" shows is described there (the tag of
# a .TP item); every verb it lists has a subsection of its own with its synopsis and the options of its own
# help; and every page renders without a warning from groff.
# Usage: check.sh KVUTIL MAN_DIR
set -eu
kvutil=$1 mandir=$2
fail=0

commands=$("$kvutil" --help | awk '/^Commands:/ { on = 1; next } on && /^  [^ ]/ { print $1 }')
if [ -z "$commands" ]; then
    echo "kvutil --help lists no commands" >&2
    exit 1
fi
for c in $commands; do
    # The subsection of the command, with the page's escaped hyphens made plain.
    section=$(awk -v name="$c" '
        /^\.S[HS]/ { on = ($0 == ".SS " name || $0 == ".SS \"" name "\"") ; next }
        on' "$mandir/kvutil.1" | sed 's/\\-/-/g')
    if [ -z "$section" ]; then
        echo "kvutil(1) has no subsection \".SS $c\" for the command $c" >&2
        fail=1
        continue
    fi
    # The options: from the command's own help, or for a command whose help is not its own (help, version)
    # from its line in the list.
    text=$("$kvutil" "$c" --help)
    case $text in
    "Usage: kvutil $c"*) ;;
    *) text=$("$kvutil" --help | awk -v name="$c" 'on && $1 == name; /^Commands:/ { on = 1 }' | sed "s/^ *$c//") ;;
    esac
    for option in $(printf '%s\n' "$text" | grep -o -e '--[a-z][a-z0-9-]*' | sort -u); do
        [ "$option" = --help ] && continue
        # Described: named in the tag line of a .TP item.
        tags=$(printf '%s\n' "$section" | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }')
        if ! printf '%s\n' "$tags" | grep -q -e "$option\([^a-z0-9-]\|\$\)"; then
            echo "kvutil(1) does not describe the option $option of kvutil $c" >&2
            fail=1
        fi
    done
done

# Every verb that "kvutil --help" lists under its command has its own subsection (.SS "pool create"), which
# shows its synopsis and describes every option its own help shows.  Verbs that share one help (net vlan add
# and del) share the subsection named by the words they have in common.
listed_verbs() {
    "$kvutil" --help | awk '
    /^Commands:/ { on = 1; next }
    on && /^$/ { exit }
    on && /^  [^ ]/ { command = $1; next }
    on && /^    [^ ]/ {
        n = split(substr($0, 1, 35), w, " ")
        path = ""
        for (i = 1; i <= n && w[i] ~ /^[a-z][a-z0-9-]*$/; i++)
            path = path " " w[i]
        print command path
    }'
}
# The lines of the subsection .SS "$1", with the page's escapes made plain; nothing when there is none.
verb_section() {
    awk -v name="$1" '
        /^\.S[HS]/ { on = ($0 == ".SS \"" name "\""); next }
        on' "$mandir/kvutil.1" | sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\&//g'
}
verbs=$(listed_verbs)
while read -r c verb; do
    section=$(verb_section "$c $verb")
    if [ -z "$section" ] && [ "${verb% *}" != "$verb" ]; then
        section=$(verb_section "$c ${verb% *}")
    fi
    if [ -z "$section" ]; then
        echo "kvutil(1) has no subsection .SS \"$c $verb\" for the verb $c $verb" >&2
        fail=1
        continue
    fi
    if ! printf '%s\n' "$section" | grep -q -e "^kvutil $c $verb\( \|\$\)"; then
        echo "kvutil(1) gives no synopsis \"kvutil $c $verb ...\" in the subsection of $c $verb" >&2
        fail=1
    fi
    tags=$(printf '%s\n' "$section" | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }')
    # shellcheck disable=SC2086
    for option in $("$kvutil" $c $verb --help | grep -o -e '--[a-z][a-z0-9-]*' | sort -u); do
        [ "$option" = --help ] && continue
        if ! printf '%s\n' "$tags" | grep -q -e "$option\([^a-z0-9-]\|\$\)"; then
            echo "kvutil(1) does not describe the option $option of kvutil $c $verb in its subsection" >&2
            fail=1
        fi
    done
done <<EOF
$verbs
EOF

for page in "$mandir"/*.[1-8]; do
    warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page: groff warns:" >&2
        printf '%s\n' "$warnings" >&2
        fail=1
    fi
done
exit $fail
