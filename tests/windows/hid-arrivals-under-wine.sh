#!/usr/bin/env bash
# How kestro-cli.exe learns of HID arrivals, seen from Wine's side. Wine plugs no device in on
# cue, so the test watches the calls the program makes into Windows instead (Wine's relay trace
# of its own process):
#
# - `devices -v` names a monitor (the configuration manager's notification, or the notification
#   window where cfgmgr32.dll has no CM_Register_Notification, as in Wine 8), and with
#   KESTRO_HID_ARRIVALS=timed the timed search.
# - `--link hid info --wait 2` with no device: the program registers for the HID interface
#   class once (CM_Register_Notification or RegisterDeviceNotificationW, which succeeds),
#   searches the HID interfaces once (through SetupAPI's list of the interfaces) and then
#   only waits; before it ends it unregisters that very registration (CM_Unregister_Notification
#   or UnregisterDeviceNotification, which succeeds). With the timed search the same wait
#   searches again and again (shown, not counted on: that is a matter of time).
#
#   hid-arrivals-under-wine.sh WINE KESTRO-CLI.EXE
#
# The Wine environment comes from the caller (CTest).
set -uo pipefail
wine=$1
cli=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-wine-arrivals.XXXXXX")
relay_set=0
cleanup() {
    # The prefix is the other tests' too: a relay trace taken there later traces every call again.
    [ "$relay_set" -eq 1 ] &&
        "$wine" reg delete 'HKCU\Software\Wine\Debug' /v RelayInclude /f >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
fail() {
    echo "FAIL: $*"
    exit 1
}

# --- Which source runs.
"$wine" "$cli" --link hid devices -v >devices.out 2>&1 || { cat devices.out; fail "devices -v"; }
source=$(tr -d '\r' <devices.out | sed -n 's/^hid arrivals: //p')
case $source in
"configuration manager notification for HID interfaces (CM_Register_Notification)") ;;
"device notification window for HID interfaces (RegisterDeviceNotification; "*) ;;
*) fail "devices -v names no monitor: '$source'" ;;
esac
echo "devices -v: hid arrivals: $source"
KESTRO_HID_ARRIVALS=timed "$wine" "$cli" --link hid devices -v >timed.out 2>&1 ||
    { cat timed.out; fail "KESTRO_HID_ARRIVALS=timed devices -v"; }
timed=$(tr -d '\r' <timed.out | sed -n 's/^hid arrivals: //p')
[ "$timed" = "timed search every 100 ms (monitor refused by KESTRO_HID_ARRIVALS=timed)" ] ||
    fail "KESTRO_HID_ARRIVALS=timed devices -v: hid arrivals: '$timed'"
echo "KESTRO_HID_ARRIVALS=timed devices -v: hid arrivals: $timed"

# --- The calls of a wait for a device that does not come, from Wine's relay trace.
# Only the calls looked at are traced (Wine reads the list from the prefix's registry): a trace
# of every call slows Wine's own programs so much that its desktop process, which windows need,
# may fail to start.
relay_include="shcore.CommandLineToArgvW;setupapi.SetupDiEnumDeviceInterfaces"
relay_include+=";user32.CreateWindowExW;user32.RegisterDeviceNotificationW"
relay_include+=";user32.UnregisterDeviceNotification;cfgmgr32.CM_Register_Notification"
relay_include+=";cfgmgr32.CM_Unregister_Notification"
"$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d "$relay_include" /f \
    >reg.out 2>&1 || { cat reg.out; fail "cannot set Wine's RelayInclude"; }
