#!/usr/bin/env bash
# A live run with HEP export: 20 sipp calls with RTP, RTCP and RFC 2833 events
# between two network namespaces, the recorder on the callee's veth end with
# --hep to a Kamailio collector on the callee's loopback. After SIGTERM the
# call files hold exactly their calls' packets as a reference capture saw
# them, and the collector holds every SIP message of the reference capture
# once, every RTCP report of the call files under its call's Call-ID and
# every RTCP report of the reference capture (only the calls' traffic); the
# summary counts no loss.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../live/lib.sh"
. "$here/collector.sh"
hep_collector_tools || live_skip "kamailio, its SQLite module, sqlite3 or ss missing (scripts/setup.sh installs them)"
live_begin
trap 'hep_collector_cleanup; live_cleanup' EXIT
live_make_media 50 20

hep_collector_start "$uas_ns" udp 9060 "$work/hep" >"$work/hep-start.log" ||
    live_fail "the collector did not start: $(cat "$work/hep-start.log")"
live_start_reference
live_start_recorder -f -i "$uas_if" -d "$spool" --hep=127.0.0.1:9060 --hep-id=9
live_run_calls 20 5 20
live_settle
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"
live_check_calls "$spool" --calls 20 --whole-calls --linktype 1

summary=$(grep '^HEP to 127.0.0.1:9060 over udp: ' "$work/recorder.err")
sent=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) sent, 0 dropped$/\1/p')
[ -n "$sent" ] || live_fail "no summary without losses on standard error"
for i in $(seq 50); do
    rows=$(hep_sql "SELECT (SELECT count(*) FROM sip_capture) + (SELECT count(*) FROM rtcp_capture)")
    [ "${rows:-0}" -ge "$sent" ] && break
    sleep 0.1
done
python3 "$here/check_rows.py" --db "$hep_db" --source "$work/reference.pcap" --spool "$spool" --tolerance-us 1000 \
    --rtcp-of-source \
    >"$work/rows.log" 2>&1 || live_fail "the collector's rows: $(cat "$work/rows.log")"
cat "$work/rows.log"
grep -q '^80 RTCP packets in the source$' "$work/rows.log" ||
    live_fail "not the 80 RTCP reports of 20 calls in the reference capture"
[ "$(hep_sql "SELECT DISTINCT node FROM sip_capture")" = "homer01:9" ] ||
    live_fail "capture agent ID not in the rows"
echo "PASS: 20 live calls recorded and sent to a HEP collector ($summary)"
