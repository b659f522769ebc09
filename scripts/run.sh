#!/usr/bin/env bash
# Builds the dialog and the emulated device and starts the tool with the emulated device: when
# no real device is plugged in and nothing listens on 127.0.0.1:8987 yet, kestro-devsim is
# started in the background (its storage kept in build/devsim-storage.bin, so you can look at
# what the tool wrote) and stopped again when the dialog ends. With a real device plugged in,
# the dialog uses that one. The dialog needs a display; without one the script says how to run
# it.
#
#   scripts/run.sh            # the dialog, as above
#   scripts/run.sh --check    # headless check: build, start the emulated device on a free port
#                             # and the dialog on a virtual display, wait until the dialog has
#                             # found the device, close it with Escape, exit 0
#
# It builds in build/ with the same options as scripts/test.sh, so either one after the other
# starts without rebuilding.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi

kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_DISPLAY_PACKAGES[@]}"
kestro_main_build_options
cmake -S . -B build -G Ninja "${KESTRO_MAIN_BUILD_OPTIONS[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target kestro kestro-devsim

DEVSIM=build/tools/devsim/kestro-devsim
DEVSIM_STORAGE=build/devsim-storage.bin
APP=build/src/app/kestro

# run_check: the dialog on a virtual X display against the emulated device on a free port, with
# a HOME of its own; succeeds once the dialog has found the device (the emulator serves the
# poller's watch after the identification) and ended cleanly on Escape.
check_work="" check_xvfb="" check_devsim="" check_kestro=""
# shellcheck disable=SC2317  # called by the trap
check_cleanup() {
    local pid
    for pid in "$check_kestro" "$check_devsim" "$check_xvfb"; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    [ -n "$check_work" ] && rm -rf "$check_work"
    return 0
}
run_check() {
    local work n port="" status=0 id=""
    work=$(mktemp -d)
    check_work=$work
    trap check_cleanup EXIT
    check_fail() {
        echo "run.sh --check: FAIL: $*" >&2
        local f
        for f in devsim.log kestro.log; do
            [ -f "$work/$f" ] && { echo "--- $f" >&2; tail -15 "$work/$f" >&2; }
        done
        exit 1
    }
    for n in $(seq 110 160); do
        { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
        check_xvfb=$!
        for _ in $(seq 100); do
            [ -e "/tmp/.X11-unix/X$n" ] && break
            kill -0 "$check_xvfb" 2>/dev/null || break
            sleep 0.1
        done
        if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$check_xvfb" 2>/dev/null; then
            break
        fi
        kill -TERM "$check_xvfb" 2>/dev/null && wait "$check_xvfb" 2>/dev/null
        check_xvfb=""
    done
    [ -n "$check_xvfb" ] || check_fail "no virtual display could be started"
    "$DEVSIM" --port 0 -v --storage "$work/storage.bin" >"$work/devsim.log" 2>&1 &
    check_devsim=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/devsim.log")
        [ -n "$port" ] && break
        kill -0 "$check_devsim" 2>/dev/null || check_fail "the emulated device did not start"
        sleep 0.1
    done
    [ -n "$port" ] || check_fail "the emulated device does not say its port"
    mkdir -p "$work/home"
    env -u WAYLAND_DISPLAY DISPLAY=":$n" QT_QPA_PLATFORM=xcb HOME="$work/home" \
        XDG_CONFIG_HOME="$work/home/.config" KESTRO_TEST_BRIDGE_PORT="$port" "$APP" \
        >"$work/kestro.log" 2>&1 &
    check_kestro=$!
    # Found: the poller identified the device (info read) and went on to watch it (identity).
    local found=""
    for _ in $(seq 600); do
        if awk '/: info -> ack/ { info = 1 } info && /: identity -> ack/ { found = 1 }
                END { exit !found }' "$work/devsim.log"; then
            found=1
            break
        fi
        kill -0 "$check_kestro" 2>/dev/null || check_fail "the dialog ended before it found the device"
        sleep 0.1
    done
    [ -n "$found" ] || check_fail "the dialog did not find the emulated device within a minute"
    # Escape as a user types it: once the X server has given the dialog the keyboard.
    local focused=""
    for _ in $(seq 200); do
        id=$(DISPLAY=":$n" xdotool search --onlyvisible --name '^Kestro' 2>/dev/null | head -1) || true
        focused=$(DISPLAY=":$n" xdotool getwindowfocus 2>/dev/null) || true
        [ -n "$id" ] && [ "$id" = "$focused" ] && break
        sleep 0.1
    done
    [ -n "$id" ] || check_fail "no window of the dialog on the virtual display"
    [ "$id" = "$focused" ] || check_fail "the dialog did not get the keyboard"
    DISPLAY=":$n" xdotool key Escape || check_fail "xdotool could not type Escape"
    for _ in $(seq 200); do
        kill -0 "$check_kestro" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$check_kestro" 2>/dev/null; then
        check_fail "the dialog did not close on Escape"
    fi
    wait "$check_kestro" || status=$?
    check_kestro=""
    [ "$status" -eq 0 ] || check_fail "the dialog ended with exit code $status"
    echo "run.sh --check: the dialog found the emulated device on port $port and closed on Escape."
}

if [ "$check" -eq 1 ]; then
    [ -x "$APP" ] || { echo "run.sh --check: $APP was not built" >&2; exit 1; }
    run_check
    exit 0
fi

# The dialog needs a display (X11 or Wayland), or a Qt platform chosen by hand.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'MSG'
Built. There is no display here (DISPLAY and WAYLAND_DISPLAY are unset), so the Kestro dialog
cannot open. Run it one of these ways:
  xvfb-run -a scripts/run.sh                       # on a virtual X display (nothing to see,
                                                   # but the tool runs with the emulated device)
  QT_QPA_PLATFORM=vnc:size=800x600 scripts/run.sh  # then connect a VNC viewer to port 5900
  ssh -X this-machine, then scripts/run.sh         # on your own X display
src/app/tools/make-screenshot.sh takes a picture of the dialog on a virtual display.
MSG
    exit 0
fi

# True when something accepts connections on the device bridge's port.
bridge_listening() {
    timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8987' 2>/dev/null
}

# The device's hidraw nodes, by number: those whose HID_ID in sysfs names vendor 16C0, product
# 06F5 (read without opening the node). KESTRO_HIDRAW_CLASS replaces /sys/class/hidraw.
real_devices() {
    local class=${KESTRO_HIDRAW_CLASS:-/sys/class/hidraw} entry
    for entry in "$class"/hidraw*; do
        [ -r "$entry/device/uevent" ] || continue
        if grep -qix 'HID_ID=[0-9A-F]*:000016C0:000006F5' "$entry/device/uevent"; then
            echo "/dev/$(basename "$entry")"
        fi
    done | sort -V
}

devsim_pid=""
stop_devsim() {
    if [ -n "$devsim_pid" ] && kill -0 "$devsim_pid" 2>/dev/null; then
        kill -TERM "$devsim_pid"           # it saves its storage and ends
        wait "$devsim_pid" 2>/dev/null || true
    fi
    devsim_pid=""
}

mapfile -t devices < <(real_devices)
if [ "${#devices[@]}" -gt 0 ]; then
    # Of several, the dialog takes the last one found.
    device=${devices[${#devices[@]}-1]}
    echo "A Kestro device is plugged in (${devices[*]}): the dialog uses $device;" \
        "the emulated device is not started."
    if [ ! -r "$device" ] || [ ! -w "$device" ]; then
        echo "You may not open $device yet: install the udev rule (see the README)," \
            "then plug the device in again." >&2
    fi
elif bridge_listening; then
    echo "Something already listens on 127.0.0.1:8987; using it as the device."
else
    "$DEVSIM" --storage "$DEVSIM_STORAGE" &
    devsim_pid=$!
    trap stop_devsim EXIT
    up=""
    for _ in $(seq 50); do
        if bridge_listening; then
            up=1
            break
        fi
        if ! kill -0 "$devsim_pid" 2>/dev/null; then
            wait "$devsim_pid" 2>/dev/null || true
            devsim_pid=""
            echo "The emulated device did not start (see its message above)." >&2
            exit 1
        fi
        sleep 0.1
    done
    if [ -z "$up" ]; then
        echo "The emulated device does not answer on 127.0.0.1:8987." >&2
        exit 1
    fi
fi

if [ -x "$APP" ]; then
    status=0
    "$APP" "$@" || status=$?
    stop_devsim
    exit "$status"
fi
echo "The Kestro dialog is not built yet ($APP is missing); stopping the emulated device." >&2
exit 1
