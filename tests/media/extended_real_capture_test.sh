#!/usr/bin/env bash
# A real fax call through a border controller (tests/data/ndpi-fax-t38-sip-call.pcap,
# two Call-IDs, re-INVITEs, a T.38 offer, SDP in OPTIONS answers, telephone
# events on payload types 102 and 100 where the SDP names only 102) recorded
# under --extended. Counted by tshark, without the program's code:
#  - with the default media mode the call whose SDP named the media hosts
#    (10.23.1.52:16756 and 10.35.60.100:15580) holds every datagram to or
#    from them or the ports above, and its SIP, and nothing else;
#  - under -R rtpevent it holds the one event of payload type 102 and none
#    of the three of payload type 100 (the classic rules keep none).
set -u
input=${CALLHAVEN_TEST_DATA:?}/ndpi-fax-t38-sip-call.pcap
command -v tshark >/dev/null || { echo "FAIL: tshark missing: run scripts/setup.sh"; exit 1; }
[ -x "${CALLHAVEN_BIN:-}" ] || { echo "FAIL: CALLHAVEN_BIN does not name the program"; exit 1; }
tmp=$(mktemp -d /tmp/callhaven-extreal.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0

count() { # FILE FILTER
    tshark -r "$1" -d udp.port==16756,rtp -d udp.port==15580,rtp -Y "$2" 2>/dev/null | wc -l
}

leg_file() { # SPOOL
    find "$1" -name '*00e9d4a500e9d48*.pcap' | head -1
}

media='!sip && ((ip.addr==10.23.1.52 && (udp.port==16756 || udp.port==16757)) ||
                 (ip.addr==10.35.60.100 && (udp.port==15580 || udp.port==15581)))'
want_media=$(count "$input" "$media")
want_sip=$(count "$input" 'sip.Call-ID contains "00e9d4a500e9d48"')

for mode in default rtpevent; do
    args=(--extended -f -r "$input" -d "$tmp/$mode")
    [ $mode = rtpevent ] && args+=(-R rtpevent)
    TZ=UTC "$CALLHAVEN_BIN" "${args[@]}" >"$tmp/$mode.out" 2>"$tmp/$mode.err"
    status=$?
    if [ $status != 0 ]; then
        echo "FAIL: $mode: status $status"; cat "$tmp/$mode.out" "$tmp/$mode.err"; exit 1
    fi
    file=$(leg_file "$tmp/$mode")
    [ -n "$file" ] || { echo "FAIL: $mode: no file of the call"; ls -R "$tmp/$mode"; exit 1; }
    got_media=$(count "$file" "$media")
    got_other=$(count "$file" "!sip && !($media)")
    got_sip=$(count "$file" 'sip')
    got_102=$(count "$file" 'rtp.p_type==102')
    got_100=$(count "$file" 'rtp.p_type==100')
    if [ $mode = default ]; then
        expect="$want_media 0 $want_sip"
        got="$got_media $got_other $got_sip"
    else
        expect="1 0 1 0 $want_sip"
        got="$got_media $got_other $got_102 $got_100 $got_sip"
    fi
    if [ "$got" != "$expect" ]; then
        echo "FAIL: $mode: media, other, [102, 100,] SIP frames: $got, expected $expect"
        fail=1
    else
        echo "ok: $mode: $got"
    fi
done
[ "$want_media" -gt 1000 ] || { echo "FAIL: reference count $want_media looks wrong"; fail=1; }
exit $fail
