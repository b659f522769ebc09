#!/usr/bin/env bash
# kestro.exe, the native Windows dialog, as a user on Windows drives it, under wine64 on an Xvfb
# display of its own, with kestro-devsim.exe (under Wine too) as the device on a free port, to
# which the dialog is pointed through KESTRO_TEST_BRIDGE_PORT (other tests beside this one may
# use the bridge's own port 8987). Clicks land where the template puts the controls (xdotool,
# from the window's geometry); kestro-window-probe.exe reads the controls' texts, the message
# boxes and the colours on screen through Win32 from the same Wine server.
#
#   - both lamps go green, the model and the version show;
#   - every label of the template shows its text on one line, whole (the ink on screen: one
#     line, clear of the control's right and bottom edges): the template's font (宋体) is
#     missing under Wine, and the font in its place must not make a text that fits in the
#     template's font wrap or be cut off; first in the prefix as Wine makes it, then with the
#     CJK font linked that the rest of the test needs;
#   - Modify Config; Select Big LOGO with a 24-bit picture chosen in the file dialog, converted
#     after the box that offers it, and Select Smail LOGO with a logo file: each preview shows
#     its logo's four coloured quarters on screen; the font size chosen in the combo box with
#     the keyboard; an owner text typed into its field; Save Config, a path typed into the file
#     dialog: the .elg file is written;
#   - Update ExImage against the device's real pauses: the box says 更新成功, the emulator
#     counts no write or read that came before a pause was over, and its storage holds exactly
#     the block that expected-files.py makes from the logos, the font's position and the text
#     (not through the product's own code);
#   - Load Config of another .elg: its owner text and font size show;
#   - Erase ExImage: the emulator erases the first block and gets the finish command; its
#     storage is erased there and the same as before beyond;
#   - against an emulator that flips a byte in every read: the box says 更新失败;
#   - the window closed with Alt+F4 in the middle of a write: kestro.exe ends, the write stops
#     before its check and the device gets the finish command.
#
#   dialog-under-wine.sh WINE KESTRO.EXE KESTRO-DEVSIM.EXE KESTRO-CLI.EXE PROBE.EXE PREFIX-DIR
#
# The Wine prefix is PREFIX-DIR (made on the first run, kept for the next ones, with its own
# wineserver, which is stopped at the end); HOME and the rest come from the caller (CTest).
set -uo pipefail
files=$(cd "$(dirname "$0")" && pwd)/expected-files.py  # before the cd into the work folder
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
x_window_named() { [ -n "$(xdotool search --name "^$1\$" 2>/dev/null | head -1)" ]; }
# The emulator says where it listens, or has ended.
devsim_settled() { grep -q '^listening on' devsim.out || ! kill -0 "$devsim_pid" 2>/dev/null; }

# The emulator on a free port (never the bridge's own 8987: other tests may serve it beside this
# one); the dialog is pointed there through KESTRO_TEST_BRIDGE_PORT.
start_devsim() {  # start_devsim STORAGE [OPTIONS...]
    local storage=$1
    shift
    : >devsim.out
    "$wine" "$devsim" --port 0 --storage "$storage" "$@" >devsim.out 2>&1 &
    devsim_pid=$!
    poll 600 devsim_settled
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' devsim.out)
    [ -n "$port" ] || fail "kestro-devsim.exe did not say its port"
    [ "$port" != 8987 ] || fail "kestro-devsim.exe was given the bridge's own port 8987"
}
# The device's pauses made none, where they are not what a case is about.
fast=(--chunk-pause 0 --erase-time 0 --busy-reads 0)
stop_devsim() {
    kill -INT "$devsim_pid"
    wait "$devsim_pid" || fail "kestro-devsim.exe did not end cleanly on Ctrl+C"
    devsim_pid=
}
# After an emulator started with --check-timing: no chunk write or status read came before the
# pause the device asked for (and at least one pause was measured).
kept_pauses() {
    grep -q '^timing: 0 violation(s), shortest gap' devsim.out ||
        fail "the emulator counted writes or reads before the device's pauses were over: $(grep '^timing' devsim.out | head -5)"
}
start_kestro() {
    KESTRO_TEST_BRIDGE_PORT=$port "$wine" "$kestro" >kestro.out 2>&1 &
    kestro_pid=$!
    poll 600 probe find "$title" || fail "no window \"$title\""
    # Wine names the X window a little after the dialog exists (later still on a busy machine).
    poll 600 x_window_named "$title" || fail "xdotool does not find the window"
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
        poll 100 probe text-ink "$title" "$label" >/dev/null || fail "no label \"$label\""
        ink=$(probe text-ink "$title" "$label" | tr -d '\r') || fail "no label \"$label\""
        read -r _ lines _ _ _ right bottom _ width height <<<"$ink"
        [ "$lines" = 1 ] && [ "$right" -lt $((width - 1)) ] && [ "$bottom" -lt $((height - 1)) ] ||
            fail "$1: the label \"$label\" does not show on one line, whole: $ink"
    done
    echo "$1: every label's text on one line"
}
windows_path() { printf 'Z:%s' "$(pwd)/$1" | tr / "\\\\"; }

