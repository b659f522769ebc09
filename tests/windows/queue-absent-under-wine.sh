#!/usr/bin/env bash
# The Windows kestro-cli.exe has no shared queue (no libpq for MinGW): every queue command and
# station --queue say so plainly and end with exit code 9, and touch no device and no server.
#
#   queue-absent-under-wine.sh WINE KESTRO-CLI.EXE
#
# The Wine environment (WINEPREFIX, HOME, ...) comes from the caller (CTest).
set -uo pipefail
wine=$1
cli=$2
url='postgresql://desk:not-shown@127.0.0.1:1/kestro'
failed=0
for args in "queue init --db $url" "queue load --db $url owners.csv" "queue status --db $url" \
    "queue export --db $url" "queue requeue --db $url --failed" \
    "--link socket station --queue $url --port 1"; do
    # shellcheck disable=SC2086
    out=$("$wine" "$cli" $args 2>&1)
    code=$?
    if [ "$code" -ne 9 ] || [[ "$out" != *"this build of kestro-cli has no queue"* ]] ||
        [[ "$out" == *not-shown* ]]; then
        echo "FAIL: kestro-cli.exe $args: exit $code: $out" >&2
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "kestro-cli.exe: no queue in the Windows build, said plainly (exit 9)"
exit "$failed"
