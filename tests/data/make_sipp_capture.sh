#!/usr/bin/env bash
# Records tests/data/sipp-calls.pcap: five real SIP calls (three at once) made
# with sipp between two network namespaces joined by a veth pair, captured by
# tcpdump on the callee's end. Each call: INVITE with SDP, 100, 180, 200 with
# SDP, ACK, RTP both ways (the first 40 packets of sip-tester's g711a.pcap)
# with an RTCP sender report on the port above after every 20 RTP packets,
# RFC 2833 events both ways (sip-tester's dtmf_2833_1.pcap and
# dtmf_2833_pound.pcap), BYE and its 200. The callee answers on port 5060.
# Run as root: ./tests/data/make_sipp_capture.sh [output file]
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/sipp-calls.pcap}
. "$here/../live/lib.sh"
live_begin peers-only
live_make_media 40 20
live_start_reference
live_run_calls 5 3 5
live_settle
live_stop_reference
cp "$work/reference.pcap" "$out"
echo "wrote $out: $(tcpdump -r "$out" 2>/dev/null | wc -l) packets, $(stat -c %s "$out") bytes"