# The pictures and logos the user chooses, and the block expected from them, made by
# expected-files.py from their layouts.
make() { python3 "$files" "$@" || fail "expected-files.py $*"; }
# The big logo as a 24-bit picture of 120 × 120 pixels, converted by the dialog: red, green /
# blue, white; colours that 5-6-5 holds exactly, so the logo it makes is known.
make picture big-picture.bmp 120 FF0000 00FF00 0000FF FFFFFF
make logo big-expected.bmp 120 FF0000 00FF00 0000FF FFFFFF
# The small logo as a logo file: blue, red / white, green.
make logo small-logo.bmp 80 0000FF FF0000 FFFFFF 00FF00
# The four quarters of a preview on screen, DISTANCE pixels from its centre each way.
preview_is() {  # preview_is ID DISTANCE TOP-LEFT TOP-RIGHT BOTTOM-LEFT BOTTOM-RIGHT
    local d=$2
    [ "$(probe pixel "$title" "$1" "-$d" "-$d" | tr -d '\r')" = "$3" ] &&
        [ "$(probe pixel "$title" "$1" "$d" "-$d" | tr -d '\r')" = "$4" ] &&
        [ "$(probe pixel "$title" "$1" "-$d" "$d" | tr -d '\r')" = "$5" ] &&
        [ "$(probe pixel "$title" "$1" "$d" "$d" | tr -d '\r')" = "$6" ]
}
preview_colours() {  # what preview_is sees, for the message
    local d=$2
    echo "$(probe pixel "$title" "$1" "-$d" "-$d") $(probe pixel "$title" "$1" "$d" "-$d")" \
        "$(probe pixel "$title" "$1" "-$d" "$d") $(probe pixel "$title" "$1" "$d" "$d")" | tr -d '\r'
}
# The lines of the emulator's log after its N-th line that matches PATTERN.
log_after() {  # log_after N PATTERN
    awk -v n="$1" -v pattern="$2" 'seen >= n { print } $0 ~ pattern { ++seen }' devsim.out
}
count_in_log() { grep -c "$1" devsim.out; }
writes_more_than() { [ "$(count_in_log '^write chunks from')" -gt "$1" ]; }
finish_after() {  # finish_after N PATTERN: a finish command after the N-th line of PATTERN
    log_after "$1" "$2" | grep -q '^finish'
}

# --- The labels in the font that stands in for the template's (宋体, which Wine lacks), first
# in the prefix as Wine makes it, then with a CJK font linked to the dialog fonts, so that
# 更新成功 shows on screen (as on Windows, which has CJK fonts).
# The emulator with the device's real pauses, checking that the job keeps them.
start_devsim storage.bin --check-timing
echo "kestro-devsim.exe listens on port $port"
start_kestro
labels_on_one_line "without font links"
end_kestro
for font in "${linked_fonts[@]}"; do
    "$wine" reg add "$font_link" /v "$font" /t REG_MULTI_SZ \
        /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f >/dev/null 2>&1
done

# --- The first run: a configuration made, saved, written into the device, loaded back.
start_kestro
labels_on_one_line "with font links"
poll 100 text_is 1002 "Haldor V2.0.x" || fail "the model shows as \"$(probe text "$title" 1002)\""
poll 100 text_is 1003 "APP:V1.02.03" || fail "the version shows as \"$(probe text "$title" 1003)\""
echo "both lamps green; Haldor V2.0.x, APP:V1.02.03"

click_modify
poll 100 text_is 1014 "Save Config" || fail "Modify Config does not turn into Save Config"

# Select Big LOGO: a picture that is no logo file; the box offers to convert it, Enter says yes.
click_button 1009 202 120 72 16
answer_file_dialog "Open" "$(windows_path big-picture.bmp)"
take_box 100
[ "$box" = "Convert it to a 120×120 RGB565 logo?" ] || fail "the box after a picture says \"$box\""
poll 100 preview_is 1011 30 FF0000 00FF00 0000FF FFFFFF ||
    fail "the big preview shows $(preview_colours 1011 30), not FF0000 00FF00 0000FF FFFFFF"
echo "Select Big LOGO: a 24-bit picture converted after the offer, its preview on screen"
# Select Smail LOGO: a logo file, taken as it is.
click_button 1008 202 136 72 16
answer_file_dialog "Open" "$(windows_path small-logo.bmp)"
poll 100 preview_is 1012 20 0000FF FF0000 FFFFFF 00FF00 ||
    fail "the small preview shows $(preview_colours 1012 20), not 0000FF FF0000 FFFFFF 00FF00"
