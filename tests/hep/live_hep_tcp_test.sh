#!/usr/bin/env bash
# A live run of SIP over TCP with HEP export: 6 sipp calls over one TCP
# connection (sipp -t t1, port 5080) between two network namespaces, the
# recorder with --extended on the callee's veth end and --hep to a Kamailio
# collector on the callee's loopback. The collector must hold every SIP
# message of a reference capture once, reassembled from its segments, with its
# Call-ID, addresses, ports and the time of the segment that completed it, and
# every RTCP report of the calls under its call's Call-ID; the summary counts
# no loss.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../live/lib.sh"
. "$here/collector.sh"
hep_collector_tools || live_skip "kamailio, its SQLite module, sqlite3 or ss missing (scripts/setup.sh installs them)"
live_begin
trap 'hep_collector_cleanup; live_cleanup' EXIT
live_make_media 30 10

hep_collector_start "$uas_ns" udp 9060 "$work/hep" >"$work/hep-start.log" ||
    live_fail "the collector did not start: $(cat "$work/hep-start.log")"
ip netns exec "$uas_ns" tcpdump -Z root -n -B 16384 -i "$uas_if" -s 9000 -U --immediate-mode \
    -w "$work/reference.pcap" tcp or udp >"$work/tcpdump.out" 2>"$work/tcpdump.err" &
ref_pid=$!
live_pids+=("$ref_pid")
for i in $(seq 100); do
    grep -q 'listening on' "$work/tcpdump.err" 2>/dev/null && break
    [ "$i" = 100 ] && live_fail "tcpdump did not start listening within 5 s"
    sleep 0.05
done
live_start_recorder -f --extended -i "$uas_if" -d "$spool" --hep=127.0.0.1:9060 --hep-id=7

(cd "$work" && exec ip netns exec "$uas_ns" timeout 60 sipp -sf sipp_uas.xml -t t1 \
    -i "$uas_ip" -p 5080 -mi "$uas_ip" -mp $uas_media_port -m 6 \
    -timeout 50 -nostdin -trace_err -error_file "$work/uas.log" \
    </dev/null >"$work/uas.out" 2>&1) &
uas=$!
live_pids+=("$uas")
sleep 0.3
(cd "$work" && exec ip netns exec "$uac_ns" timeout 60 sipp -sf sipp_uac.xml -t t1 \
    -i "$uac_ip" -p 5072 -mi "$uac_ip" -mp $uac_media_port -m 6 -l 3 -r 5 \
    -timeout 50 -nostdin -trace_err -error_file "$work/uac.log" \
    "$uas_ip:5080" </dev/null >"$work/uac.out" 2>&1) ||
    live_fail "the sipp caller over TCP failed"
live_wait_pid "$uas" 20 || live_fail "the sipp callee did not end"
[ "$live_status" = 0 ] || live_fail "the sipp callee ended with status $live_status"
live_settle
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"

summary=$(grep '^HEP to 127.0.0.1:9060 over udp: ' "$work/recorder.err")
sent=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) sent, 0 dropped$/\1/p')
[ -n "$sent" ] || live_fail "no summary without losses on standard error: $(cat "$work/recorder.err")"
for i in $(seq 50); do
    rows=$(hep_sql "SELECT (SELECT count(*) FROM sip_capture) + (SELECT count(*) FROM rtcp_capture)")
    [ "${rows:-0}" -ge "$sent" ] && break
    sleep 0.1
done
[ "$(find "$spool" -name '*.pcap' | wc -l)" = 6 ] || live_fail "not 6 call files"
python3 "$here/check_rows.py" --db "$hep_db" --source "$work/reference.pcap" --spool "$spool" \
    --sip-over-tcp --rtcp-of-source --tolerance-us 1000 \
    >"$work/rows.log" 2>&1 || live_fail "the collector's rows: $(cat "$work/rows.log")"
cat "$work/rows.log"
# each call: INVITE, 100, 180, 200, ACK, BYE, 200 over the connection
grep -q '^42 of 42 SIP messages, ' "$work/rows.log" ||
    live_fail "not the 42 SIP messages of 6 calls"
[ "$(hep_sql "SELECT count(DISTINCT callid) FROM sip_capture")" = 6 ] ||
    live_fail "not 6 Call-IDs at the collector"
echo "PASS: 6 live calls over TCP sent to a HEP collector ($summary)"
