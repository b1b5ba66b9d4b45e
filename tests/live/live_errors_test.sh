#!/usr/bin/env bash
# A live interface that does not exist: "Couldn't open interface '<name>'" on
# standard error and status 2, in the foreground and in the background mode
# alike (no background process is left and no PID file is written), and no
# call file.
. "$(dirname "$0")/lib.sh"
live_begin

missing=chvnone$$
mkdir -p "$work/run"
for mode in foreground background; do
    flags=()
    [ $mode = foreground ] && flags=(-f)
    out=$work/$mode.out
    err=$work/$mode.err
    timeout 10 ip netns exec "$uas_ns" unshare -m sh -c \
        'mount --bind "$1" /run && shift && exec env TZ=UTC "$@"' \
        sh "$work/run" "$CALLHAVEN_BIN" "${flags[@]}" -i "$missing" -d "$spool" >"$out" 2>"$err"
    status=$?
    [ $status = 2 ] || live_fail "$mode: status $status for a missing interface, not 2"
    grep -q "^Couldn't open interface '$missing': " "$err" ||
        live_fail "$mode: no \"Couldn't open interface '$missing'\" on standard error"
    [ ! -e "$work/run/callhaven.pid" ] || live_fail "$mode: a PID file was written"
    [ -z "$(find "$spool" -type f)" ] || live_fail "$mode: files in the spool"
    live_note "$mode: $(head -n 1 "$err")"
done
echo "PASS: missing interface refused with status 2"
