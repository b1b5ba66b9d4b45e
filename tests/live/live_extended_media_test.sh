#!/usr/bin/env bash
# Live capture under --extended of sipp calls with audio and video (an
# m=video line, media played to both streams by both sides), first over IPv4
# and then over IPv6 (unique local addresses on the veth pair), while a
# reference tcpdump runs beside the recorder. Each call file must hold one
# call, and the call files together every RTP/RTCP datagram of the
# reference (tshark counts both), video included.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 30 10
command -v tshark >/dev/null || live_fail "tshark is missing: run scripts/setup.sh"

# The scenarios with a video stream on the port 2 above the audio port, and
# the media played to it too once the audio is out (sipp plays one file at a
# time per call: a new play ends the one before).
for side in uac uas; do
    pause=$([ $side = uac ] && echo 1700 || echo 1600)
    sed -e 's|^\( *\)m=audio \[auto_media_port\] RTP/AVP 8 101|&\n\1m=video [auto_media_port+2] RTP/AVP 96\n\1a=rtpmap:96 H264/90000|' \
        -e "s|^\\( *\\)<pause milliseconds=\"$pause\"/>|\\1<pause milliseconds=\"800\"/>\\n\\1<nop><action><exec play_pcap_video=\"media.pcap\"/></action></nop>\\n\\1<pause milliseconds=\"$((pause - 800))\"/>|" \
        "$work/sipp_$side.xml" >"$work/video_$side.xml"
    grep -q 'm=video' "$work/video_$side.xml" && grep -q play_pcap_video "$work/video_$side.xml" ||
        live_fail "cannot add the video stream to sipp_$side.xml"
done

# IPv6 on the veth ends only, without duplicate address detection.
uac_ip6=fd00:18::1
uas_ip6=fd00:18::2
ip netns exec "$uac_ns" sysctl -q -w "net.ipv6.conf.$uac_if.disable_ipv6=0" >/dev/null &&
    ip netns exec "$uas_ns" sysctl -q -w "net.ipv6.conf.$uas_if.disable_ipv6=0" >/dev/null &&
    ip -n "$uac_ns" addr add "$uac_ip6/64" dev "$uac_if" nodad &&
    ip -n "$uas_ns" addr add "$uas_ip6/64" dev "$uas_if" nodad ||
    live_fail "cannot give the veth pair IPv6 addresses"

# $1 caller address, $2 callee address, $3 calls.
run_video_calls() {
    local caller=$1 callee=$2 calls=$3 target=$2
    case $callee in *:*) target="[$callee]" ;; esac
    (cd "$work" && exec ip netns exec "$uas_ns" timeout 60 sipp -sf video_uas.xml -i "$callee" \
        -p 5060 -mi "$callee" -mp $uas_media_port -m "$calls" -timeout 50 -nostdin \
        -trace_err -error_file "$work/uas_errors.log" </dev/null >"$work/uas.out" 2>&1) &
    local uas=$!
    live_pids+=("$uas")
    sleep 0.3
    (cd "$work" && exec ip netns exec "$uac_ns" timeout 60 sipp -sf video_uac.xml -i "$caller" \
        -p 5070 -mi "$caller" -mp $uac_media_port -m "$calls" -l 2 -r 2 -timeout 50 -nostdin \
        -trace_err -error_file "$work/uac_errors.log" "$target:5060" </dev/null \
        >"$work/uac.out" 2>&1) || live_fail "sipp caller to $callee failed (see uac.out)"
    live_wait_pid "$uas" 20 || live_fail "sipp callee on $callee did not end"
    [ "$live_status" = 0 ] || live_fail "sipp callee on $callee ended with status $live_status"
}

# Non-SIP UDP datagrams of a file, and those of them on a video port (the
# port 2 above a sipp media port: 2 modulo 4).
media_count() {
    tshark -r "$1" -Y 'udp && !sip' -T fields -e udp.srcport -e udp.dstport 2>/dev/null |
        awk '{ n++; if ($1 % 4 == 2 || $2 % 4 == 2) v++ } END { printf "%d %d\n", n, v }'
}

for family in 4 6; do
    if [ $family = 4 ]; then caller=$uac_ip callee=$uas_ip; else caller=$uac_ip6 callee=$uas_ip6; fi
    spool=$work/spool$family
    mkdir -p "$spool"
    live_start_reference
    live_start_recorder -f --extended -i "$uas_if" -d "$spool"
    run_video_calls "$caller" "$callee" 4
    live_settle
    live_signal_and_wait TERM "$rec_pid" 5
    [ "$live_status" = 1 ] || live_fail "IPv$family: recorder ended with status $live_status"
    live_stop_reference
    mv "$work/reference.pcap" "$work/reference$family.pcap"
    read -r ref_media ref_video < <(media_count "$work/reference$family.pcap")
    got_media=0 got_video=0 files=0
    while IFS= read -r f; do
        files=$((files + 1))
        ids=$(tshark -r "$f" -Y sip -T fields -e sip.Call-ID 2>/dev/null | sort -u)
        [ "$(printf '%s\n' "$ids" | wc -l)" = 1 ] || live_fail "IPv$family: ${f#"$spool"/} holds other than one call"
        read -r m v < <(media_count "$f")
        got_media=$((got_media + m)) got_video=$((got_video + v))
    done < <(find "$spool" -name '*.pcap' | sort)
    [ "$files" = 4 ] || live_fail "IPv$family: $files call files, not 4"
    # Both streams played the same file; audio has the telephone events too.
    [ "$ref_video" -gt 0 ] && [ $((ref_media - ref_video)) -gt "$ref_video" ] ||
        live_fail "IPv$family: the reference holds $ref_media media datagrams, $ref_video of them video"
    [ "$got_media $got_video" = "$ref_media $ref_video" ] ||
        live_fail "IPv$family: $got_media media datagrams ($got_video video) in the call files, $ref_media ($ref_video) in the reference"
    live_note "IPv$family: 4 calls, $ref_media media datagrams of which $ref_video video, all recorded"
done
echo "PASS: audio and video calls over IPv4 and IPv6 recorded whole under --extended"
