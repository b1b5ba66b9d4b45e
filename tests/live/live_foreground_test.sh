#!/usr/bin/env bash
# Live capture in the foreground (-f) on a veth interface: 30 real SIP calls
# with RTP, RTCP and RFC 2833 events both ways, up to 10 at once, recorded while
# a reference capture runs beside the recorder; SIGTERM then closes every call
# (none has been idle for 300 s), and every call file must hold exactly its
# call's packets as the reference saw them, and tshark must read each file as
# exactly that call.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

live_start_reference
live_start_recorder -f -i "$uas_if" -d "$spool"
live_run_calls 30 10 20
live_settle
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"
live_expect_line "$work/recorder.out" "Capturing on interface: $uas_if"
live_expect_line "$work/recorder.out" "SIGTERM received, terminating"
live_check_calls "$spool" --calls 30 --whole-calls --linktype 1
# Wireshark reads each file as that one call: sipp sends its RFC 2833 events
# as a stream of their own, so two streams each way.
. "$live_dir/../interop/tshark_check.sh"
tshark_check_spool "$spool" 4 30 > "$work/tshark.log" || {
    grep FAIL "$work/tshark.log"
    live_fail "tshark does not read every call file as its call"
}
echo "PASS: 30 calls recorded live in the foreground, each read by tshark as its call"
