# Installs the Debian packages the build, the tests and the dialog need. Sourced by the two
# README commands. Runs apt-get only when something is missing, with one update first.

kestro_missing_packages() {
    local p missing=()
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    echo "${missing[@]}"
}

kestro_install() {
    local missing
    missing=$(kestro_missing_packages "$@")
    [ -z "$missing" ] && return 0
    echo "Installing: $missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    # The package lists are fetched once per run, also across the scripts this one calls.
    if [ -z "${KESTRO_APT_UPDATED:-}" ]; then
        $sudo apt-get update -qq
        export KESTRO_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    $sudo apt-get install -y --no-install-recommends $missing
}

# Everything needed to build and run the tool and its emulated device.
KESTRO_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
    qt6-base-dev libgl-dev fonts-wqy-microhei libcli11-dev nlohmann-json3-dev help2man python3-pil libudev-dev
    libpq-dev)
# The shared queue's tests and bench start a PostgreSQL 15 server of their own (no service is
# started; the programs in /usr/lib/postgresql/15/bin are run on a scratch folder).
KESTRO_QUEUE_TEST_PACKAGES=(postgresql-15)
# The kernel test of the HID path boots a kernel under QEMU.
KESTRO_KERNEL_PACKAGES=(qemu-system-x86 busybox-static cpio)
# A display for the dialog on a machine without one, and the input tool the end-to-end test of
# the dialog drives it with.
KESTRO_DISPLAY_PACKAGES=(xvfb xauth xdotool)
# The terminal the station's view is tested in.
KESTRO_TERMINAL_PACKAGES=(tmux)
# The picture of the station's view: its tmux session shown by an xterm on a virtual display
# and grabbed from there (xwd), turned into PNG (ImageMagick).
KESTRO_STATION_PICTURE_PACKAGES=(tmux xvfb xauth xterm x11-apps imagemagick fonts-dejavu-core)
# The Debian package and its checks: dpkg-shlibdeps (dpkg-dev, with file) finds the package's
# library dependencies, lintian checks the package, desktop-file-validate (desktop-file-utils)
# and appstreamcli (appstream) the desktop entry and the metadata, file the icons' sizes.
KESTRO_PACKAGE_PACKAGES=(dpkg-dev lintian desktop-file-utils appstream file)
# The Windows build (MinGW-w64 with POSIX threads) and Wine to run its tests; GoogleTest is
# built from Debian's sources by the cross compiler. NSIS (makensis) makes the installer.
KESTRO_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest cmake
    ninja-build nsis)
KESTRO_WINE_PACKAGES=(wine64)
# The fuzz targets: clang 14 with its sanitizer and libFuzzer runtimes.
KESTRO_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# The CMake options of the programs as the Debian package ships them, in KESTRO_PACKAGE_OPTIONS:
# a Release build for /usr with Debian's compiler and linker flags and every hardening feature
# (stack protector, fortified functions, read-only relocations bound at start; CMake adds -O3
# -DNDEBUG after them), and the AppStream addresses and maintainer when they are set.
kestro_package_options() {
    local var
    KESTRO_PACKAGE_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr)
    for var in KESTRO_HOMEPAGE_URL KESTRO_SCREENSHOT_URL KESTRO_MAINTAINER; do
        if [ -n "${!var:-}" ]; then
            KESTRO_PACKAGE_OPTIONS+=("-D$var=${!var}")
        fi
    done
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    KESTRO_PACKAGE_OPTIONS+=(
        "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
        "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
}

# The options of the main build folder build/, shared by scripts/test.sh and scripts/run.sh so
# that either one after the other starts without rebuilding: the package's own programs with
# the tests, the benchmarks and the kernel test added. In KESTRO_MAIN_BUILD_OPTIONS.
kestro_main_build_options() {
    kestro_package_options
    KESTRO_MAIN_BUILD_OPTIONS=("${KESTRO_PACKAGE_OPTIONS[@]}" -DKESTRO_BUILD_TESTS=ON
        -DKESTRO_BUILD_BENCH=ON -DKESTRO_KERNEL_TESTS=ON)
}
