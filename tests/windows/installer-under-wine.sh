#!/usr/bin/env bash
# The Windows packages as a user meets them, under Wine.
#
# The zip: it holds exactly the programs, LICENSE and README.txt in one folder, the programs
# are 64-bit and import only DLLs that come with Windows or are in the package, LICENSE is the
# project's.
#
# The installer, in a Wine prefix made afresh: `/S` installs silently into
# C:\Program Files\Kestro the files of the zip and an uninstaller, makes the Start-menu link
# for all users and the uninstall key with its values, and nothing else in drive_c, HKLM\Software
# or HKCU; the installed kestro-cli.exe prints its version and kestro-devsim.exe its help. The
# uninstaller (`/S`; it goes on in a copy of itself, so the test waits until every process of
# the prefix has ended) leaves drive_c and the registry as they were before. A second round
# installs into a folder given with /D, uninstalls with the key's QuietUninstallString, and a
# file of the user's in the folder stays, with the folder.
#
# The icons: the installer's, the installed uninstall.exe's (a program of its own, made from the
# same script) and, with the dialog, kestro.exe's are the program's icon file ICON, image for
# image (pe-icons.py reads them from the programs' resources).
#
# A running program and an upgrade: an older version (0.9, made here by makensis from the same
# kestro.nsi, with a program kestro-retired.exe that this version no longer has) is installed
# and its kestro-devsim.exe started. While it runs, installing this version with /S and
# uninstalling with the key's QuietUninstallString both end with exit code 32 and change
# nothing in drive_c and the registry. Once it has ended, this version installs over 0.9:
# 0.9's uninstaller removes its files first, so the folder holds exactly this version's files.
# A file of the installation that cannot be removed keeps the uninstall key and the link (exit
# code 32); once it can go, the uninstaller leaves drive_c and the registry as they were before.
#
#   installer-under-wine.sh WINE OBJDUMP VERSION WITH_DIALOG LICENSE ZIP MAKENSIS NSI ICON [INSTALLER]
#
# WITH_DIALOG is 1 when the build has the dialog kestro.exe. NSI is packaging/windows/kestro.nsi.
# Without INSTALLER (no makensis)
# only the zip is checked and the test counts as skipped (exit 77). The Wine environment comes
# from the caller (CTest): WINEPREFIX must be this test's own, .../installer/prefix, as the
# test removes it and makes it anew.
set -uo pipefail
wine=$1
objdump=$2
version=$3
with_dialog=$4
license=$5
zip=$6
makensis=$7
nsi=$8
icon=$9
installer=${10:-}
pe_icons=$(dirname "$0")/pe-icons.py

case ${WINEPREFIX:-} in
*/installer/prefix) ;;
*)
    echo "FAIL: WINEPREFIX is '${WINEPREFIX:-}', not a prefix of this test's own (.../installer/prefix)"
    exit 1
    ;;
esac
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver) || {
    echo "FAIL: no wineserver beside $wine or on the PATH"
    exit 1
}
# Wine would make desktop entries of the Start-menu link for the (test's own) HOME: not wanted.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-wine-installer.XXXXXX")
status=0
devsim_pid=
cleanup() {
    if [ -n "$devsim_pid" ] && kill -0 "$devsim_pid" 2>/dev/null; then
        kill -KILL "$devsim_pid" 2>/dev/null
        wait "$devsim_pid" 2>/dev/null
    fi
    "$wineserver" -k >/dev/null 2>&1  # this prefix's server and whatever still runs in it
    rm -rf "$work"
    # The prefix stays for a look after a failure; the next run makes it anew anyway.
    [ "$status" -eq 0 ] && rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    status=1
    exit 1
}
cd "$work" || exit 1

# --- The zip
package=kestro-$version-windows-x86_64
files=(LICENSE README.txt kestro-cli.exe kestro-devsim.exe)
[ "$with_dialog" = 1 ] && files+=(kestro.exe)
sorted() { LC_ALL=C sort "$@"; }
expected=$({
    echo "$package/"
    printf "$package/%s\n" "${files[@]}"
} | sorted)
listed=$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
    "$zip" | sorted) || fail "cannot read $zip"
