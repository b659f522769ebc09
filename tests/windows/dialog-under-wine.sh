#!/usr/bin/env bash
# kestro.exe, the native Windows dialog, as a user on Windows drives it, under wine64 on an Xvfb
# display of its own, with kestro-devsim.exe (under Wine too) as the device on the bridge's port
# 127.0.0.1:8987. Clicks land where the template puts the buttons (xdotool, from the window's
# geometry); kestro-window-probe.exe reads the controls' texts, the message boxes and the lamps'
# colours on screen through Win32 from the same Wine server.
#
#   - both lamps go green, the model and the version show;
#   - every label of the template shows its text on one line, whole (the ink on screen: one
#     line, clear of the control's right and bottom edges): the template's font (宋体) is
#     missing under Wine, and the font in its place must not make a text that fits in the
#     template's font wrap or be cut off; first in the prefix as Wine makes it, then with the
#     CJK font linked that the rest of the test needs;
#   - Modify Config, an owner text typed into its field, Save Config, a path typed into the
#     file dialog: the .elg file is written;
#   - Update ExImage: the box says 更新成功, and after the dialog and the emulator have ended the
#     emulator's storage holds exactly the block `kestro-cli.exe config block` makes from that
#     .elg;
#   - Load Config of another .elg: its owner text shows;
#   - a second run against an emulator that flips a byte in every read: the box says 更新失败.
#
#   dialog-under-wine.sh WINE KESTRO.EXE KESTRO-DEVSIM.EXE KESTRO-CLI.EXE PROBE.EXE PREFIX-DIR
#
# The Wine prefix is PREFIX-DIR (made on the first run, kept for the next ones, with its own
# wineserver, which is stopped at the end); HOME and the rest come from the caller (CTest).
set -uo pipefail
wine=$1
kestro=$2
devsim=$3
cli=$4
probe=$5
export WINEPREFIX=$6
wineserver=$(dirname "$(readlink -f "$(command -v "$wine")")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export LC_ALL=C.UTF-8  # the window titles and texts pass through the command line as UTF-8

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-wine-dialog.XXXXXX")
xvfb_pid=
devsim_pid=
kestro_pid=
stop() {  # our own child, by its id
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -KILL "$1" 2>/dev/null
        wait "$1" 2>/dev/null
    fi
}
stop_xvfb() {  # SIGTERM, so that Xvfb removes its socket and lock file
    if [ -n "$xvfb_pid" ]; then
        kill -TERM "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=
    fi
}
cleanup() {
    stop "$kestro_pid"
    stop "$devsim_pid"
    "$wineserver" -k >/dev/null 2>&1
    stop_xvfb
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in devsim.out kestro.out cli.out; do
        [ -f "$work/$f" ] && { echo "--- $f" >&2; tail -20 "$work/$f" >&2; }
    done
    exit 1
}
cd "$work" || exit 1

# A display of our own: the first free number from 90.
for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >xvfb.out 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
        export DISPLAY=":$n"
        break
    fi
    stop_xvfb
done
[ -n "$xvfb_pid" ] || fail "no Xvfb display could be started"

# The prefix, at first as Wine makes it: without links to a CJK font (see below).
"$wineserver" -k >/dev/null 2>&1
"$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot"
linked_fonts=("Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "SimSun" "宋体")
font_link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for font in "${linked_fonts[@]}"; do
    "$wine" reg delete "$font_link" /v "$font" /f >/dev/null 2>&1
done

poll() {  # poll TENTHS COMMAND...: until COMMAND succeeds, at most TENTHS tenths of a second
    local tenths=$1
    shift
    for _ in $(seq 1 "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
probe() { "$wine" "$probe" "$@" 2>/dev/null; }
title="Kestro V1.0"
text_is() { [ "$(probe text "$title" "$1" | tr -d '\r')" = "$2" ]; }
lamp_is() { [ "$(probe pixel "$title" "$1" | tr -d '\r')" = "$2" ]; }
box_text() { probe box-text Kestro | tr -d '\r'; }
box_shows() { [ -n "$(box_text)" ]; }
no_box() { ! probe find Kestro; }
window_gone() { ! probe find "$1"; }
kestro_gone() { ! kill -0 "$kestro_pid" 2>/dev/null; }
# The emulator says where it listens, or has ended.
devsim_settled() { grep -q '^listening on' devsim.out || ! kill -0 "$devsim_pid" 2>/dev/null; }

# The emulator on the bridge's own port when it is free; on a machine where something else
# holds it, on a free port, with the dialog pointed there through KESTRO_TEST_BRIDGE_PORT.
start_devsim() {  # start_devsim STORAGE [OPTIONS...]
    local storage=$1
    shift
    : >devsim.out
    "$wine" "$devsim" --port 8987 --storage "$storage" "$@" >devsim.out 2>&1 &
    devsim_pid=$!
    port=
    poll 600 devsim_settled
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' devsim.out)
    if [ -z "$port" ]; then
        stop "$devsim_pid"
        echo "port 8987 is busy here: the emulator takes a free port (KESTRO_TEST_BRIDGE_PORT)"
        : >devsim.out
        "$wine" "$devsim" --port 0 --storage "$storage" "$@" >devsim.out 2>&1 &
        devsim_pid=$!
        poll 600 devsim_settled
        grep -q '^listening on' devsim.out || fail "kestro-devsim.exe did not start"
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' devsim.out)
    fi
    [ -n "$port" ] || fail "kestro-devsim.exe did not say its port"
}
stop_devsim() {
    kill -INT "$devsim_pid"
    wait "$devsim_pid" || fail "kestro-devsim.exe did not end cleanly on Ctrl+C"
    devsim_pid=
}
start_kestro() {
    if [ "$port" = 8987 ]; then
        "$wine" "$kestro" >kestro.out 2>&1 &
    else
        KESTRO_TEST_BRIDGE_PORT=$port "$wine" "$kestro" >kestro.out 2>&1 &
    fi
    kestro_pid=$!
    poll 600 probe find "$title" || fail "no window \"$title\""
    local id
    id=$(xdotool search --name "^$title\$" | head -1)
    [ -n "$id" ] || fail "xdotool does not find the window"
    eval "$(xdotool getwindowgeometry --shell "$id")"
    { [ "$WIDTH" -gt 0 ] && [ "$HEIGHT" -gt 0 ]; } || fail "no window geometry"
    # Both lamps green: the bridge and the device are there.
    poll 600 lamp_is 1000 00FF00 || fail "the USBLink lamp is $(probe pixel "$title" 1000), not green"
    poll 600 lamp_is 1001 00FF00 || fail "the Device lamp is $(probe pixel "$title" 1001), not green"
}
end_kestro() {
    probe close "$title" || fail "the dialog cannot be closed"
    poll 300 kestro_gone || fail "kestro.exe did not end"
    wait "$kestro_pid"
    kestro_pid=
}
# A click at the middle of the control at x, y, w, h dialog units of the 287 × 253 template.
click() {
    xdotool mousemove $((X + WIDTH * (2 * $1 + $3) / (2 * 287))) \
        $((Y + HEIGHT * (2 * $2 + $4) / (2 * 253))) click 1
}
enabled() { [ "$(probe enabled "$title" "$1" | tr -d '\r')" = 1 ]; }
# A click on a button once the enabling rules have enabled it.
click_button() {  # click_button ID X Y W H
    poll 300 enabled "$1" || fail "the button $1 stays disabled"
    click "$2" "$3" "$4" "$5"
}
click_update() { click_button 1010 202 197 72 18; }
click_load() { click_button 1015 202 157 72 18; }
click_modify() { click_button 1014 202 177 72 18; }
click_email() { click 57 84 176 12; }
focus_in() { probe focus-text "$1" >/dev/null; }
focus_text_is() { [ "$(probe focus-text "$1" | tr -d '\r')" = "$2" ]; }
# Answers the open-file dialog with TITLE by typing PATH (Windows form) into its name field,
# which has the keyboard focus, and Enter.
answer_file_dialog() {
    poll 300 focus_in "$1" || fail "no file dialog \"$1\" with the keyboard focus"
    xdotool type --delay 30 "$2"
    poll 100 focus_text_is "$1" "$2" ||
        fail "the file dialog's name field holds \"$(probe focus-text "$1")\", not $2"
    xdotool key Return
    poll 100 window_gone "$1" || fail "the file dialog \"$1\" stays open"
}
# Waits for the message box and closes it with Enter; its text in $box.
take_box() {
    poll "$1" box_shows || fail "no message box"
    box=$(box_text)
    poll 100 focus_in Kestro || fail "the message box does not take the keyboard"
    xdotool key Return
    poll 100 no_box || fail "the message box stays open"
}
# Every label of the template shows its text on one line, whole: its ink on screen is one line,
# clear of the control's right and bottom edges.
labels_on_one_line() {
    local label ink lines right bottom width height
    for label in "USBLink" "Device" "Handware Version:" "Software Version:" "Email:" \
        "BMP 120*120 RGB565" "BMP 80*80 RGB565" "FontSize:"; do
        ink=$(probe text-ink "$title" "$label" | tr -d '\r') || fail "no label \"$label\""
        read -r _ lines _ _ _ right bottom _ width height <<<"$ink"
        [ "$lines" = 1 ] && [ "$right" -lt $((width - 1)) ] && [ "$bottom" -lt $((height - 1)) ] ||
            fail "$1: the label \"$label\" does not show on one line, whole: $ink"
    done
    echo "$1: every label's text on one line"
}
windows_path() { printf 'Z:%s' "$(pwd)/$1" | tr / "\\\\"; }

# --- The labels in the font that stands in for the template's (宋体, which Wine lacks), first
# in the prefix as Wine makes it, then with a CJK font linked to the dialog fonts, so that
# 更新成功 shows on screen (as on Windows, which has CJK fonts).
start_devsim storage.bin
echo "kestro-devsim.exe listens on port $port"
start_kestro
labels_on_one_line "without font links"
end_kestro
for font in "${linked_fonts[@]}"; do
    "$wine" reg add "$font_link" /v "$font" /t REG_MULTI_SZ \
        /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f >/dev/null 2>&1
done

# --- The first run: a configuration saved, written into the device, loaded back.
start_kestro
labels_on_one_line "with font links"
poll 100 text_is 1002 "Haldor V2.0.x" || fail "the model shows as \"$(probe text "$title" 1002)\""
poll 100 text_is 1003 "APP:V1.02.03" || fail "the version shows as \"$(probe text "$title" 1003)\""
echo "both lamps green; Haldor V2.0.x, APP:V1.02.03"

owner="wine-dialog@example.org"
click_modify
poll 100 text_is 1014 "Save Config" || fail "Modify Config does not turn into Save Config"
click_email
xdotool type --delay 30 "$owner"
poll 100 text_is 1004 "$owner" || fail "the owner field holds \"$(probe text "$title" 1004)\""
click_modify
answer_file_dialog "Select File" "$(windows_path saved.elg)"
poll 100 test -s saved.elg || fail "Save Config wrote no saved.elg"
[ "$(stat -c %s saved.elg)" -eq 41780 ] || fail "saved.elg is not 41780 bytes"
grep -q "$owner" saved.elg || fail "saved.elg does not hold the owner text"
echo "Save Config wrote saved.elg with $owner"

click_update
take_box 1800  # the write of 41800 bytes against an emulator under Wine takes a while
[ "$box" = "更新成功" ] || fail "the box after the update says \"$box\", not 更新成功"
echo "Update ExImage: 更新成功"

"$wine" "$cli" config new -o other.elg --text "other@example.org" --font 20 >cli.out 2>&1 ||
    fail "kestro-cli.exe config new"
click_load
answer_file_dialog "选择打开的配置文件" "$(windows_path other.elg)"
poll 100 text_is 1004 "other@example.org" ||
    fail "after Load Config the owner field holds \"$(probe text "$title" 1004)\""
echo "Load Config shows other@example.org"

end_kestro
stop_devsim
"$wine" "$cli" config block saved.elg -o block.bin >cli.out 2>&1 || fail "kestro-cli.exe config block"
[ "$(stat -c %s block.bin)" -eq 41800 ] || fail "no 41800-byte block"
cmp -n 41800 block.bin storage.bin || fail "the emulator's storage does not hold the block of saved.elg"
echo "the emulator's storage holds the block of saved.elg"

# --- The second run: every read of the written image comes back with one byte changed.
start_devsim storage2.bin --flip-byte-at 20000
start_kestro
click_update
take_box 1800
[ "$box" = "更新失败" ] || fail "the box after a failed check says \"$box\", not 更新失败"
echo "Update ExImage against a device that reads back wrong: 更新失败"
end_kestro
stop_devsim
