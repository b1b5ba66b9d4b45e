#!/usr/bin/env bash
# -i any: the Linux pseudo-interface "any" (Linux cooked capture, link type
# 113, 16-byte link header). Run inside the callee's namespace, "any" sees only
# that namespace's traffic; 20 calls (8 at once) must be recorded exactly as
# a reference capture on "any" saw them, every file of link type 113.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

live_start_reference any
live_start_recorder -f -i any -d "$spool"
live_run_calls 20 8 16
live_settle
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"
live_expect_line "$work/recorder.out" "Capturing on interface: any"
live_check_calls "$spool" --calls 20 --whole-calls --linktype 113
echo "PASS: 20 calls recorded live on any"