[ "$listed" = "$expected" ] ||
    fail "$(basename "$zip") holds"$'\n'"$listed"$'\n'"instead of"$'\n'"$expected"
python3 -m zipfile -e "$zip" unpacked || fail "cannot unpack $zip"
unpacked=$work/unpacked/$package
echo "$(basename "$zip"): ${files[*]} in $package/"

# DLLs that every 64-bit Windows has; any other DLL a program imports must be in the package.
system_dlls=" advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll \
dwmapi.dll gdi32.dll hid.dll imm32.dll iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll \
ole32.dll oleaut32.dll secur32.dll setupapi.dll shell32.dll shlwapi.dll ucrtbase.dll \
user32.dll uxtheme.dll version.dll winmm.dll ws2_32.dll "
for file in "${files[@]}"; do
    [[ $file == *.exe ]] || continue
    "$objdump" -f "$unpacked/$file" | grep -q 'file format pei-x86-64' ||
        fail "$file is not a 64-bit Windows program"
    dlls=$("$objdump" -p "$unpacked/$file" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        tr '[:upper:]' '[:lower:]' | sorted -u)
    [ -n "$dlls" ] || fail "objdump shows no imported DLL of $file"
    for dll in $dlls; do
        [[ $system_dlls == *" $dll "* || $dll == api-ms-win-* ]] && continue
        [ -n "$(find "$unpacked" -maxdepth 1 -iname "$dll")" ] ||
            fail "$file needs $dll, which is neither part of Windows nor in the package"
    done
    echo "$file imports $(echo "$dlls" | tr '\n' ' ')"
done
tr -d '\r' <"$unpacked/LICENSE" | cmp -s - "$license" || fail "LICENSE is not $license"
readme=$unpacked/README.txt
grep -q $'[^\r]$' "$readme" && fail "README.txt has lines without Windows line ends"
for text in "Kestro $version" 127.0.0.1:8987 kestro-cli.exe kestro-devsim.exe "uninstall.exe /S" \
    "kestro-setup-$version.exe /S" "$package.zip" LICENSE; do
    grep -qF "$text" "$readme" || fail "README.txt does not mention $text"
done
if [ "$with_dialog" = 1 ]; then
    grep -qF kestro.exe "$readme" || fail "README.txt does not mention kestro.exe"
fi

if [ -z "$installer" ]; then
    echo "SKIPPED: no installer to test (makensis was not found when the build was configured)"
    exit 77
fi

# --- The installer
"$objdump" -f "$installer" | grep -q 'file format pei-x86-64' ||
    fail "$(basename "$installer") is not a 64-bit Windows program (wine64 could not start it)"
python3 "$pe_icons" same "$icon" "$installer" >icons.out 2>&1 ||
    fail "the installer's icon is not Kestro's:"$'\n'"$(cat icons.out)"
echo "$(basename "$installer") has Kestro's icon: $(python3 "$pe_icons" list "$icon" | cut -d' ' -f1 | tr '\n' ' ')"

"$wineserver" -k >/dev/null 2>&1
rm -rf "$WINEPREFIX"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
"$wine" wineboot --init >wineboot.out 2>&1 || { cat wineboot.out; fail "wineboot --init"; }
"$wineserver" -w
drive_c=$WINEPREFIX/drive_c

