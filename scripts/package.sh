#!/usr/bin/env bash
# Builds the Debian package of Kestro and writes kestro_<version>_<arch>.deb into OUTPUT_FOLDER
# (default: the current folder):
#
#   scripts/package.sh [--build-dir DIR] [OUTPUT_FOLDER]
#
# The programs are a Release build with Debian's hardening flags (kestro_package_options in
# scripts/deps.sh), by default in build-package/ without tests and benchmarks. --build-dir
# packs a build folder that has the same options and may have the tests as well; the test
# command packs the build it has just tested that way. CPack strips the programs and asks
# dpkg-shlibdeps for their library dependencies. The AppStream metadata's web addresses come
# from KESTRO_HOMEPAGE_URL and KESTRO_SCREENSHOT_URL when they are set.
set -euo pipefail
build=""
extra=(-DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF)
out_arg=""
while [ $# -gt 0 ]; do
    case $1 in
    --build-dir)
        [ $# -ge 2 ] || { echo "usage: $0 [--build-dir DIR] [OUTPUT_FOLDER]" >&2; exit 2; }
        build=$2
        extra=()
        shift 2
        ;;
    -*) echo "usage: $0 [--build-dir DIR] [OUTPUT_FOLDER]" >&2; exit 2 ;;
    *)
        [ -z "$out_arg" ] || { echo "usage: $0 [--build-dir DIR] [OUTPUT_FOLDER]" >&2; exit 2; }
        out_arg=$1
        shift
        ;;
    esac
done
out=$(realpath -m "${out_arg:-.}")
[ -z "$build" ] || build=$(realpath -m "$build")
cd "$(dirname "$0")/.."
[ -n "$build" ] || build=build-package
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_PACKAGE_PACKAGES[@]}"

kestro_package_options
options=("${KESTRO_PACKAGE_OPTIONS[@]}" "${extra[@]}")
# Its own folder may use the compiler cache; a given folder is built as it was configured.
if [ "${#extra[@]}" -gt 0 ] && command -v ccache >/dev/null; then
    options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out/_CPack" >/dev/null)
mv "$out"/_CPack/kestro_*.deb "$out"/
rm -rf "$out/_CPack"
ls "$out"/kestro_*.deb
