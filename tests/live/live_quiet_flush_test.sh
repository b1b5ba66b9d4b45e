#!/usr/bin/env bash
# A live link that goes quiet: without -U, what was captured of the calls
# must reach the call files within 15 seconds of the last packet, while the
# recorder keeps running and every call is still open (no packet moves the
# packet clock on to an idle sweep, so the wall clock must flush them).
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 30 10

live_start_reference
live_start_recorder -f -i "$uas_if" -d "$spool"
live_run_calls 4 4 4
quiet_since=$(live_now)
live_stop_reference

# Copies the spool while the recorder runs; true when the copy holds every
# packet of the 4 calls.
complete_copy() {
    rm -rf "$work/copy"
    cp -r "$spool" "$work/copy"
    "$live_python" "$live_dir/check_calls.py" --reference "$work/reference.pcap" \
        --spool "$work/copy" --calls 4 --whole-calls --linktype 1 >"$work/check.log" 2>&1
}

complete=0
for i in $(seq 30); do
    sleep 0.5
    if complete_copy; then
        complete=1
        break
    fi
done
waited=$(live_elapsed "$quiet_since" "$(live_now)")
kill -0 "$rec_pid" 2>/dev/null || live_fail "the recorder ended on the quiet link"
[ $complete = 1 ] || { cat "$work/check.log"; live_fail "call files still incomplete $waited s after the link went quiet"; }
live_note "call files complete $waited s after the link went quiet"
awk -v s="$waited" 'BEGIN { exit !(s <= 15.0) }' || live_fail "took $waited s, more than 15"
cat "$work/check.log"

live_signal_and_wait TERM "$rec_pid" 5
[ "$live_status" = 1 ] || live_fail "recorder ended with status $live_status after SIGTERM, not 1"
live_check_calls "$spool" --calls 4 --whole-calls --linktype 1
echo "PASS: a quiet link's packets on disk within 15 s ($waited s)"
