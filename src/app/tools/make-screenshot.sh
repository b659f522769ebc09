#!/usr/bin/env bash
# Makes docs/screenshot.png: the real dialog under a virtual X display with the emulated
# device present on 127.0.0.1:8987. Run after a build: src/app/tools/make-screenshot.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
out=${2:-docs/screenshot.png}
for tool in xvfb-run xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (packages xvfb, x11-utils)" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")"
export KESTRO_BUILD=$build KESTRO_SHOT=$out
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
    set -euo pipefail
    devsim_pid=""
    if ! timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/8987" 2>/dev/null; then
        "$KESTRO_BUILD/tools/devsim/kestro-devsim" >/dev/null &
        devsim_pid=$!
    fi
    "$KESTRO_BUILD/src/app/kestro" &
    app_pid=$!
    wid=""
    for _ in $(seq 100); do
        wid=$(xwininfo -name "Kestro V1.0" 2>/dev/null | awk "/Window id:/ {print \$4}") || true
        [ -n "$wid" ] && break
        sleep 0.1
    done
    status=1
    if [ -n "$wid" ]; then
        sleep 3   # the device is found and identified
        "$KESTRO_BUILD/src/app/kestro-window-grab" "$wid" "$KESTRO_SHOT" && status=0
    else
        echo "the dialog did not appear" >&2
    fi
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    if [ -n "$devsim_pid" ]; then
        kill -TERM "$devsim_pid" 2>/dev/null || true
        wait "$devsim_pid" 2>/dev/null || true
    fi
    exit $status
'
