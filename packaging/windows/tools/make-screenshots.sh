#!/usr/bin/env bash
# Makes the pictures of the Windows installer's pages in docs/: the real kestro-setup-VERSION.exe
# of the Windows build, run under wine64 on a virtual X display and clicked through as a user
# does (Next, I Agree, Install, Finish), each page taken with kestro-window-probe.exe:
#
#   docs/installer-welcome.png     the welcome page (the wizard picture)
#   docs/installer-license.png     the licence (the header picture)
#   docs/installer-directory.png   the folder to install into
#   docs/installer-finish.png      the finish page, after a real installation
#
#   packaging/windows/tools/make-screenshots.sh [BUILD-WINDOWS] [DOCS]
#
# Wine gets a prefix and a HOME of their own, made afresh in BUILD-WINDOWS/wine/installer-shots
# (the installation goes there); its wineserver is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(readlink -f "${1:-build-windows}")
docs=$(readlink -f "${2:-docs}")
for tool in Xvfb xdotool python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
version=$(sed -n 's/^project(kestro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
installer=$build/kestro-setup-$version.exe
probe=$build/tests/windows/kestro-window-probe.exe
bmp_to_png=$PWD/src/win32dialog/tools/bmp-to-png.py
for f in "$installer" "$probe"; do
    [ -f "$f" ] || { echo "$f is missing: build the Windows targets first" >&2; exit 1; }
done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

state=$build/wine/installer-shots
rm -rf "$state"
mkdir -p "$state/home"
export WINEPREFIX=$state/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" \
    HOME=$state/home XDG_CONFIG_HOME=$state/home/.config XDG_CACHE_HOME=$state/home/.cache \
    XDG_DATA_HOME=$state/home/.local/share LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-installer-shots.XXXXXX")
xvfb_pid=''
setup_pid=''
cleanup() {
    [ -n "$setup_pid" ] && kill -KILL "$setup_pid" 2>/dev/null
    "$wineserver" -k >/dev/null 2>&1 || true
    if [ -n "$xvfb_pid" ]; then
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
[ -n "$xvfb_pid" ] || { echo "no free X display number" >&2; exit 1; }
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

# The window's title is "Kestro VERSION Setup", with a space after it on some pages.
title="Kestro $version Setup"
probe() { "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
retitle() {
    local window
    window=$(xdotool search --name "^Kestro $version Setup *\$" 2>/dev/null | head -1) || return 1
    [ -n "$window" ] && title=$(xdotool getwindowname "$window")
}
wait_for() {  # wait_for TENTHS COMMAND...
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
    echo "timed out: $*" >&2
    exit 1
}
# The page shows when the button Next (control 1) has its text and can be pressed.
page() {
    retitle && [ "$(probe text "$title" 1)" = "$1" ] && [ "$(probe enabled "$title" 1)" = 1 ]
}
shoot() {
    sleep 0.5  # the page is drawn
    probe shot "$title" "$1.bmp"
    python3 "$bmp_to_png" "$1.bmp" "$docs/installer-$1.png"
    echo "wrote $docs/installer-$1.png"
}
press_next() {
    local x y
    read -r x y <<<"$(probe centre "$title" 1)"
    xdotool mousemove "$x" "$y"
    sleep 0.3  # Wine has seen the pointer come
    xdotool click 1
}

mkdir -p "$docs"
"$wine" "$installer" >/dev/null 2>&1 &
setup_pid=$!
wait_for 600 page "&Next >"
shoot welcome
press_next
wait_for 100 page "I &Agree"
shoot license
press_next
wait_for 100 page "&Install"
shoot directory
press_next
wait_for 600 page "&Finish"
shoot finish
press_next
wait "$setup_pid"
setup_pid=
