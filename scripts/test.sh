#!/usr/bin/env bash
# Builds everything and runs every test: a normal build (with the kernel test of the HID
# path), an AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer build of the
# core; then every fuzz target briefly, a short soak of the write job under random faults,
# the Debian package's test, and the Windows cross build with its tests under Wine when Wine
# can be installed. Any failing test, sanitizer report, fuzzer finding or soak check fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_KERNEL_PACKAGES[@]}" \
    "${KESTRO_DISPLAY_PACKAGES[@]}" "${KESTRO_PACKAGE_PACKAGES[@]}" "${KESTRO_FUZZ_PACKAGES[@]}"

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_build() {
    local dir=$1
    shift
    echo "=== $dir ==="
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# The normal build is the package's own (Release, Debian's hardening flags) with the tests
# added, so that the package test below packs the very programs tested here.
kestro_package_options
run_build build "${KESTRO_PACKAGE_OPTIONS[@]}" -DKESTRO_BUILD_TESTS=ON -DKESTRO_BUILD_BENCH=ON \
    -DKESTRO_KERNEL_TESTS=ON
run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRO_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# ThreadSanitizer on the threaded core: the records, the links, the controller and the worker.
run_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRO_BUILD_BENCH=OFF -DKESTRO_BUILD_APP=OFF \
    "-DKESTRO_TEST_AREAS=common;eximage;link;device" \
    "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=thread -fno-omit-frame-pointer"
# Five seconds per fuzz target (about a minute and a half with the build of build-fuzz).
echo "=== fuzz ==="
scripts/fuzz.sh 5
# Twenty write jobs (about two minutes); the 200-job soak is run by hand:
# build/bench/soak/soak_write_job. Raised priority where allowed: the link gives each reply only
# 10 ms, which a loaded machine can miss (the soak repeats such a job, at most four times).
echo "=== soak ==="
soak=(build/bench/soak/soak_write_job --jobs 20)
[ "$(id -u)" -eq 0 ] && soak=(nice -n -10 "${soak[@]}")
"${soak[@]}"
# The Debian package made from the build above: lintian, its contents, and (as root with
# CI=true) installing and removing it.
scripts/package-test.sh --build-dir build
# The Windows build (MinGW-w64) with the core's, the emulator's and kestro-cli's tests under
# wine64. Only what the tests need is built.
if kestro_install "${KESTRO_WINDOWS_PACKAGES[@]}" "${KESTRO_WINE_PACKAGES[@]}"; then
    echo "=== build-windows ==="
    KESTRO_WINDOWS_JOBS=$jobs scripts/build-windows.sh --test
else
    echo "=== build-windows: SKIPPED: MinGW-w64 or Wine could not be installed ==="
fi
echo "All builds and tests passed."
