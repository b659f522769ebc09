#!/usr/bin/env bash
# Builds the Debian package of Kestro: scripts/package.sh [OUTPUT_FOLDER] (default: the
# current folder) writes kestro_<version>_<arch>.deb there. A Release build in build-package/
# with Debian's hardening flags, without tests and benchmarks; CPack strips the programs and
# asks dpkg-shlibdeps for their library dependencies. The AppStream metadata's web addresses
# come from KESTRO_HOMEPAGE_URL and KESTRO_SCREENSHOT_URL when they are set.
set -euo pipefail
out=$(realpath -m "${1:-.}")
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestro_install "${KESTRO_BUILD_PACKAGES[@]}" "${KESTRO_PACKAGE_PACKAGES[@]}"

build="build-package"
options=(-DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF
    -DCMAKE_INSTALL_PREFIX=/usr)
if command -v ccache >/dev/null; then
    options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
for var in KESTRO_HOMEPAGE_URL KESTRO_SCREENSHOT_URL KESTRO_MAINTAINER; do
    if [ -n "${!var:-}" ]; then
        options+=("-D$var=${!var}")
    fi
done
# Debian's compiler and linker flags with every hardening feature (stack protector, fortified
# functions, read-only relocations bound at start); CMake adds -O3 -DNDEBUG for Release after
# them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
options+=("-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")

cmake -S . -B "$build" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out/_CPack" >/dev/null)
mv "$out"/_CPack/kestro_*.deb "$out"/
rm -rf "$out/_CPack"
ls "$out"/kestro_*.deb
