#!/usr/bin/env bash
# The call index of a live capture against Wireshark: 12 real SIP calls
# (sipp, RTP, RTCP and RFC 2833 events both ways, up to 4 at once) recorded
# with --index on a veth interface; after SIGTERM every call has its row, and
# the packets, lost and maximum jitter of each of its streams agree with
# "tshark -q -z rtp,streams" on its call file (jitter within 0.5 ms). Real
# timing gives the jitter figures something to agree on.
. "$(dirname "$0")/lib.sh"
command -v tshark >/dev/null || live_skip "tshark is not installed"
live_begin
live_make_media 50 20

live_start_recorder -f --index -i "$uas_if" -d "$spool"
live_run_calls 12 4 10
live_settle
live_signal_and_wait TERM "$rec_pid" 10
[ "$live_status" = 1 ] || live_fail "recorder ended with status $live_status after SIGTERM, not 1"
! grep -q 'call index' "$work/recorder.err" || live_fail "$(grep 'call index' "$work/recorder.err")"
calls=$("$live_python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM calls").fetchone()[0])' \
    "$spool/calls.sqlite") || live_fail "cannot read $spool/calls.sqlite"
[ "$calls" = 12 ] || live_fail "$calls rows in the calls table, not 12"
"$live_python" "$live_dir/../index/tshark_agreement.py" "$spool" live >"$work/agreement.log" 2>&1 ||
    live_fail "the comparison did not run: $(tail -n 3 "$work/agreement.log")"
cat "$work/agreement.log"
grep -qx "compared 48 streams" "$work/agreement.log" || live_fail "not every stream compared"
! grep -q '^PROBLEM' "$work/agreement.log" || live_fail "the index and tshark disagree"
echo "PASS: 12 live calls indexed, 48 streams as tshark measures them"
