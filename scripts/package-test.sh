#!/usr/bin/env bash
# Builds the Debian package into a temporary folder and checks it: lintian finds no error (its
# warnings and remarks are printed), the control fields and the file list are as they should be.
# With --install (or CI=true), and only as root, it then installs the package with
# `apt-get install ./kestro_*.deb`, runs the installed programs, checks the installed files, and
# removes the package again together with any package that the installation brought in, so the
# machine is left as it was. --build-dir DIR packs that build folder (see scripts/package.sh).
# scripts/test.sh runs it once, on the build it has tested.
set -euo pipefail
cd "$(dirname "$0")/.."

install=""
package_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --install) install=1 ;;
    --build-dir)
        [ $# -ge 2 ] || { echo "usage: scripts/package-test.sh [--install] [--build-dir DIR]" >&2; exit 2; }
        package_args=(--build-dir "$(realpath -m "$2")")
        shift
        ;;
    *)
        echo "usage: scripts/package-test.sh [--install] [--build-dir DIR]" >&2
        exit 2
        ;;
    esac
    shift
done
[ "${CI:-}" = true ] && install=1

tmp=$(mktemp -d)
devsim_pid=""
# Set while the package this run installed is on the machine: whatever ends the script then
# (a failed check, an error, Ctrl+C), the package and what it brought in are purged.
installed=""
cleanup() {
    if [ -n "$devsim_pid" ]; then
        kill "$devsim_pid" 2>/dev/null || true
        wait "$devsim_pid" 2>/dev/null || true
    fi
    if [ -n "$installed" ]; then
        echo "Removing the package this run installed."
        DEBIAN_FRONTEND=noninteractive apt-get purge -y kestro >/dev/null 2>&1 || true
        installed_packages >"$tmp/after" 2>/dev/null || true
        mapfile -t added < <(comm -13 "$tmp/before" "$tmp/after" 2>/dev/null)
        if [ "${#added[@]}" -gt 0 ]; then
            DEBIAN_FRONTEND=noninteractive apt-get purge -y "${added[@]}" >/dev/null 2>&1 || true
        fi
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
status=0
# The packages installed on the machine, one name a line.
installed_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' |
        awk '$1 == "ii" { print $2 }' | sort
}
fail() {
    echo "FAIL: $*"
    status=1
}

