#!/usr/bin/env bash
# Cross-builds the core, kestro-devsim and kestro-cli for 64-bit Windows with MinGW-w64 into
# build-windows/ (the Qt dialog is not part of it), with the installer
# kestro-setup-<version>.exe (NSIS) and the portable kestro-<version>-windows-x86_64.zip of
# the programs, and, with --test, runs the Windows test programs under Wine (the installer's
# test installs and uninstalls it there). Installs the MinGW-w64 compiler, NSIS and Wine with
# apt-get when missing.
#
#   scripts/build-windows.sh           # build only: the programs, the installer and the zip
#   scripts/build-windows.sh --test    # and run the tests under wine64
#
# Wine runs with its own prefix and HOME inside the build folder, so nothing is written into
# the home folder of whoever runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

run_tests=0
for arg in "$@"; do
    case $arg in
        --test) run_tests=1 ;;
        *) echo "usage: $0 [--test]" >&2; exit 2 ;;
    esac
done

dir=build-windows
jobs=${KESTRO_WINDOWS_JOBS:-2}

kestro_install "${KESTRO_WINDOWS_PACKAGES[@]}"
if [ "$run_tests" -eq 1 ]; then
    kestro_install "${KESTRO_WINE_PACKAGES[@]}"
fi

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=toolchains/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_APP=OFF -DKESTRO_BUILD_BENCH=OFF \
    "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
# The default build makes the packages too (packaging/windows).
version=$(sed -n 's/^project(kestro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for package in "$dir/kestro-setup-$version.exe" "$dir/kestro-$version-windows-x86_64.zip"; do
    [ -f "$package" ] || { echo "$package was not made" >&2; exit 1; }
    echo "$package"
done

[ "$run_tests" -eq 1 ] || exit 0

# The same Wine environment as the tests' (tests/WindowsTests.cmake): a prefix and a HOME of
# their own in the build folder.
wine_dir=$PWD/$dir/wine
mkdir -p "$wine_dir/home"
export WINEPREFIX=$wine_dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    HOME=$wine_dir/home XDG_CONFIG_HOME=$wine_dir/home/.config \
    XDG_CACHE_HOME=$wine_dir/home/.cache XDG_DATA_HOME=$wine_dir/home/.local/share
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# The prefix is made once (about half a minute); one wineserver then serves every test
# program, so each starts in well under a second.
# The persistent server first: wineboot would otherwise start one of its own, and a second
# "wineserver -p" for the same prefix is refused.
"$wineserver" -p >/dev/null 2>&1 || true
"$wine" wineboot --init >/dev/null 2>&1 || true
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# The programs side by side, two per processor: they mostly wait for the device's pauses.
junit=$PWD/$dir/wine-tests.xml
rm -f "$junit"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$((jobs * 2))" --timeout 300 \
    --output-junit "$junit"
# What was skipped under Wine, one line each (scripts/test.sh names them in its last line): a
# whole test that ctest skipped (the installer test's exit 77) and a single case that a test
# program skipped (GTEST_SKIP; each program is one test here, so ctest counts it as passed).
sed -n 's/.*<testcase name="\([^"]*\)".*status="notrun".*/Skipped under Wine: \1/p' "$junit"
sed -n 's/.*\[  SKIPPED \] \([A-Za-z0-9_/]*\.[A-Za-z0-9_/.]*\).*/Skipped under Wine: \1/p' "$junit" |
    sort -u
