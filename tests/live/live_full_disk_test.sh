#!/usr/bin/env bash
# A full disk on a live capture, where a thread of its own writes the call
# files: with --spool-limit the recorder makes room and the call goes on in
# its "-2" file, and between its files no packet of the call is missing.
# The recorder captures on lo of a network namespace made here, with its
# spool on a 4 MiB tmpfs of a mount namespace made here: both go with it.
set -u
[ "$(id -u)" = 0 ] || { echo "SKIPPED: not root: the test makes a network and a mount namespace"; exit 77; }
[ -n "${CALLHAVEN_BIN:-}" ] && [ -x "$CALLHAVEN_BIN" ] || { echo "FAIL: CALLHAVEN_BIN does not name the built program"; exit 1; }
command -v python3 >/dev/null || { echo "SKIPPED: no python3"; exit 77; }
work=$(mktemp -d /tmp/callhaven-full-disk.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# One call to 127.0.0.1: an INVITE, then 1,200 RTP packets of 1,200 bytes
# (about 1.5 MB of call file, twice that as lo shows each packet twice).
cat >"$work/send.py" <<'EOF'
import socket, struct, time
sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
body = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 30000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
invite = ("INVITE sip:2002@b.example SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-full-1\r\n"
          "From: <sip:1001@a.example>;tag=1\r\nTo: <sip:2002@b.example>\r\n"
          "Call-ID: big\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
          "Content-Length: %d\r\n\r\n%s" % (len(body), body))
sip.sendto(invite.encode(), ("127.0.0.1", 5060))
time.sleep(0.2)
rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rtp.bind(("127.0.0.1", 50000))
for seq in range(1200):
    packet = struct.pack("!BBHII", 0x80, 0, seq, seq * 160, 7) + bytes(1188)
    rtp.sendto(packet, ("127.0.0.1", 30000))
    if seq % 50 == 49:
        time.sleep(0.02)
EOF

# The RTP sequence numbers in the pcap files named, and whether each reads
# to its end in whole records.
cat >"$work/seqs.py" <<'EOF'
import struct, sys
seen = set()
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    if len(data) < 24 or struct.unpack("<I", data[:4])[0] != 0xa1b2c3d4:
        sys.exit("%s: not a pcap file" % path)
    at = 24
    while at < len(data):
        if at + 16 > len(data):
            sys.exit("%s: a record header cut short at %d" % (path, at))
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        if at + 16 + caplen > len(data):
            sys.exit("%s: a record cut short at %d" % (path, at))
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        # Ethernet (lo), IPv4, UDP to port 30000: RTP
        if len(frame) >= 14 + 20 + 8 + 12 and frame[12:14] == b"\x08\x00":
            ihl = (frame[14] & 15) * 4
            udp = frame[14 + ihl:]
            if struct.unpack("!H", udp[2:4])[0] == 30000:
                seen.add(struct.unpack("!H", udp[8 + 2:8 + 4])[0])
missing = sorted(set(range(1200)) - seen)
print("missing", len(missing), missing[:10])
sys.exit(1 if missing else 0)
EOF

cat >"$work/inner.sh" <<'EOF'
set -u
. "$HERE/spool_namespace.sh"
spool=$WORK/spool
spool_namespace_up "$spool"
# 3 MiB of closed calls of an earlier run: about 1 MiB is left free.
put_earlier_calls "$spool" 12 >/dev/null
TZ=UTC "$CALLHAVEN_BIN" -f -i lo -d "$spool" --spool-limit=1GiB >"$WORK/rec.out" 2>"$WORK/rec.err" &
pid=$!
for i in $(seq 50); do
    grep -q ' socket:\[' "/proc/$pid/maps" 2>/dev/null && break
    sleep 0.1
done
sleep 0.5
kill -0 $pid 2>/dev/null || { cat "$WORK/rec.err"; echo "FAIL: the recorder ended at start"; exit 1; }
grep -qx callhaven-write /proc/$pid/task/*/comm || { echo "FAIL: no writing thread"; kill $pid; exit 1; }
python3 "$WORK/send.py" || { echo "FAIL: the sender failed"; kill $pid; exit 1; }
sleep 2
kill -TERM $pid
wait $pid
status=$?
cat "$WORK/rec.err"
[ $status = 1 ] || { echo "FAIL: status $status after SIGTERM"; exit 1; }
grep -q "cut short by a full disk; the call goes on in '" "$WORK/rec.err" ||
    { echo "FAIL: the call did not go on in a new file"; exit 1; }
! grep -q "Can't write" "$WORK/rec.err" || { echo "FAIL: a write was lost"; exit 1; }
mapfile -t files < <(find "$spool" -name '*-1001-2002-big*.pcap' | sort)
[ ${#files[@]} -ge 2 ] || { echo "FAIL: ${#files[@]} files of the call"; exit 1; }
for f in "${files[@]}"; do
    tcpdump -n -r "$f" >/dev/null 2>"$WORK/tcpdump.err" ||
        { cat "$WORK/tcpdump.err"; echo "FAIL: $f does not read back"; exit 1; }
done
python3 "$WORK/seqs.py" "${files[@]}" || { echo "FAIL: packets of the call missing"; exit 1; }
echo "PASS: the call went on in ${#files[@]} files with every packet"
EOF
HERE=$(cd "$(dirname "$0")" && pwd) WORK=$work CALLHAVEN_BIN=$CALLHAVEN_BIN timeout 60 unshare -m -n --propagation private bash "$work/inner.sh"
