#!/usr/bin/env bash
# Installs the build into a temporary folder (DESTDIR, prefix /usr) and checks what a package or
# `cmake --install` puts on a machine: the programs, the udev rule in udev's folder, the desktop
# entry, the icon at every hicolor size, the metadata (with appstreamcli validate-tree, which
# also checks that the metadata's desktop entry and icon are there), the manual pages and the
# Debian documentation files.
# install-tree-test.sh BUILD_DIR APP_ID WITH_APP(0|1) WITH_CLI(0|1)
set -uo pipefail
build=$1
id=$2
with_app=$3
with_cli=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
    echo "FAIL: cmake --install:"
    cat "$tmp/install.log"
    exit 1
fi
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
usr=$root/usr
for program in kestro-devsim $([ "$with_app" = 1 ] && echo kestro) \
    $([ "$with_cli" = 1 ] && echo kestro-cli); do
    [ -x "$usr/bin/$program" ] || fail "/usr/bin/$program is missing"
done
# udev's folder depends on the machine (pkg-config's udevdir); it is below the prefix.
rule=$(find "$usr" -path '*/udev/rules.d/70-kestro.rules')
[ -n "$rule" ] || fail "70-kestro.rules is not in a udev rules.d folder below /usr"
[ -f "$usr/share/applications/$id.desktop" ] || fail "the desktop entry is missing"
[ -f "$usr/share/metainfo/$id.metainfo.xml" ] || fail "the metadata are missing"
for page in kestro kestro-devsim $([ "$with_cli" = 1 ] && echo kestro-cli); do
    gz=$usr/share/man/man1/$page.1.gz
    if ! gzip -t "$gz" 2>/dev/null; then
        fail "/usr/share/man/man1/$page.1.gz is missing or not gzip"
    elif ! zcat "$gz" | tr -d '\\' | grep -i "^\.TH $page " >/dev/null; then
        fail "$page.1.gz does not begin the manual page of $page"
    fi
done
# kestro-cli's page is made from its --help: every command is in it, logo convert included.
if [ "$with_cli" = 1 ]; then
    page=$(zcat "$usr/share/man/man1/kestro-cli.1.gz" 2>/dev/null | tr -d '\\')
    for command in devices info write erase read verify station "config new" "config show" "config check" \
        "config block" "logo convert"; do
        grep -q "^ *$command" <<<"$page" ||
            fail "the kestro-cli manual page does not list $command"
    done
fi
for f in copyright changelog.gz; do
    [ -f "$usr/share/doc/kestro/$f" ] || fail "/usr/share/doc/kestro/$f is missing"
done
if [ "$with_app" = 1 ]; then
    for size in 48 128 256; do
        icon=$usr/share/icons/hicolor/${size}x${size}/apps/kestro.png
        if [ ! -f "$icon" ]; then
            fail "the icon at $size pixels is missing"
        elif ! file -b "$icon" | grep "^PNG image data, $size x $size," >/dev/null; then
            fail "the icon at $size pixels is: $(file -b "$icon")"
        fi
    done
    # The metadata, the desktop entry and the icons together, as a software centre sees them.
    if ! appstreamcli validate-tree --no-net "$root" >"$tmp/tree.log" 2>&1; then
        fail "appstreamcli validate-tree:"
        cat "$tmp/tree.log"
    fi
fi
[ "$status" -eq 0 ] && echo "install tree: ok ($(find "$root" -type f | wc -l) files)"
exit "$status"
