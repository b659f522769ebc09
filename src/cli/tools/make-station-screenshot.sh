#!/usr/bin/env bash
# Makes docs/station.png: the real `kestro-cli station` in tmux against four emulated devices
# (one fails its read-back, one is slow and still writing), shown by an xterm on a virtual X
# display and grabbed from there. Run after a build:
#   src/cli/tools/make-station-screenshot.sh [BUILD] [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
out=${2:-docs/station.png}
case $out in /*) ;; *) out=$root/$out ;; esac
. scripts/deps.sh
kestro_install "${KESTRO_STATION_PICTURE_PACKAGES[@]}"
cli=$build/src/cli/kestro-cli
devsim=$build/tools/devsim/kestro-devsim
for f in "$cli" "$devsim"; do
    [ -x "$f" ] || { echo "$f is missing: build kestro-cli and kestro-devsim first" >&2; exit 1; }
done
columns=104
rows=8

work=$(mktemp -d)
sims=()
cleanup() {
    tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
    for pid in "${sims[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config LANG=C.UTF-8
mkdir -p "$XDG_CONFIG_HOME"

# Each bridge on a free port, as it says on its first line.
start_sim() {
    "$devsim" --port 0 "$@" >"$work/sim${#sims[@]}.log" 2>&1 &
    sims+=($!)
}
fast=(--chunk-pause 0 --erase-time 0 --busy-reads 0)
start_sim "${fast[@]}"
start_sim "${fast[@]}" --flip-byte-at 0x4E20
start_sim "${fast[@]}"
start_sim --chunk-pause 60 --erase-time 0 --busy-reads 0
ports=""
for i in "${!sims[@]}"; do
    port=""
    for _ in $(seq 100); do
        port=$(grep -o -m1 'listening on 127\.0\.0\.1:[0-9]*' "$work/sim$i.log" 2>/dev/null | cut -d: -f2) || true
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "kestro-devsim did not start" >&2; cat "$work/sim$i.log" >&2; exit 1; }
    ports+=${ports:+,}$port
done

cat >"$work/owners.csv" <<'EOF'
text,font
ann@example.org,20
björn@exämple.org,20
cy@example.org,24
dee@example.org,20
eve@example.org,20
fay@example.org,32
EOF
cat >"$work/tmux.conf" <<'EOF'
set -g status off
set -g default-terminal tmux-256color
set -g window-size latest
EOF
tmux -S "$work/tmux.sock" -f "$work/tmux.conf" new-session -d -s desk -x "$columns" -y "$rows" \
    "cd '$work' && '$cli' --link socket station --list owners.csv --report done.jsonl --port $ports"

# Until three devices are finished and the slow one is writing.
for _ in $(seq 600); do
    screen=$(tmux -S "$work/tmux.sock" capture-pane -p -t desk)
    if grep -q '2 done, 1 failed' <<<"$screen" && grep -q ' writing ' <<<"$screen"; then
        break
    fi
    sleep 0.1
done
grep -q '2 done, 1 failed' <<<"$screen" || { echo "the station did not get there:" >&2; echo "$screen" >&2; exit 1; }

export KESTRO_WORK=$work KESTRO_SHOT=$out KESTRO_COLUMNS=$columns KESTRO_ROWS=$rows
xvfb-run -a -s "-screen 0 1280x400x24 -dpi 96" bash -c '
    set -euo pipefail
    xterm -T kestro-station -geometry "${KESTRO_COLUMNS}x${KESTRO_ROWS}+0+0" -u8 \
        -fa "DejaVu Sans Mono" -fs 11 -bg "#1e1e1e" -fg "#d8d8d8" -b 8 +sb \
        -e tmux -S "$KESTRO_WORK/tmux.sock" attach -t desk &
    term=$!
    found=""
    for _ in $(seq 100); do
        xwininfo -name kestro-station >/dev/null 2>&1 && { found=1; break; }
        sleep 0.1
    done
    [ -n "$found" ] || { echo "the xterm did not appear" >&2; exit 1; }
    sleep 1.5   # a redraw or two of the view in the attached client
    mkdir -p "$(dirname "$KESTRO_SHOT")"
    xwd -silent -name kestro-station | convert xwd:- "png:$KESTRO_SHOT"
    kill "$term" 2>/dev/null || true
'
echo "$out"