echo "=== Debian package ==="
scripts/package.sh "${package_args[@]}" "$tmp" >"$tmp/package.log" 2>&1 || {
    cat "$tmp/package.log"
    echo "FAIL: scripts/package.sh"
    exit 1
}
mapfile -t debs < <(ls "$tmp"/kestro_*.deb)
[ "${#debs[@]}" -eq 1 ] || {
    echo "FAIL: expected one package, found: ${debs[*]}"
    exit 1
}
deb=${debs[0]}
version=$(sed -n 's/^project(kestro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
basename "$deb"

# lintian: errors fail the test; warnings and the rest are shown.
lintian --display-level '>=pedantic' --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$tmp/lintian.log" || true
if grep -q '^E: ' "$tmp/lintian.log"; then
    fail "lintian reports errors"
fi
grep -q '^[EWI]: \|^P: \|^N: ' "$tmp/lintian.log" || echo "lintian: nothing to report"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestro ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the project's is $version"
depends=$(field Depends)
for dep in fonts-wqy-microhei libqt6widgets6 libc6; do
    grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst postrm; do
    grep -qx "./$script" <<<"$control" || fail "no $script"
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
cli=""
grep -qx './usr/bin/kestro-cli' <<<"$contents" && cli=1
for path in ./usr/bin/kestro ./usr/bin/kestro-devsim \
    ./usr/share/applications/org.kestro.Kestro.desktop \
    ./usr/share/metainfo/org.kestro.Kestro.metainfo.xml ./usr/share/man/man1/kestro.1.gz \
    ./usr/share/man/man1/kestro-devsim.1.gz ./usr/share/doc/kestro/copyright \
    ./usr/share/icons/hicolor/48x48/apps/kestro.png \
    ./usr/share/icons/hicolor/128x128/apps/kestro.png \
    ./usr/share/icons/hicolor/256x256/apps/kestro.png; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
grep -qE '^\./usr/lib/udev/rules\.d/70-kestro\.rules$' <<<"$contents" ||
    fail "the package lacks the udev rule in /usr/lib/udev/rules.d"
dpkg-deb -x "$deb" "$tmp/x"
for program in "$tmp"/x/usr/bin/*; do
    case $(file -b "$program") in
    *"not stripped"*) fail "$(basename "$program") is not stripped" ;;
    esac
done

if [ -z "$install" ]; then
    echo "Installation test skipped (it changes the machine: as root, with --install or CI=true)."
elif [ "$(id -u)" -ne 0 ]; then
    echo "Installation test skipped: it needs root."
elif dpkg-query -W -f='${Status}' kestro 2>/dev/null | grep -q 'install ok installed'; then
    echo "Installation test skipped: a kestro package is installed already; it is left alone."
else
    echo "=== Installation ==="
    installed_packages >"$tmp/before"
    export DEBIAN_FRONTEND=noninteractive
    installed=1  # a half-done installation is removed too
    apt-get install -y "$deb" >"$tmp/apt.log" 2>&1 || {
        cat "$tmp/apt.log"
        fail "apt-get install $deb"
    }
    if [ "$status" -eq 0 ]; then
        export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config
        mkdir -p "$XDG_CONFIG_HOME"
        help=$(/usr/bin/kestro-devsim --help) || fail "kestro-devsim --help"
        grep -q '^Usage: kestro-devsim' <<<"$help" || fail "kestro-devsim --help: $help"
        # The log exists before the emulator starts: the loop below may read it before the
        # background process has opened it.
        : >"$tmp/devsim.log"
        /usr/bin/kestro-devsim --port 0 >"$tmp/devsim.log" 2>&1 &
        devsim_pid=$!
        port=""
        for _ in $(seq 50); do
            port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/devsim.log")
            [ -n "$port" ] && break
            sleep 0.1
        done
        [ -n "$port" ] ||
            fail "the installed kestro-devsim does not listen: $(cat "$tmp/devsim.log")"
        if [ -n "$cli" ]; then
            /usr/bin/kestro-cli --version || fail "kestro-cli --version"
            out=$(/usr/bin/kestro-cli info --port "$port" --wait 5 2>&1) ||
                fail "kestro-cli info: $out"
            echo "$out"
            grep -q 'APP:V1.02.03' <<<"$out" || fail "kestro-cli info does not show APP:V1.02.03"
        elif [ -n "$port" ]; then
            timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" ||
                fail "the installed kestro-devsim does not accept a connection"
        fi
        # The dialog starts from the installed path with the installed libraries and keeps
        # running (on Qt's offscreen platform) until it is stopped. It looks for the bridge on
        # the installed emulator's port, never on 8987, which another test may serve meanwhile.
        rc=0
        KESTRO_TEST_BRIDGE_PORT=${port:-1} HOME=$tmp XDG_CONFIG_HOME=$tmp/.config \
            QT_QPA_PLATFORM=offscreen timeout 3 /usr/bin/kestro >"$tmp/kestro.log" 2>&1 || rc=$?
        [ "$rc" -eq 124 ] || fail "the installed kestro ended with $rc: $(cat "$tmp/kestro.log")"
        rule=/usr/lib/udev/rules.d/70-kestro.rules
        tests/packaging/check-udev-rule.sh "$rule" || fail "the installed rule"
        tests/packaging/desktop-entry-test.sh /usr/share/applications/org.kestro.Kestro.desktop ||
            fail "the installed desktop entry"
        tests/packaging/metainfo-test.sh /usr/share/metainfo/org.kestro.Kestro.metainfo.xml \
            org.kestro.Kestro "$version" >/dev/null || fail "the installed metadata"
        for size in 48 128 256; do
            case $(file -b /usr/share/icons/hicolor/${size}x${size}/apps/kestro.png) in
            "PNG image data, $size x $size,"*) ;;
            *) fail "the installed icon at $size pixels" ;;
            esac
        done
        for page in kestro kestro-devsim $([ -n "$cli" ] && echo kestro-cli); do
            text=$(zcat "/usr/share/man/man1/$page.1.gz" | tr -d '\\')
            grep -qi "^\.TH $page " <<<"$text" || fail "the installed manual page of $page"
        done
        kill "$devsim_pid" 2>/dev/null || true
        wait "$devsim_pid" 2>/dev/null || true
        devsim_pid=""
        if [ "$status" -eq 0 ]; then
            echo "Installed programs ran: kestro-devsim on port $port$([ -n "$cli" ] &&
                echo ", kestro-cli info against it"), kestro on the offscreen platform."
            echo "Rule, desktop entry, metadata, icons and manual pages are in place."
        fi
    fi
    echo "=== Removal ==="
    apt-get purge -y kestro >>"$tmp/apt.log" 2>&1 || fail "apt-get purge kestro"
    installed=""
    installed_packages >"$tmp/after"
    # Packages the installation brought in (dependencies) go again.
    mapfile -t added < <(comm -13 "$tmp/before" "$tmp/after")
    if [ "${#added[@]}" -gt 0 ]; then
        echo "Removing what the installation brought in: ${added[*]}"
        apt-get purge -y "${added[@]}" >>"$tmp/apt.log" 2>&1 || fail "apt-get purge ${added[*]}"
    fi
    for path in /usr/bin/kestro /usr/bin/kestro-devsim /usr/lib/udev/rules.d/70-kestro.rules \
        /usr/share/applications/org.kestro.Kestro.desktop /usr/share/doc/kestro; do
        [ ! -e "$path" ] || fail "$path is still there after the removal"
    done
    installed_packages >"$tmp/after"
    cmp -s "$tmp/before" "$tmp/after" ||
        fail "installed packages differ from before: $(diff "$tmp/before" "$tmp/after" | tr '\n' ' ')"
fi

if [ "$status" -eq 0 ]; then
    echo "Package test passed."
fi
exit "$status"
