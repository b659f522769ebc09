#!/usr/bin/env bash
# Builds everything and runs every test: a build of the programs as the package ships them (with
# the kernel test of the HID path), an AddressSanitizer+UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build of the core; then every fuzz target briefly, a short soak of the write
# job under random faults, the Debian package's test, and the Windows cross build with its tests
# under Wine when Wine can be installed. Any failing test, sanitizer report, fuzzer finding or
# soak check fails the run.
#
# The tests spend nearly all their time waiting for the device's pauses (the processor is a few
# per cent busy while they run). So the next build compiles beside them, at the lowest
# priority, where it takes only what the tests leave, and several tests run per processor.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every step's line starts with the time since the start (installs included), so that a log
# shows where the time goes.
say() {
    printf '[%02d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"
}
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_KERNEL_PACKAGES[@]}" \
    "${KESTRO_DISPLAY_PACKAGES[@]}" "${KESTRO_TERMINAL_PACKAGES[@]}" \
    "${KESTRO_PACKAGE_PACKAGES[@]}" "${KESTRO_FUZZ_PACKAGES[@]}" "${KESTRO_QUEUE_TEST_PACKAGES[@]}"
windows=0
if kestro_install "${KESTRO_WINDOWS_PACKAGES[@]}" "${KESTRO_WINE_PACKAGES[@]}"; then
    windows=1
fi
say "=== packages in place ==="

jobs=$(nproc)
test_jobs=$((jobs * 3))
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

logs=$(mktemp -d)
background=()
cleanup() {
    local pid
    for pid in "${background[@]}"; do
        kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    done
    rm -rf "$logs"
}
trap cleanup EXIT

