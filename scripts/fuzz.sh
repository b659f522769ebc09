#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan+UBSan, folder build-fuzz) and runs each for the
# given number of seconds, one after the other:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 10 seconds, every target)
#   scripts/fuzz.sh --build                   (only build them)
#
# Prints per target the executions, executions per second, coverage and any crash, and exits
# non-zero when a target crashed, hung or ran out of memory. New corpus entries go to
# build-fuzz/corpus/<target> (the committed seeds in fuzz/corpus are only read); a failing input
# is saved as build-fuzz/artifacts/<target>/crash-* (or timeout-*, oom-*, leak-*). Every run's
# executions are added up in build-fuzz/executions.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_FUZZ_PACKAGES[@]}"

build_only=0
if [ "${1:-}" = --build ]; then
    build_only=1
    shift
fi
seconds=${1:-10}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
    exit 2
fi

dir=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
[ "$build_only" -eq 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$dir"/fuzz/fuzz_*; do
        [ -x "$f" ] && targets+=("$(basename "$f")")
    done
fi

# Inputs as large as the files these targets read, and a little more.
max_len() {
    case $1 in
        fuzz_config_file) echo 42000 ;;
        fuzz_logo_file | fuzz_logo_decoder) echo 30000 ;;
        *) echo 4096 ;;
    esac
}

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export QT_QPA_PLATFORM=offscreen

failed=0
printf '%-24s %12s %10s %8s  %s\n' target executions exec/s cov result
for t in "${targets[@]}"; do
    bin=$dir/fuzz/$t
    if [ ! -x "$bin" ]; then
        echo "$t: not built" >&2
        failed=1
        continue
    fi
    work=$dir/corpus/$t
    artifacts=$dir/artifacts/$t
    log=$dir/logs/$t.log
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
          -max_len="$(max_len "$t")" -artifact_prefix="$artifacts/")
    [ -f fuzz/dict/$t.dict ] && args+=(-dict=fuzz/dict/$t.dict)
    seeds=()
    [ -d fuzz/corpus/$t ] && seeds=(fuzz/corpus/$t)
    status=0
    "$bin" "${args[@]}" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?

    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    result=ok
    if [ "$status" -ne 0 ]; then
        result="FAILED (exit $status): $(grep -m1 -E 'ERROR: |check failed|==[0-9]+==' "$log" || true)"
        saved=$(ls -t "$artifacts" 2>/dev/null | head -1)
        [ -n "$saved" ] && result+=" input $artifacts/$saved"
        failed=1
    fi
    printf '%-24s %12s %10s %8s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "$result"
    echo -e "$t\t${runs:-0}\t$seconds\t$(date -u +%FT%TZ)" >>"$dir/executions.tsv"
done

if [ -f "$dir/executions.tsv" ]; then
    echo "Executions over all runs (build-fuzz/executions.tsv):"
    awk -F'\t' '{n[$1]+=$2; s[$1]+=$3} END {for (t in n) printf "  %-24s %12d in %d s\n", t, n[t], s[t]}' \
        "$dir/executions.tsv" | sort
fi
[ "$failed" -eq 0 ] || { echo "A fuzz target failed; logs in $dir/logs." >&2; exit 1; }