# What a prefix holds: the paths under drive_c (without the temporary folders: the uninstaller
# leaves its copy there for the next start of Windows to remove), and the registry of the
# machine's software and of the user, as `reg export` writes them, without Wine's own keys
# (Software\Wine: Wine keeps settings of the running session there).
snapshot() {
    (cd "$drive_c" && find . -path './users/*/Temp/*' -prune -o -path './windows/temp/*' \
        -prune -o -print | sorted) >"$1.files"
    "$wine" reg export 'HKLM\Software' "$1.machine.reg" /y >/dev/null 2>&1 &&
        "$wine" reg export HKCU "$1.user.reg" /y >/dev/null 2>&1 ||
        fail "reg export"
    local part
    for part in machine user; do
        iconv -f UTF-16 -t UTF-8 "$1.$part.reg" | tr -d '\r' |
            awk '/^\[/ { wine = /^\[HKEY_[A-Z_]+\\Software\\Wine(\\|\])/ } !wine' >"$1.$part"
    done
}
same_as_before() {  # what after $1 differs from before the installation
    diff before.files "$1.files" >/dev/null || fail "$2 drive_c differs: $(diff before.files "$1.files")"
    diff before.machine "$1.machine" >/dev/null ||
        fail "$2 HKLM\\Software differs: $(diff before.machine "$1.machine")"
    diff before.user "$1.user" >/dev/null || fail "$2 HKCU differs: $(diff before.user "$1.user")"
}
snapshot before

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestro'
value() {  # the data of value $1 of the uninstall key, from `reg query`
    tr -d '\r' <key.out | sed -n "s/^    $1    REG_[A-Z_]*    //p"
}
link_path='ProgramData/Microsoft/Windows/Start Menu/Programs/Kestro.lnk'
target_file=README.txt
[ "$with_dialog" = 1 ] && target_file=kestro.exe

"$wine" "$installer" /S >install.out 2>&1 || { cat install.out; fail "$(basename "$installer") /S"; }
echo "$(basename "$installer") /S installed"
snapshot installed
installed=$drive_c/Program\ Files/Kestro
# Everything new in drive_c: the folder with the files and the uninstaller, the link.
expected=$({
    echo "./Program Files/Kestro"
    printf './Program Files/Kestro/%s\n' "${files[@]}" uninstall.exe
    echo "./$link_path"
} | sorted)
added=$(comm -13 before.files installed.files)
[ "$added" = "$expected" ] ||
    fail "the installation added to drive_c"$'\n'"$added"$'\n'"instead of"$'\n'"$expected"
comm -23 before.files installed.files | grep -q . && fail "the installation removed files"
for file in "${files[@]}"; do
    cmp -s "$unpacked/$file" "$installed/$file" || fail "the installed $file is not the zip's"
done
"$objdump" -f "$installed/uninstall.exe" | grep -q 'file format pei-x86-64' ||
    fail "uninstall.exe is not a 64-bit Windows program"
# The link for all users, to the dialog (or, in a build without it, the read-me).
grep -qaF "C:\\Program Files\\Kestro\\$target_file" "$drive_c/$link_path" ||
    fail "Kestro.lnk does not lead to C:\\Program Files\\Kestro\\$target_file"
echo "files in drive_c/Program Files/Kestro, $link_path -> $target_file"
icon_programs=("$installed/uninstall.exe")
[ "$with_dialog" = 1 ] && icon_programs+=("$installed/kestro.exe")
python3 "$pe_icons" same "$icon" "${icon_programs[@]}" >icons.out 2>&1 ||
    fail "not Kestro's icon:"$'\n'"$(cat icons.out)"
echo "Kestro's icon: the installed uninstall.exe$([ "$with_dialog" = 1 ] && echo " and kestro.exe")"

# The registry: the uninstall key and nothing else. Each line of the export with the key it
# belongs to in front, so that a value added to a key that was there before counts as well.
keyed() {  # keyed EXPORT: "[KEY]" for each key, "[KEY]<tab>LINE" for each of its lines
    awk '/^\[/ { key = $0; print key; next } NF { print key "\t" $0 }' "$1" | sorted
}
keyed before.machine >before.machine.keyed
keyed installed.machine >installed.machine.keyed
comm -23 before.machine.keyed installed.machine.keyed >removed.machine
[ -s removed.machine ] &&
    fail "the installation changed or removed in HKLM\\Software:"$'\n'"$(cat removed.machine)"
comm -13 before.machine.keyed installed.machine.keyed >added.machine
uninstall_key='[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestro]'
grep -q . added.machine || fail "the installation added nothing to HKLM\\Software"
awk -v key="$uninstall_key" 'index($0, key) != 1 || (length($0) > length(key) &&
    substr($0, length(key) + 1, 1) != "\t")' added.machine >outside.machine
[ -s outside.machine ] &&
    fail "the installation added more than the uninstall key:"$'\n'"$(cat outside.machine)"
diff before.user installed.user >/dev/null ||
    fail "the installation changed HKCU: $(diff before.user installed.user)"
