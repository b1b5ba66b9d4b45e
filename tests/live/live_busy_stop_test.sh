#!/usr/bin/env bash
# SIGTERM in the middle of 12 running calls (6 at once, media flowing): the
# recorder must end with status 1 and the message, and leave every call file
# closed and whole: readable to its last record through libpcap, holding the
# first packets of its call up to the stop and nothing of other calls.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

live_start_reference
live_start_recorder -f -i "$uas_if" -d "$spool"
live_start_calls 12 6 6
sleep 2
kill -0 "$uac_pid" 2>/dev/null || live_fail "the calls were over before the stop"
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_note "SIGTERM with calls running: ended with status $rec_status after $live_stop_seconds s"
live_finish_calls
live_settle
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"
live_expect_line "$work/recorder.out" "SIGTERM received, terminating"
files=$(find "$spool" -type f | wc -l)
[ "$files" -ge 6 ] || live_fail "only $files call files at the stop"
while IFS= read -r -d '' f; do
    tcpdump -n -r "$f" >/dev/null 2>"$work/read.log" ||
        live_fail "${f#"$spool"/} does not read back: $(grep -v '^reading' "$work/read.log")"
done < <(find "$spool" -type f -print0)
live_check_calls "$spool" --prefix --linktype 1
echo "PASS: SIGTERM with $files calls running left every file closed and whole"
