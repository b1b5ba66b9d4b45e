#!/usr/bin/env bash
# SIGTERM right after the last call ends, without waiting for the kernel to
# hand its last block of packets over: the recorder must still record what the
# interface captured before the stop, so every call file is whole.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

live_start_reference
live_start_recorder -f -i "$uas_if" -d "$spool"
live_run_calls 6 3 6
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_note "SIGTERM right after the calls: ended with status $rec_status after $live_stop_seconds s"
live_settle
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"
live_expect_line "$work/recorder.out" "SIGTERM received, terminating"
live_check_calls "$spool" --calls 6 --whole-calls --linktype 1
echo "PASS: packets captured before the stop were recorded"
