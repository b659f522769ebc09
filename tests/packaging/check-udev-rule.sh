#!/usr/bin/env bash
# Checks the text of a udev rules file for Kestro's device: check-udev-rule.sh FILE.
# Every rule must match only hidraw nodes of vendor 16c0, product 06f5 (sysfs writes the ids in
# lower case, so "16C0" would never match) and add the tag "uaccess"; no rule may set a mode
# that lets everybody write. Prints the first fault and exits 1; exits 0 when the file is sound.
set -uo pipefail
file=$1
fail() {
    echo "$file: $*" >&2
    exit 1
}
[ -r "$file" ] || fail "cannot be read"

required=('SUBSYSTEM=="hidraw"' 'ATTRS{idVendor}=="16c0"' 'ATTRS{idProduct}=="06f5"'
    'TAG+="uaccess"')
rules=0
line_no=0
while IFS= read -r line || [ -n "$line" ]; do
    line_no=$((line_no + 1))
    stripped=${line#"${line%%[![:space:]]*}"}
    [ -z "$stripped" ] && continue
    [ "${stripped:0:1}" = "#" ] && continue
    [ "${line: -1}" = "\\" ] && fail "line $line_no: continued lines are not expected"
    rules=$((rules + 1))
    # The rule's keys, one per line: KEY or KEY{attr}, operator, quoted value.
    op='(==|!=|\+=|-=|:=|=)'
    mapfile -t keys < <(grep -oE "[A-Za-z_]+(\\{[^}]*\\})?[[:space:]]*${op}[[:space:]]*\"[^\"]*\"" \
        <<<"$stripped" | sed -E "s/[[:space:]]*${op}[[:space:]]*/\\1/")
    for want in "${required[@]}"; do
        found=""
        for key in "${keys[@]}"; do
            [ "$key" = "$want" ] && found=1
        done
        [ -n "$found" ] || fail "line $line_no: lacks $want"
    done
    for key in "${keys[@]}"; do
        if [[ $key =~ ^MODE(=|:=)\"([0-7]+)\"$ ]]; then
            mode=${BASH_REMATCH[2]}
            others=${mode: -1}
            case $others in
            2 | 3 | 6 | 7) fail "line $line_no: $key lets everybody write to the device" ;;
            esac
        fi
    done
done <"$file"
[ "$rules" -gt 0 ] || fail "holds no rule"
exit 0