no_box || fail "a box after a logo file: $(box_text)"
echo "Select Smail LOGO: the logo file's preview on screen"

# The font size: the combo box opened with a click (its closed height is that of its edit
# line, 12 units), two items down with the keyboard, Enter.
poll 300 enabled 1013 || fail "the font size combo box stays disabled"
click 57 99 48 12
sleep 0.5
xdotool key Down Down Return
poll 100 text_is 1013 "24" || fail "the font size shows \"$(probe text "$title" 1013)\", not 24"
font_index=2  # "24": the third item of 13, 20, 24, 32
echo "FontSize: 24 chosen with the keyboard"

owner="wine-dialog@example.org"
click_email
xdotool type --delay 30 "$owner"
poll 100 text_is 1004 "$owner" || fail "the owner field holds \"$(probe text "$title" 1004)\""
click_modify
answer_file_dialog "Select File" "$(windows_path saved.elg)"
poll 100 test -s saved.elg || fail "Save Config wrote no saved.elg"
[ "$(stat -c %s saved.elg)" -eq 41780 ] || fail "saved.elg is not 41780 bytes"
echo "Save Config wrote saved.elg"

click_update
take_box 1800  # the write of 41800 bytes against an emulator under Wine takes a while
[ "$box" = "更新成功" ] || fail "the box after the update says \"$box\", not 更新成功"
echo "Update ExImage: 更新成功"

"$wine" "$cli" config new -o other.elg --text "other@example.org" --font 32 >cli.out 2>&1 ||
    fail "kestro-cli.exe config new"
click_load
answer_file_dialog "选择打开的配置文件" "$(windows_path other.elg)"
poll 100 text_is 1004 "other@example.org" ||
    fail "after Load Config the owner field holds \"$(probe text "$title" 1004)\""
poll 100 text_is 1013 "32" || fail "after Load Config the font size is \"$(probe text "$title" 1013)\""
echo "Load Config shows other@example.org and 32"

end_kestro
stop_devsim
kept_pauses
make block expected.bin big-expected.bmp small-logo.bmp "$font_index" "$owner"
difference=$(python3 "$files" compare expected.bin storage.bin) ||
    fail "the emulator's storage does not hold the block of the chosen logos, font and text: $difference"
echo "the emulator's storage holds the block of the converted big logo, the small logo, font 24" \
    "and $owner; the device's pauses were kept"

# --- Erase ExImage, against the storage just written: the first block erased, the rest kept.
cp storage.bin erased.bin
start_devsim erased.bin "${fast[@]}"
start_kestro
click_button 1016 201 215 72 18
poll 300 finish_after 1 '^erase block 0x000000\.\.0x000FFF' ||
    fail "Erase ExImage: no erase of the first block followed by the finish command"
no_box || fail "a box after Erase ExImage: $(box_text)"
end_kestro
stop_devsim
head -c 4096 /dev/zero | tr '\0' '\377' >ff.bin
cmp -n 4096 ff.bin erased.bin || fail "after Erase ExImage the first 4096 bytes are not erased"
cmp -i 4096 storage.bin erased.bin || fail "Erase ExImage changed the storage beyond its first block"
echo "Erase ExImage: the first block erased, the finish command, the rest as it was"

# --- With the device's real pauses (a write then lasts long enough to be closed in its middle),
# and an emulator that flips a byte in every read: the window closed with Alt+F4 in the middle
# of a write; then a whole write whose check fails.
start_devsim flipped.bin --flip-byte-at 20000 --check-timing
start_kestro
writes=$(count_in_log '^write chunks from')
click_update
poll 600 writes_more_than "$writes" || fail "the write did not begin"
# The button just clicked is disabled during the job, so no control has the focus; the keys go
# to the dialog's window.
xdotool key alt+F4
poll 300 kestro_gone || fail "kestro.exe did not end after Alt+F4 during a write"
wait "$kestro_pid"
kestro_pid=
poll 100 finish_after "$writes" '^write chunks from' ||
    fail "no finish command after the window was closed during a write: $(log_after "$writes" '^write chunks from' | tail -5)"
log_after "$writes" '^write chunks from' | grep -q '^read chunks from' &&
    fail "the write closed in its middle went on to its check"
echo "Alt+F4 during a write: kestro.exe ends, the write stops, the device gets the finish command"

start_kestro
click_update
take_box 1800
[ "$box" = "更新失败" ] || fail "the box after a failed check says \"$box\", not 更新失败"
echo "Update ExImage against a device that reads back wrong: 更新失败"
end_kestro
stop_devsim
kept_pauses
echo "the device's pauses were kept"
