#!/usr/bin/env bash
# The desktop entry passes desktop-file-validate without a single remark and starts the dialog
# by its installed name with its installed icon: desktop-entry-test.sh FILE.
set -uo pipefail
file=$1
command -v desktop-file-validate >/dev/null ||
    { echo "FAIL: desktop-file-validate is missing (Debian package desktop-file-utils)"; exit 1; }
status=0
out=$(desktop-file-validate "$file" 2>&1)
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
    echo "FAIL: desktop-file-validate $file (exit $rc):"
    echo "$out"
    status=1
fi
# Keys of the [Desktop Entry] group, as KEY=VALUE lines.
entry=$(awk '/^\[/ { group = $0; next } group == "[Desktop Entry]" && /=/' "$file")
for want in Type=Application Name=Kestro Exec=kestro Icon=kestro Terminal=false; do
    grep -qxF "$want" <<<"$entry" || { echo "FAIL: $file lacks $want"; status=1; }
done
for key in Comment Categories; do
    grep -qE "^$key=.+" <<<"$entry" || { echo "FAIL: $file has no $key"; status=1; }
done
[ "$status" -eq 0 ] && echo "desktop entry: ok"
exit "$status"
