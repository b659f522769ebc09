#!/usr/bin/env bash
# Makes docs/screenshot-windows.png: kestro.exe, the native Windows dialog, under wine64 on a
# virtual X display, with kestro-devsim.exe as the device on 127.0.0.1:8987 and a configuration
# with logos (made from the program's icon) loaded. Run after the Windows build:
#
#   src/win32dialog/tools/make-screenshot.sh [BUILD-WINDOWS] [OUTPUT.png]
#
# Wine gets a prefix and a HOME of their own in BUILD-WINDOWS/wine/screenshot; the prefix's
# wineserver is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(readlink -f "${1:-build-windows}")
out=$(readlink -f "${2:-docs/screenshot-windows.png}")
tools=$PWD/src/win32dialog/tools
icon=$PWD/src/app/resources/128.png
for tool in Xvfb xdotool python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
kestro=$build/src/win32dialog/kestro.exe
devsim=$build/tools/devsim/kestro-devsim.exe
cli=$build/src/cli/kestro-cli.exe
probe=$build/tests/windows/kestro-window-probe.exe
for f in "$kestro" "$devsim" "$cli" "$probe"; do
    [ -f "$f" ] || { echo "$f is missing: build the Windows targets first" >&2; exit 1; }
done

state=$build/wine/screenshot
mkdir -p "$state/home"
export WINEPREFIX=$state/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    HOME=$state/home XDG_CONFIG_HOME=$state/home/.config XDG_CACHE_HOME=$state/home/.cache \
    XDG_DATA_HOME=$state/home/.local/share LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-windows-shot.XXXXXX")
xvfb_pid=''
devsim_pid=''
kestro_pid=''

cleanup() {
    for pid in $kestro_pid $devsim_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    "$wineserver" -k >/dev/null 2>&1 || true
    if [ -n "$xvfb_pid" ]; then  # SIGTERM: Xvfb removes its socket and lock file
        kill -TERM "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

for n in $(seq 90 140); do
    { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
    Xvfb ":$n" -screen 0 1024x768x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=":$n"
    break
done
"$wine" wineboot --init >/dev/null 2>&1
probe() { "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
wait_for() {  # wait_for TENTHS COMMAND...
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
    echo "timed out: $*" >&2
    exit 1
}

python3 "$tools/make-logo.py" "$icon" 120 big.bmp
python3 "$tools/make-logo.py" "$icon" 80 small.bmp
"$wine" "$cli" config new -o kestro.elg --text "owner@example.org" --font 20 --big-logo big.bmp \
    --small-logo small.bmp >/dev/null

port_args=()
: >devsim.out
if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/8987" 2>/dev/null; then
    echo "port 8987 is busy here: the emulator takes a free one (KESTRO_TEST_BRIDGE_PORT)" >&2
    "$wine" "$devsim" --port 0 >devsim.out 2>&1 &
else
    "$wine" "$devsim" --port 8987 >devsim.out 2>&1 &
fi
devsim_pid=$!
wait_for 600 grep -q '^listening on' devsim.out
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' devsim.out)
[ "$port" = 8987 ] || port_args=(env "KESTRO_TEST_BRIDGE_PORT=$port")
"${port_args[@]}" "$wine" "$kestro" >/dev/null 2>&1 &
kestro_pid=$!

title="Kestro V1.0"
green() { [ "$(probe pixel "$title" 1000)" = 00FF00 ] && [ "$(probe pixel "$title" 1001)" = 00FF00 ]; }
wait_for 600 green
eval "$(xdotool getwindowgeometry --shell "$(xdotool search --name "^$title\$" | head -1)")"
# Load Config (202, 157, 72 × 18 dialog units of the 287 × 253 template).
xdotool mousemove $((X + WIDTH * (2 * 202 + 72) / (2 * 287))) \
    $((Y + HEIGHT * (2 * 157 + 18) / (2 * 253))) click 1
# The file dialog, once its name field has the keyboard focus.
file_dialog() { probe focus-text "选择打开的配置文件" >/dev/null; }
wait_for 300 file_dialog
path=$(printf 'Z:%s' "$work/kestro.elg" | tr / "\\\\")
xdotool type --delay 30 "$path"
typed() { [ "$(probe focus-text "选择打开的配置文件")" = "$path" ]; }
wait_for 100 typed
xdotool key Return
loaded() { [ "$(probe text "$title" 1004)" = "owner@example.org" ]; }
wait_for 100 loaded
sleep 0.5  # the previews are drawn
mkdir -p "$(dirname "$out")"
probe shot "$title" shot.bmp
python3 "$tools/bmp-to-png.py" shot.bmp "$out"
probe close "$title"
wait "$kestro_pid" || true
kestro_pid=
kill -INT "$devsim_pid" 2>/dev/null || true
wait "$devsim_pid" || true
devsim_pid=
echo "wrote $out"
