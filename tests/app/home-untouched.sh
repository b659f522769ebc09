#!/usr/bin/env bash
# Runs each test program given with HOME pointed at a fresh empty folder and no XDG folders
# set, as in the account of whoever runs the tests, and fails when anything appears in that
# folder: the tests must keep to a home of their own.
set -uo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/kestro-real-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
status=0
for program in "$@"; do
    if ! env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
        HOME="$home" "$program" >"$home.out" 2>&1; then
        echo "$program failed:"
        cat "$home.out"
        status=1
    fi
    rm -f "$home.out"
    left=$(cd "$home" && find . -mindepth 1 | sort)
    if [ -n "$left" ]; then
        echo "$program left this in the home folder:"
        echo "$left"
        status=1
        rm -rf "${home:?}"/* "${home:?}"/.[!.]* 2>/dev/null
    fi
done
[ $status -eq 0 ] && echo "nothing written into the home folder by: $*"
exit $status
