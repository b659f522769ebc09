#!/usr/bin/env bash
# The AppStream metadata passes `appstreamcli validate --no-net` (remarks of the levels info
# and pedantic are printed, not counted) and names the program, its desktop entry, the device's
# modalias and the project's version: metainfo-test.sh FILE APP_ID VERSION.
set -uo pipefail
file=$1
id=$2
version=$3
command -v appstreamcli >/dev/null ||
    { echo "FAIL: appstreamcli is missing (Debian package appstream)"; exit 1; }
status=0
if ! appstreamcli validate --no-net --pedantic "$file"; then
    echo "FAIL: appstreamcli validate --no-net $file"
    status=1
fi
has() {
    grep -qF "$1" "$file" || { echo "FAIL: $file lacks $1"; status=1; }
}
has "<id>$id</id>"
has "<launchable type=\"desktop-id\">$id.desktop</launchable>"
has "<modalias>usb:v16C0p06F5d*</modalias>"
has "<release version=\"$version\""
has '<image>https://'
[ "$status" -eq 0 ] && echo "metadata: ok"
exit "$status"
