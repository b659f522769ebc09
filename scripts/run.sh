#!/usr/bin/env bash
# Builds the tool and starts it with the emulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_DISPLAY_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "Built: the core library and its tests. The dialog and the emulated device come next."
