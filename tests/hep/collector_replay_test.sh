#!/usr/bin/env bash
# The recorder replays the bundled sample and the sipp captures with --hep
# towards a real collector (Kamailio's sipcapture), over UDP and over TCP, and
# a call of SIP over TCP under --extended (each message reassembled from its
# segments, stamped with the time of the one that completes it):
# every SIP message arrives once with its Call-ID, addresses, ports and time
# stamp, every RTCP report of the recorded calls under its call's Call-ID,
# and the call files are those of a run without --hep.
set -u
bin=${CALLHAVEN_BIN:?}
data=${CALLHAVEN_TEST_DATA:?}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/collector.sh"

hep_test_setup chv-hepr

# capture, then the options of both runs and of the check, if any
for entry in sample.pcap sipp-calls.pcap \
    "pkts-sip-tcp-call-invite-in-3-segments.pcap --extended --sip-over-tcp"; do
    read -r capture rules check <<<"$entry"
    TZ=UTC "$bin" -f $rules -r "$data/$capture" -d "$tmp/plain-$capture" >/dev/null 2>&1 ||
        fail "$capture: run without --hep"
    for transport in udp tcp; do
        port=9060
        [ $transport = tcp ] && port=9061
        dir=$tmp/$transport-$capture
        hep_collector_start "$ns" $transport $port "$dir" || { fail "$transport collector"; continue; }
        ip netns exec "$ns" env TZ=UTC "$bin" -f $rules -r "$data/$capture" -d "$dir/spool" \
            --hep=127.0.0.1:$port --hep-transport=$transport --hep-id=42 \
            >"$dir/out" 2>"$dir/err"
        status=$?
        [ $status = 0 ] || fail "$transport $capture: status $status: $(cat "$dir/err")"
        sent=$(sed -n "s/^HEP to 127.0.0.1:$port over $transport: \([0-9]*\) sent, 0 dropped$/\1/p" "$dir/err")
        [ -n "$sent" ] || fail "$transport $capture: no summary without losses: $(cat "$dir/err")"
        [ "$(grep -vc '^[0-9]* SIP messages over [0-9]* TCP connections' "$dir/err")" = 1 ] ||
            fail "$transport $capture: more on standard error: $(cat "$dir/err")"
        # the collector stores a moment after it receives
        for i in $(seq 50); do
            rows=$(hep_sql "SELECT (SELECT count(*) FROM sip_capture) + (SELECT count(*) FROM rtcp_capture)")
            [ "${rows:-0}" -ge "${sent:-0}" ] && break
            sleep 0.1
        done
        diff -r "$tmp/plain-$capture" "$dir/spool" >/dev/null ||
            fail "$transport $capture: call files differ from those without --hep"
        tcp_flag=()
        [ $transport = tcp ] && tcp_flag=(--tcp)
        if ! python3 "$here/check_rows.py" --db "$hep_db" --source "$data/$capture" \
            --spool "$dir/spool" "${tcp_flag[@]}" $check >"$dir/check" 2>&1; then
            fail "$transport $capture: the collector's rows: $(cat "$dir/check")"
        else
            echo "$transport $capture: $(tail -n 1 "$dir/check")"
        fi
        node=$(hep_sql "SELECT DISTINCT node FROM sip_capture")
        [ "$node" = "homer01:42" ] || fail "$transport $capture: capture agent ID: '$node'"
        hep_collector_stop
    done
done

[ $failures = 0 ] || exit 1
echo "PASS"