# build NAME COMMAND...: runs a build step now, in the foreground.
build() {
    say "=== $1: build ==="
    shift
    "$@"
}
# start NAME COMMAND...: starts a build step in the background at the lowest priority, its
# output in a log; finish NAME waits for it and shows the log when it failed.
declare -A pids
start() {
    local name=$1
    shift
    say "=== $name: build started beside the tests ==="
    # Its own session, so that a failure can stop all of it. Where the kernel groups the
    # processes of a session for scheduling (autogroup), the group is given the lowest priority
    # too: otherwise it would share the processors half and half with the tests.
    setsid -w nice -n 19 bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; "$@"' _ "$@" \
        >"$logs/$name.log" 2>&1 &
    pids[$name]=$!
    background+=("$!")
}
finish() {
    local name=$1
    if ! wait "${pids[$name]}"; then
        say "=== $name: build FAILED ==="
        cat "$logs/$name.log"
        exit 1
    fi
    say "=== $name: built ==="
}
cmake_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}
export -f cmake_build
export jobs
# What was skipped, for the last line.
skipped=()
run_tests() {
    say "=== $1: tests ==="
    # A build without any test is an error, not a pass.
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$test_jobs" --timeout 600 |
        tee "$logs/ctest.log"
    local test
    while IFS= read -r test; do
        skipped+=("$test in $1")
    done < <(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$logs/ctest.log")
}

# The soak, the package's test, the Windows tests under Wine and the fuzz targets run beside the
# rest, each with its output in a log shown when it ends.
# side NAME COMMAND...: starts it; collect NAME: waits for it, shows its log, stops the run
# when it failed.
declare -A side_pids
side() {
    local name=$1
    shift
    say "=== $name: started ==="
    setsid -w "$@" >"$logs/$name.log" 2>&1 &
    side_pids[$name]=$!
    background+=("$!")
}
collect() {
    local name=$1 status=0
    wait "${side_pids[$name]}" || status=$?
    say "=== $name ==="
    cat "$logs/$name.log"
    if [ "$status" -ne 0 ]; then
        say "=== $name: FAILED (exit $status) ==="
        exit 1
    fi
}
# The normal build is the package's own (Release, Debian's hardening flags) with the tests
# added, so that the package test below packs the very programs tested here. scripts/run.sh
# uses the same folder with the same options.
kestro_main_build_options
# The sanitizer build starts at once: at the lowest priority it takes what the first build
# leaves (its links, its serial steps) and then what the tests leave. Unoptimised: it compiles
# in less than half the time of -O1, and its tests mostly wait for the device all the same.
# Both sanitizer builds keep line tables only (-g1): their reports still name file and line.
start build-asan cmake_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DKESTRO_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-O0 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
build build cmake_build build "${KESTRO_MAIN_BUILD_OPTIONS[@]}"
run_tests build
# The README's first command, headless: the dialog finds the emulated device and closes.
say "=== scripts/run.sh --check ==="
scripts/run.sh --check
# The soak and the package's test need only the first build and mostly wait: they start now,
# beside the sanitizer builds' tests. The soak: every fault of the emulated device once, each
# with the one outcome it must give, and a clean job after each failure (about twenty jobs, two
# minutes). The random 200-job soak is a command of its own for longer runs:
# build/bench/soak/soak_write_job.
side soak build/bench/soak/soak_write_job --table --seed 1
# The Debian package made from the first build: lintian, its contents, and, as root (the
# README's command on a fresh machine), installing and removing it.
package_test=(scripts/package-test.sh --build-dir build)
[ "$(id -u)" -eq 0 ] && package_test+=(--install)
side package "${package_test[@]}"
finish build-asan

# ThreadSanitizer on the threaded core: the records, the links, the controller, the worker, the
# station (a controller and a worker per device, several at once) and the dialog's logic. It
# compiles beside the ASan+UBSan build's tests, alone: the bridges of those tests answer late
# when more builds share the machine with them, and their writes fail. The fuzz targets and the
# Windows build compile beside the ThreadSanitizer build's tests.
start build-tsan cmake_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DKESTRO_BUILD_BENCH=OFF \
    -DKESTRO_BUILD_APP=OFF "-DKESTRO_TEST_AREAS=common;eximage;link;device;cli;dialoglogic" \
    -DKESTRO_CLI_TESTS=station \
    "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=thread -fno-omit-frame-pointer"
run_tests build-asan
start build-fuzz scripts/fuzz.sh --build
if [ "$windows" -eq 1 ]; then
    start build-windows env KESTRO_WINDOWS_JOBS="$jobs" scripts/build-windows.sh
fi
finish build-tsan
run_tests build-tsan
finish build-fuzz

# Five seconds per fuzz target, beside the Windows tests under Wine (which mostly wait): both
# start once the sanitizer builds' tests are over, which are the most sensitive to a busy
# machine.
side fuzz scripts/fuzz.sh 5
if [ "$windows" -eq 1 ]; then
    finish build-windows
    side build-windows-tests env KESTRO_WINDOWS_JOBS="$jobs" scripts/build-windows.sh --test
fi
collect fuzz
collect soak
collect package
if grep -q '^Installation test skipped' "$logs/package.log"; then
    skipped+=("the package's installation test ($(sed -n 's/^Installation test skipped[:]* *//p' \
        "$logs/package.log" | head -1))")
fi
# The Windows build (MinGW-w64) with the core's, the emulator's, kestro-cli's and the dialog's
# tests under wine64.
if [ "$windows" -eq 1 ]; then
    collect build-windows-tests
    while IFS= read -r test; do
        skipped+=("$test under Wine")
    done < <(sed -n 's/^Skipped under Wine: //p' "$logs/build-windows-tests.log")
else
    say "=== build-windows: SKIPPED: MinGW-w64 or Wine could not be installed ==="
    skipped+=("the Windows build and its tests (MinGW-w64 or Wine could not be installed)")
fi
if [ "${#skipped[@]}" -eq 0 ]; then
    echo "All builds and tests passed; nothing was skipped."
else
    printf -v list '%s; ' "${skipped[@]}"
    echo "All builds and tests passed, but skipped: ${list%; }."
fi
