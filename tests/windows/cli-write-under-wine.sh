#!/usr/bin/env bash
# kestro-cli.exe against kestro-devsim.exe over TCP, both under Wine, the way a user on Windows
# meets them: the emulator on a free port with a storage file, a configuration made with
# `config new` and `config block`, `info` showing the model, and the emulator's orderly stop
# (Ctrl+C, which Wine delivers for SIGINT) that saves its storage, and `write` into the
# emulator, after which its storage file must hold exactly the block that `config block` makes
# from the same configuration. The emulator keeps the device's real pauses and checks that
# both jobs keep them.
#
#   cli-write-under-wine.sh WINE KESTRO-CLI.EXE KESTRO-DEVSIM.EXE
#
# The Wine environment (WINEPREFIX, HOME, ...) comes from the caller (CTest).
set -uo pipefail
wine=$1
cli=$2
devsim=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-wine-cli.XXXXXX")
devsim_pid=
cleanup() {
    if [ -n "$devsim_pid" ] && kill -0 "$devsim_pid" 2>/dev/null; then
        kill -KILL "$devsim_pid" 2>/dev/null  # only after a failure: our own child, by its id
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in devsim.out cli.out; do
        [ -f "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
    done
    exit 1
}
# Windows programs get paths relative to the folder they start in (Wine maps it to Z:).
cd "$work" || exit 1

# Logos of the exact sizes with their width fields (120 and 80 at byte 18), random pixels.
make_logo() {
    head -c "$2" /dev/urandom >"$1"
    printf 'BM' | dd of="$1" bs=1 conv=notrunc status=none
    printf "\\x$(printf %02x "$3")\\x00\\x00\\x00" | dd of="$1" bs=1 seek=18 conv=notrunc status=none
}
# Names beyond the ANSI code page, as a user's files may have them: they reach the programs as
# UTF-16 and must come out under the same names.
big="große-логотип.bmp"
small="小さい.bmp"
config="owner-日本.elg"
block="block-ü.bin"
storage="storage-ø.bin"
make_logo "$big" 28872 120
make_logo "$small" 12872 80

# The device's real pauses, and the emulator counts every chunk write or status read that comes
# before the pause the device asked for.
"$wine" "$devsim" --port 0 --storage "$storage" --check-timing >devsim.out 2>&1 &
devsim_pid=$!
port=
for _ in $(seq 1 600); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' devsim.out)
    [ -n "$port" ] && break
    kill -0 "$devsim_pid" 2>/dev/null || fail "kestro-devsim.exe ended at its start"
    sleep 0.1
done
[ -n "$port" ] || fail "kestro-devsim.exe did not say its port"
echo "kestro-devsim.exe listens on port $port"

cli_run() {
    "$wine" "$cli" "$@" >cli.out 2>&1
}
cli_run config new -o "$config" --text "wine@example.org" --font 20 --big-logo "$big" \
    --small-logo "$small" || fail "config new"
[ "$(stat -c %s "$config")" -eq 41780 ] || fail "no 41780-byte $config"
cli_run config block "$config" -o "$block" || fail "config block"
cli_run config show "нет-файла.elg" && fail "config show of a missing file succeeded"
grep -q "нет-файла.elg" cli.out || fail "the message does not name нет-файла.elg"
[ "$(stat -c %s "$block")" -eq 41800 ] || fail "no 41800-byte $block"

# Ctrl+C twice in the middle of a write (Wine turns SIGINT into the console's Ctrl+C event):
# the console handler takes both, the job stops at its next packet and sends the finish
# command, and kestro-cli.exe ends with 130 and says what the device holds. With the C
# runtime's SIGINT handler the second Ctrl+C would have ended the program on the spot.
"$wine" "$cli" --link socket --port "$port" write --text "twice" >interrupted.out 2>&1 &
cli_pid=$!
for _ in $(seq 1 1200); do
    grep -q " 20%  written" interrupted.out && break
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q " 20%  written" interrupted.out || { cat interrupted.out; fail "the write did not reach 20 %"; }
kill -INT "$cli_pid"
sleep 0.05
kill -INT "$cli_pid"
wait "$cli_pid"
rc=$?
cat interrupted.out
[ "$rc" -eq 130 ] || fail "an interrupted write ended with $rc, not 130"
grep -q "the device holds an incomplete ExImage" interrupted.out ||
    fail "the interrupted write does not say what the device holds"
for _ in $(seq 1 100); do
    grep -q "^finish" devsim.out && break
    sleep 0.1
done
grep -q "^finish" devsim.out || fail "no finish command after the interrupted write"
echo "two Ctrl+C during a write: exit 130 and the finish command"

# The full write as a user runs it. Under Wine every socket call is a round trip to the
# wineserver, and one reply in a few hundred takes tens of milliseconds: the link's reply
# window takes that.
cli_run --link socket --port "$port" write --config "$config" || fail "write"
cat cli.out
cli_run --link socket --port "$port" info || fail "info"
cat cli.out
grep -q "Haldor V2\.0\.x" cli.out || fail "info does not show Haldor V2.0.x"

kill -INT "$devsim_pid"
wait "$devsim_pid" || fail "kestro-devsim.exe did not end cleanly on Ctrl+C"
devsim_pid=
grep -q "storage saved to $storage" devsim.out || fail "the emulator did not save its storage"
grep -q "^timing: 0 violation(s), shortest gap" devsim.out ||
    fail "the emulator counted writes or reads before the device's pauses were over"
cmp -n 41800 "$block" "$storage" || fail "the emulator's storage does not hold the block"
echo "the emulator's storage holds the 41800-byte block"

