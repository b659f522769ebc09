#!/usr/bin/env bash
# Nothing that Kestro runs writes into the home folder of whoever runs it.
#
#   home-untouched.sh KESTRO KESTRO-CLI KESTRO-DEVSIM [TEST-PROGRAM ...]
#
# First the real programs, each with HOME pointed at a fresh empty folder and no XDG folders
# set, as in a new user's account: the dialog finds the emulated device and is ended by
# SIGTERM (as by the window system's close), and kestro-cli makes a configuration, reads the
# device's state and writes the ExImage. The home folder may then hold Qt's own file-dialog
# history (.config/QtProject.conf) and nothing else. Then each test program given, which must
# leave the home folder empty: the tests keep to a home of their own.
set -uo pipefail
kestro=$1 cli=$2 devsim=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-home-test-XXXXXX")
home=$work/home
mkdir "$home"
devsim_pid=""
cleanup() {
    [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
status=0

# as_new_user COMMAND...: runs COMMAND with the fresh home and no XDG folders.
as_new_user() {
    env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$home" "$@"
}
# check_home WHO ALLOWED...: fails when the home folder holds anything but ALLOWED, then
# empties it.
check_home() {
    local who=$1 entry extra=""
    shift
    while IFS= read -r entry; do
        local ok=0 allowed
        for allowed in "$@"; do
            [ "$entry" = "$allowed" ] && ok=1
        done
        [ $ok -eq 1 ] || extra+="$entry"$'\n'
    done < <(cd "$home" && find . -mindepth 1 | sort)
    if [ -n "$extra" ]; then
        echo "$who left this in the home folder:"
        printf '%s' "$extra"
        status=1
    fi
    rm -rf "${home:?}"/* "${home:?}"/.[!.]* 2>/dev/null
}
fail() {
    echo "$*"
    status=1
}

# The emulated device on a free port, with a fast storage. Its output file exists before it
# starts: the loop below may read it before the background process has opened it.
: >"$work/devsim.out"
"$devsim" --port 0 --storage "$work/storage.bin" --chunk-pause 0 --erase-time 0 --busy-reads 0 \
    >"$work/devsim.out" 2>&1 &
devsim_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/devsim.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "kestro-devsim did not start:"; cat "$work/devsim.out"; exit 1; }

# The dialog, until it has identified the device, then SIGTERM.
connections() { grep -c '^connected:' "$work/devsim.out"; }
before=$(connections)
# env itself, not a function, in the background: the signal must reach the program.
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$home" \
    QT_QPA_PLATFORM=offscreen KESTRO_TEST_BRIDGE_PORT="$port" "$kestro" >"$work/kestro.out" 2>&1 &
kestro_pid=$!
identified=0
for _ in $(seq 200); do
    if [ "$(connections)" -gt "$before" ] && grep -q '^identify:' "$work/devsim.out"; then
        identified=1
        break
    fi
    sleep 0.1
done
[ $identified -eq 1 ] || fail "kestro did not identify the emulated device"
kill -TERM "$kestro_pid"
wait "$kestro_pid"
rc=$?
[ $rc -eq 0 ] || fail "kestro ended with $rc on SIGTERM, not 0: $(cat "$work/kestro.out")"
check_home "kestro" ./.config ./.config/QtProject.conf

# kestro-cli: a configuration, the device's state, a write.
as_new_user "$cli" config new -o "$work/k.elg" --text "home@example.org" --font 20 \
    >"$work/cli.out" 2>&1 || fail "kestro-cli config new failed: $(cat "$work/cli.out")"
as_new_user "$cli" --link socket --port "$port" info --json >"$work/cli.out" 2>&1 ||
    fail "kestro-cli info failed: $(cat "$work/cli.out")"
as_new_user "$cli" --link socket --port "$port" -q write --config "$work/k.elg" \
    >"$work/cli.out" 2>&1 || fail "kestro-cli write failed: $(cat "$work/cli.out")"
check_home "kestro-cli"

kill -TERM "$devsim_pid"
wait "$devsim_pid"
devsim_pid=""

# The test programs.
for program in "$@"; do
    if ! as_new_user "$program" >"$work/test.out" 2>&1; then
        echo "$program failed:"
        cat "$work/test.out"
        status=1
    fi
    check_home "$program"
done
[ $status -eq 0 ] && echo "nothing but Qt's file-dialog history written into the home folder"
exit $status
