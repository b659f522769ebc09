#!/usr/bin/env bash
# The installed udev rule passes check-udev-rule.sh, and the check finds each fault of a table
# of broken rules (so a passing check means something).
set -uo pipefail
here=$(dirname "$0")
rule=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

if ! out=$("$here/check-udev-rule.sh" "$rule" 2>&1); then
    echo "FAIL: the rule $rule: $out"
    status=1
fi
grep -q 'MODE="0666"' "$rule" && { echo "FAIL: $rule holds MODE=\"0666\""; status=1; }

good='SUBSYSTEM=="hidraw", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="06f5", TAG+="uaccess"'
# name | rules file text
cases=(
    "world-writable mode|$good, MODE=\"0666\""
    "world-writable mode without the leading zero|$good, MODE=\"666\""
    "vendor in upper case|${good/16c0/16C0}"
    "product missing|SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"16c0\", TAG+=\"uaccess\""
    "no uaccess tag|${good/TAG+=\"uaccess\"/GROUP=\"plugdev\"}"
    "tag assigned instead of added|${good/TAG+=/TAG=}"
    "vendor assigned instead of compared|${good/ATTRS\{idVendor\}==/ATTRS{idVendor}=}"
    "usb instead of hidraw|${good/hidraw/usb}"
    "a second rule for every hidraw node|$good
SUBSYSTEM==\"hidraw\", TAG+=\"uaccess\""
    "only comments|# $good"
)
for c in "${cases[@]}"; do
    name=${c%%|*}
    printf '%s\n' "${c#*|}" >"$tmp/bad.rules"
    if "$here/check-udev-rule.sh" "$tmp/bad.rules" 2>"$tmp/why"; then
        echo "FAIL: the check passes a rule with a fault: $name"
        status=1
    else
        echo "refused ($name): $(cat "$tmp/why")"
    fi
done
# A sound rule with comments and a group passes.
printf '# comment\n\n%s, GROUP="plugdev", MODE="0660"\n' "$good" >"$tmp/ok.rules"
"$here/check-udev-rule.sh" "$tmp/ok.rules" || { echo "FAIL: a sound rule is refused"; status=1; }
[ "$status" -eq 0 ] && echo "udev rule: ok (${#cases[@]} broken variants refused)"
exit "$status"