"$wine" reg query "$key" >key.out 2>&1 || { cat key.out; fail "no key $key"; }
check_value() {
    [ "$(value "$1")" = "$2" ] || fail "$1 is '$(value "$1")', not '$2'"
}
check_value DisplayName Kestro
check_value DisplayVersion "$version"
check_value Publisher "The Kestro developers"
check_value InstallLocation 'C:\Program Files\Kestro'
check_value UninstallString '"C:\Program Files\Kestro\uninstall.exe"'
check_value QuietUninstallString '"C:\Program Files\Kestro\uninstall.exe" /S'
if [ "$with_dialog" = 1 ]; then
    check_value DisplayIcon 'C:\Program Files\Kestro\kestro.exe'
else
    check_value DisplayIcon 'C:\Program Files\Kestro\uninstall.exe'
fi
check_value NoModify 0x1
check_value NoRepair 0x1
# EstimatedSize in KiB: the folder's size.
bytes=$(find "$installed" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
size=$(value EstimatedSize)
[ -n "$size" ] && [ $((size)) -eq $((bytes / 1024)) ] ||
    fail "EstimatedSize is '$size', not $((bytes / 1024)) KiB ($bytes bytes)"
echo "uninstall key: DisplayName Kestro, DisplayVersion $version, EstimatedSize $((size)) KiB"

# The installed programs start with what the installation brought.
"$wine" 'C:\Program Files\Kestro\kestro-cli.exe' --version >cli.out 2>&1 ||
    { cat cli.out; fail "the installed kestro-cli.exe --version"; }
[ "$(tr -d '\r' <cli.out)" = "kestro-cli $version" ] ||
    fail "the installed kestro-cli.exe --version printed: $(cat cli.out)"
"$wine" 'C:\Program Files\Kestro\kestro-devsim.exe' --help >devsim.out 2>&1 ||
    { cat devsim.out; fail "the installed kestro-devsim.exe --help"; }
grep -q '^Usage: kestro-devsim' devsim.out || fail "kestro-devsim.exe --help printed: $(cat devsim.out)"
echo "installed: $(tr -d '\r' <cli.out); kestro-devsim.exe --help"

"$wine" 'C:\Program Files\Kestro\uninstall.exe' /S >uninstall.out 2>&1 ||
    { cat uninstall.out; fail "uninstall.exe /S"; }
"$wineserver" -w  # the uninstaller's copy of itself has ended
snapshot uninstalled
[ -e "$installed" ] && fail "C:\\Program Files\\Kestro is still there: $(ls -A "$installed")"
[ -e "$drive_c/$link_path" ] && fail "the Start-menu link is still there"
"$wine" reg query "$key" >/dev/null 2>&1 && fail "the key $key is still there"
same_as_before uninstalled "after uninstall.exe /S"
echo "uninstall.exe /S removed the files, the folder, the link and the key, and nothing else"

# --- Another folder, a file of the user's in it, and the key's QuietUninstallString.
"$wine" "$installer" /S '/D=C:\Apps\Kestro' >install.out 2>&1 ||
    { cat install.out; fail "$(basename "$installer") /S /D=C:\\Apps\\Kestro"; }
own=$drive_c/Apps/Kestro
[ "$(ls -A "$own" | sorted)" = "$(printf '%s\n' "${files[@]}" uninstall.exe | sorted)" ] ||
    fail "C:\\Apps\\Kestro holds: $(ls -A "$own")"
grep -qaF "C:\\Apps\\Kestro\\$target_file" "$drive_c/$link_path" ||
    fail "Kestro.lnk does not lead to C:\\Apps\\Kestro\\$target_file"
"$wine" reg query "$key" >key.out 2>&1 || { cat key.out; fail "no key $key"; }
check_value InstallLocation 'C:\Apps\Kestro'
quiet=$(value QuietUninstallString)
[ "$quiet" = '"C:\Apps\Kestro\uninstall.exe" /S' ] || fail "QuietUninstallString is '$quiet'"
echo "owner text" >"$own/owner.elg"
# As "Apps & features" runs it: the quoted program, then its options.
program=${quiet#\"}
program=${program%%\"*}
read -ra options <<<"${quiet##*\" }"
"$wine" "$program" "${options[@]}" >uninstall.out 2>&1 || { cat uninstall.out; fail "$quiet"; }
"$wineserver" -w
[ "$(ls -A "$own")" = owner.elg ] || fail "C:\\Apps\\Kestro holds after $quiet: $(ls -A "$own")"
[ "$(cat "$own/owner.elg")" = "owner text" ] || fail "the user's owner.elg changed"
[ -e "$drive_c/$link_path" ] && fail "the Start-menu link is still there after $quiet"
"$wine" reg query "$key" >/dev/null 2>&1 && fail "the key $key is still there after $quiet"
echo "/D=C:\\Apps\\Kestro, then $quiet: the user's owner.elg and its folder stay, the rest went"

# --- An older version, a running program, an upgrade.
rm -r "$drive_c/Apps" || fail "cannot remove C:\\Apps"  # the user's file of the round before
# 0.9: this version's files and kestro-retired.exe, made the way packaging/windows makes the
# installer (uninstall.exe first, then the installer carrying it).
older_stage=$work/older-stage
cp -r "$unpacked" "$older_stage" && cp "$unpacked/kestro-devsim.exe" "$older_stage/kestro-retired.exe" ||
    fail "cannot make the stage of 0.9"
older_files=("${files[@]}" kestro-retired.exe)
{
    echo '!macro KESTRO_FILES OPERATION'
    printf '  !insertmacro ${OPERATION} "%s"\n' "${older_files[@]}"
    echo '!macroend'
} >older-files.nsh
older_options=(-V2 -WX -INPUTCHARSET UTF8 -DVERSION=0.9 -DFILE_VERSION=0.9.0.0
    "-DFILES=$work/older-files.nsh" "-DSTAGE=$older_stage")
[ "$with_dialog" = 1 ] && older_options+=(-DDIALOG)
"$makensis" "${older_options[@]}" -DUNINSTALLER "-DOUTFILE=$work/uninstall-0.9.exe" "$nsi" \
    >makensis.out 2>&1 &&
    "$makensis" "${older_options[@]}" "-DUNINSTALL_EXE=$work/uninstall-0.9.exe" \
        "-DOUTFILE=$work/kestro-setup-0.9.exe" "$nsi" >>makensis.out 2>&1 ||
    { cat makensis.out; fail "makensis could not make kestro-setup-0.9.exe"; }
"$wine" kestro-setup-0.9.exe /S >install.out 2>&1 || { cat install.out; fail "kestro-setup-0.9.exe /S"; }
[ "$(ls -A "$installed" | sorted)" = "$(printf '%s\n' "${older_files[@]}" uninstall.exe | sorted)" ] ||
    fail "0.9 installed: $(ls -A "$installed")"
"$wine" reg query "$key" >key.out 2>&1 || { cat key.out; fail "no key $key after installing 0.9"; }
check_value DisplayVersion 0.9
cp "$installed/uninstall.exe" uninstall-0.9-installed.exe
snapshot older
echo "kestro-setup-0.9.exe /S installed 0.9 with kestro-retired.exe"

# The installed kestro-devsim.exe runs (its storage outside the prefix).
storage_path=$(printf 'Z:%s' "$work/storage.bin" | tr / '\\')
"$wine" 'C:\Program Files\Kestro\kestro-devsim.exe' --port 0 --storage "$storage_path" \
    >devsim.out 2>&1 &
devsim_pid=$!
for _ in $(seq 1 600); do
    grep -q '^listening on' devsim.out && break
    kill -0 "$devsim_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^listening on' devsim.out || { cat devsim.out; fail "the installed kestro-devsim.exe did not start"; }
echo "C:\\Program Files\\Kestro\\kestro-devsim.exe runs"

# Refused while it runs: the exit code 32 (ERROR_SHARING_VIOLATION), and nothing changed.
unchanged_since_older() {  # unchanged_since_older WHAT
    snapshot "$1"
    diff older.files "$1.files" >/dev/null || fail "$1: drive_c changed: $(diff older.files "$1.files")"
    diff older.machine "$1.machine" >/dev/null ||
        fail "$1: HKLM\\Software changed: $(diff older.machine "$1.machine")"
    diff older.user "$1.user" >/dev/null || fail "$1: HKCU changed: $(diff older.user "$1.user")"
    cmp -s uninstall-0.9-installed.exe "$installed/uninstall.exe" || fail "$1: uninstall.exe changed"
    "$wine" reg query "$key" >key.out 2>&1 || fail "$1: the key $key is gone"
    check_value DisplayVersion 0.9
}
"$wine" "$installer" /S >install.out 2>&1
code=$?
[ "$code" -eq 32 ] ||
    fail "$(basename "$installer") /S over a running kestro-devsim.exe ended with $code, not 32"
unchanged_since_older refused-install
echo "$(basename "$installer") /S while it runs: exit code 32, nothing changed"
"$wine" reg query "$key" >key.out 2>&1
quiet=$(value QuietUninstallString)
program=${quiet#\"}
program=${program%%\"*}
read -ra options <<<"${quiet##*\" }"
"$wine" "$program" "${options[@]}" >uninstall.out 2>&1
code=$?
[ "$code" -eq 32 ] || fail "$quiet while kestro-devsim.exe runs ended with $code, not 32"
unchanged_since_older refused-uninstall
echo "$quiet while it runs: exit code 32, nothing changed"

kill -INT "$devsim_pid"
wait "$devsim_pid" || fail "kestro-devsim.exe did not end cleanly on Ctrl+C"
devsim_pid=
"$wineserver" -w

# The upgrade: 0.9's files go, kestro-retired.exe with them; this version's come.
"$wine" "$installer" /S >install.out 2>&1 || { cat install.out; fail "$(basename "$installer") /S over 0.9"; }
"$wineserver" -w
[ "$(ls -A "$installed" | sorted)" = "$(printf '%s\n' "${files[@]}" uninstall.exe | sorted)" ] ||
    fail "after the upgrade from 0.9 C:\\Program Files\\Kestro holds: $(ls -A "$installed")"
for file in "${files[@]}"; do
    cmp -s "$unpacked/$file" "$installed/$file" || fail "after the upgrade $file is not the zip's"
done
"$wine" reg query "$key" >key.out 2>&1 || { cat key.out; fail "no key $key after the upgrade"; }
check_value DisplayVersion "$version"
snapshot upgraded
diff installed.files upgraded.files >/dev/null ||
    fail "the upgrade left drive_c unlike a new installation: $(diff installed.files upgraded.files)"
echo "$(basename "$installer") /S over 0.9: exactly this version's files, DisplayVersion $version"
# A file that cannot be removed (README.txt replaced by a folder of that name, which Delete
# leaves): uninstall.exe removes what it can and ends with 32, and the key and the link stay,
# so that Kestro can be uninstalled again; once the file can go, that removes the rest.
rm "$installed/README.txt" && mkdir "$installed/README.txt" && touch "$installed/README.txt/in-use" ||
    fail "cannot put a folder in the place of README.txt"
"$wine" 'C:\Program Files\Kestro\uninstall.exe' /S >uninstall.out 2>&1
code=$?
[ "$code" -eq 32 ] || fail "uninstall.exe /S with README.txt irremovable ended with $code, not 32"
"$wine" reg query "$key" >/dev/null 2>&1 || fail "the key went, though README.txt stayed"
[ -e "$drive_c/$link_path" ] || fail "the Start-menu link went, though README.txt stayed"
[ -e "$installed/uninstall.exe" ] || fail "uninstall.exe went, though README.txt stayed"
echo "uninstall.exe /S with README.txt irremovable: exit code 32, the key and the link stay"
rm -r "$installed/README.txt"
"$wine" 'C:\Program Files\Kestro\uninstall.exe' /S >uninstall.out 2>&1 ||
    { cat uninstall.out; fail "uninstall.exe /S after the upgrade"; }
"$wineserver" -w
snapshot upgraded-uninstalled
same_as_before upgraded-uninstalled "after the upgrade and uninstall.exe /S"
echo "uninstall.exe /S after the upgrade: drive_c and the registry as before"
echo "installer: all checks passed"
