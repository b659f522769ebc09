#!/usr/bin/env bash
# Builds everything and starts the tool with the emulated device: when no real device is plugged
# in and nothing listens on 127.0.0.1:8987 yet, kestro-devsim is started in the background (its
# storage kept in build/devsim-storage.bin, so you can look at what the tool wrote) and stopped
# again when the dialog ends. With a real device plugged in, the dialog uses that one. The
# dialog needs a display; without one the script says how to run it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_DISPLAY_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

DEVSIM=build/tools/devsim/kestro-devsim
DEVSIM_STORAGE=build/devsim-storage.bin
APP=build/src/app/kestro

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
