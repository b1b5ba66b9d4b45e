#!/usr/bin/env bash
# Live capture under --extended: real sipp calls between two namespaces over
# TCP (sipp -t t1, port 5080) and over UDP on port 5082, both off the classic
# port, while a reference tcpdump runs beside the recorder. tshark must read
# from the call files every SIP message of every call (TCP reassembled) and
# every RTP packet that it reads from the reference, each call in one file of
# its own. Then a scanner-style flood of INVITEs that nobody answers, beside
# real calls: every real call whole, no descriptor held for the flood.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 30 10
command -v tshark >/dev/null || live_fail "tshark is missing: run scripts/setup.sh"

start_reference_all() {
    ip netns exec "$uas_ns" tcpdump -Z root -n -B 16384 -i "$uas_if" -s 9000 -U --immediate-mode \
        -w "$work/reference.pcap" tcp or udp >"$work/tcpdump.out" 2>"$work/tcpdump.err" &
    ref_pid=$!
    live_pids+=("$ref_pid")
    local i
    for i in $(seq 100); do
        grep -q 'listening on' "$work/tcpdump.err" 2>/dev/null && return 0
        sleep 0.05
    done
    live_fail "tcpdump did not start listening within 5 s"
}

# $1 transport (t1 or u1), $2 callee port, $3 calls, $4 caller port.
run_sipp() {
    local transport=$1 port=$2 calls=$3 caller_port=$4
    (cd "$work" && exec ip netns exec "$uas_ns" timeout 60 sipp -sf sipp_uas.xml -t "$transport" \
        -i "$uas_ip" -p "$port" -mi "$uas_ip" -mp $uas_media_port -m "$calls" \
        -timeout 50 -nostdin -trace_err -error_file "$work/uas-$port.log" \
        </dev/null >"$work/uas-$port.out" 2>&1) &
    local uas=$!
    live_pids+=("$uas")
    sleep 0.3
    (cd "$work" && exec ip netns exec "$uac_ns" timeout 60 sipp -sf sipp_uac.xml -t "$transport" \
        -i "$uac_ip" -p "$caller_port" -mi "$uac_ip" -mp $uac_media_port -m "$calls" -l 3 -r 5 \
        -timeout 50 -nostdin -trace_err -error_file "$work/uac-$port.log" \
        "$uas_ip:$port" </dev/null >"$work/uac-$port.out" 2>&1) ||
        live_fail "sipp caller over $transport to port $port failed"
    live_wait_pid "$uas" 20 || live_fail "sipp callee on $port did not end"
    [ "$live_status" = 0 ] || live_fail "sipp callee on $port ended with status $live_status"
}

sip_lines() {
    tshark -r "$1" -Y sip -T fields -E separator='|' -e sip.Call-ID -e sip.Request-Line \
        -e sip.Status-Line 2>/dev/null
}

start_reference_all
live_start_recorder -f --extended -i "$uas_if" -d "$spool"
run_sipp t1 5080 6 5072
run_sipp u1 5082 6 5074
live_settle
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM"

sip_lines "$work/reference.pcap" | sort >"$work/ref-sip.txt"
[ "$(cut -d'|' -f1 "$work/ref-sip.txt" | sort -u | wc -l)" = 12 ] ||
    live_fail "the reference does not hold 12 calls"
: >"$work/got-sip.txt"
ref_rtp=$(tshark -r "$work/reference.pcap" -Y rtp 2>/dev/null | wc -l)
got_rtp=0
files=0
while IFS= read -r f; do
    files=$((files + 1))
    sip_lines "$f" >"$work/one.txt"
    ids=$(cut -d'|' -f1 "$work/one.txt" | sort -u)
    [ "$(printf '%s\n' "$ids" | wc -l)" = 1 ] || live_fail "${f#"$spool"/} holds other than one call"
    case $f in *"-$ids.pcap") ;; *) live_fail "${f#"$spool"/} is not named after its Call-ID $ids" ;; esac
    cat "$work/one.txt" >>"$work/got-sip.txt"
    got_rtp=$((got_rtp + $(tshark -r "$f" -Y rtp 2>/dev/null | wc -l)))
done < <(find "$spool" -name '*.pcap' | sort)
[ "$files" = 12 ] || live_fail "$files call files, not 12"
sort "$work/got-sip.txt" -o "$work/got-sip.txt"
diff "$work/ref-sip.txt" "$work/got-sip.txt" >"$work/sip-diff.log" ||
    live_fail "the SIP messages of the call files differ from the reference's"
[ "$ref_rtp" -gt 0 ] && [ "$got_rtp" = "$ref_rtp" ] ||
    live_fail "$got_rtp RTP packets in the call files, $ref_rtp in the reference"
live_note "12 calls over TCP and UDP 5082: $(wc -l <"$work/ref-sip.txt") SIP messages, $ref_rtp RTP packets"

# The flood: 3000 INVITEs at about 500 a second to a port where nothing
# answers, beside 10 real calls on 5060; the recorder must record the real
# calls whole and open no file for the flood while it goes on.
spool2=$work/spool2
mkdir -p "$spool2"
mv "$work/reference.pcap" "$work/reference-tcp.pcap"
live_start_reference
live_start_recorder -f --extended -i "$uas_if" -d "$spool2"
ip netns exec "$uac_ns" timeout 30 "$live_python" - "$uac_ip" "$uas_ip" <<'PY' &
import socket, sys, time
src, dst = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 5099))
for i in range(3000):
    text = ('INVITE sip:100@%s:5062 SIP/2.0\r\nVia: SIP/2.0/UDP %s:5099;branch=z9hG4bK%d\r\n'
            'From: "scan" <sip:scan@%s>;tag=%d\r\nTo: <sip:100@%s>\r\nCall-ID: scan-%d\r\n'
            'CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n') % (dst, src, i, src, i, dst, i)
    s.sendto(text.encode(), (dst, 5062))
    time.sleep(0.002)
PY
flood_pid=$!
live_pids+=("$flood_pid")
sleep 1
live_run_calls 10 5 10
max_fds=$(ls /proc/"$rec_pid"/fd | wc -l)
live_wait_pid "$flood_pid" 30 || live_fail "the flood did not end"
open_files=$(find "$spool2" -name '*scan-*' | wc -l)
live_settle
live_signal_and_wait TERM "$rec_pid" 5
live_stop_reference
[ "$open_files" = 0 ] || live_fail "$open_files files made for the flood while it went on"
[ "$max_fds" -lt 40 ] || live_fail "the recorder held $max_fds descriptors during the flood"
# At the stop the unanswered INVITEs are written, each in a file of its own.
scan_files=$(find "$spool2" -name '*scan-*' | wc -l)
[ "$scan_files" -gt 0 ] || live_fail "no file for the unanswered INVITEs at the stop"
mkdir -p "$work/scans"
find "$spool2" -name '*scan-*' -exec mv {} "$work/scans/" \;
live_check_calls "$spool2" --calls 10 --whole-calls --linktype 1
grep -q "unanswered calls written" "$work/recorder.err" ||
    live_fail "no count of unanswered calls at the end"
echo "PASS: SIP over TCP and on other ports recorded live; the flood cost no real call ($scan_files unanswered INVITEs written at the stop)"
