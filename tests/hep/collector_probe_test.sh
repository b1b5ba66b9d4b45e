#!/usr/bin/env bash
# The encoder and the sender against a real collector: Kamailio's sipcapture,
# over UDP and over TCP, stores the probe's SIP message over IPv4, its SIP
# message over IPv6 and its RTCP report under the correlation ID given, with
# the addresses, ports, time stamps and capture agent ID sent.
set -u
build=${CALLHAVEN_BUILD_DIR:?}
source "$(dirname "$0")/collector.sh"

hep_test_setup chv-hep
expect() { # expect WHAT SQL EXPECTED
    local got
    got=$(hep_sql "$2")
    [ "$got" = "$3" ] || fail "$1: got '$got', expected '$3'"
}

for transport in udp tcp; do
    port=9060
    [ $transport = tcp ] && port=9061
    hep_collector_start "$ns" $transport $port "$tmp/$transport" || { fail "$transport collector"; continue; }
    out=$(ip netns exec "$ns" "$build/hep_probe" $transport 127.0.0.1 $port 2001 2>&1) ||
        fail "$transport: probe: $out"
    hep_wait_rows sip_capture 2 10 || fail "$transport: SIP rows missing"
    hep_wait_rows rtcp_capture 1 10 || fail "$transport: RTCP row missing"
    expect "$transport SIP over IPv4" \
        "SELECT method, callid, source_ip, source_port, destination_ip, destination_port, family, micro_ts, node FROM sip_capture WHERE callid = 'probe-call-1@10.1.0.1'" \
        "INVITE|probe-call-1@10.1.0.1|10.1.0.1|5060|10.2.0.1|5060|2|1709283600250000|homer01:2001"
    expect "$transport SIP over IPv6" \
        "SELECT method, callid, source_ip, source_port, destination_ip, destination_port, family, micro_ts FROM sip_capture WHERE callid = 'probe-call-6@2001:db8::1'" \
        "200|probe-call-6@2001:db8::1|2001:db8::1|5062|2001:db8::2|5060|10|1709283600500000"
    expect "$transport message text" \
        "SELECT substr(msg, 1, 32) FROM sip_capture WHERE callid = 'probe-call-1@10.1.0.1'" \
        "INVITE sip:2002@10.2.0.1 SIP/2.0"
    expect "$transport SIP rows" "SELECT count(*) FROM sip_capture" 2
    # Over TCP the collector stores RTCP with the connection's addresses.
    expect "$transport RTCP" \
        "SELECT correlation_id, hex(msg), node FROM rtcp_capture" \
        "probe-call-1@10.1.0.1|80C8000612345678E98B1A1000000000000003200000000500000320|homer01:2001"
    if [ $transport = udp ]; then
        expect "udp RTCP addresses" \
            "SELECT source_ip, source_port, destination_ip, destination_port, micro_ts FROM rtcp_capture" \
            "10.1.0.1|40001|10.2.0.1|30001|1709283600750000"
    fi
    hep_collector_stop
done

[ $failures = 0 ] || exit 1
echo "PASS"