relay_set=1
# trace WHAT [ENV...]: runs the wait, leaves the lines of kestro-cli.exe's own process in WHAT.
trace() {
    local what=$1
    shift
    env "$@" WINEDEBUG=+pid,+relay "$wine" "$cli" --link hid info --wait 2 >"$what.all" 2>&1
    local code=$?
    [ "$code" -eq 3 ] || { tail -20 "$what.all"; fail "info --wait 2 with no device ended with $code, not 3"; }
    # The process is the one that reads this command line (the trace also holds Wine's own
    # programs when they start with it).
    local pid
    pid=$(grep -m1 'Call shcore\.CommandLineToArgvW(.*kestro-cli\.exe' "$what.all" | cut -d: -f1)
    [ -n "$pid" ] || fail "no relay trace of kestro-cli.exe (WINEDEBUG=+relay)"
    grep "^$pid:" "$what.all" >"$what"
}
# The searches of the HID interfaces: each lists them position by position until the list has
# no interface at a position (SetupDiEnumDeviceInterfaces fails); Wine has two of its own, a
# mouse and a keyboard.
searches() { grep -c 'Ret  setupapi\.SetupDiEnumDeviceInterfaces() retval=00000000' "$1"; }

trace monitor.trace
# Each call and its return, numbered by line.
register=$(grep -n -m1 -E 'Ret  (cfgmgr32\.CM_Register_Notification|user32\.RegisterDeviceNotificationW)\(' monitor.trace)
[ -n "$register" ] || fail "no CM_Register_Notification or RegisterDeviceNotificationW in the trace"
[ "$(grep -c -E 'Call (cfgmgr32\.CM_Register_Notification|user32\.RegisterDeviceNotificationW)\(' monitor.trace)" -eq 1 ] ||
    fail "more than one registration for arrivals"
register_line=${register%%:*}
retval=$(sed -n 's/.* retval=\([0-9a-f]*\).*/\1/p' <<<"$register")
case $register in
*CM_Register_Notification*)
    [ $((16#$retval)) -eq 0 ] || fail "CM_Register_Notification returned $retval, not CR_SUCCESS"
    # The handle is written through the last argument; its unregistration is the one call.
    unregister=$(grep -n 'Ret  cfgmgr32\.CM_Unregister_Notification(' monitor.trace)
    [ "$(grep -c 'Call cfgmgr32\.CM_Unregister_Notification(' monitor.trace)" -eq 1 ] ||
        fail "CM_Unregister_Notification was not called exactly once"
    what=CM_Register_Notification
    ;;
*)
    [ $((16#$retval)) -ne 0 ] || fail "RegisterDeviceNotificationW failed (returned 0)"
    # Unregistered with the handle it gave.
    unregister=$(grep -n -E "Ret  user32\.UnregisterDeviceNotification\(" monitor.trace)
    grep -q -E "Call user32\.UnregisterDeviceNotification\(0*$retval\)" monitor.trace ||
        fail "UnregisterDeviceNotification was not called with the handle $retval"
    what=RegisterDeviceNotificationW
    ;;
esac
[ -n "$unregister" ] || fail "the registration was never undone"
unregister_line=${unregister%%:*}
[ "$unregister_line" -gt "$register_line" ] || fail "unregistered before registering"
unregister_retval=$(sed -n 's/.* retval=\([0-9a-f]*\).*/\1/p' <<<"$unregister")
case $what in
CM_*) [ $((16#$unregister_retval)) -eq 0 ] || fail "CM_Unregister_Notification returned $unregister_retval" ;;
*) [ $((16#$unregister_retval)) -ne 0 ] || fail "UnregisterDeviceNotification failed (returned 0)" ;;
esac
echo "info --wait 2: $what (returned $retval) once, undone before the end"
count=$(searches monitor.trace)
[ "$count" -eq 1 ] ||
    fail "info --wait 2 searched the HID interfaces $count times, not once (at start)"
echo "info --wait 2: one search of the HID interfaces, then only the wait"

trace timed.trace KESTRO_HID_ARRIVALS=timed
grep -q -E 'Call (cfgmgr32\.CM_Register_Notification|user32\.RegisterDeviceNotificationW)\(' timed.trace &&
    fail "KESTRO_HID_ARRIVALS=timed registered for arrivals all the same"
echo "KESTRO_HID_ARRIVALS=timed info --wait 2: no registration, $(searches timed.trace) searches"
echo "hid arrivals: all checks passed"
