#!/usr/bin/env bash
# A pcapng file may shift each interface's time stamps by any 64-bit offset
# (if_tsoffset): packets of three interfaces whose offsets put them at the
# two ends of the 64-bit range and in between, calls and IPv4 fragments on
# each, must be read, swept and recorded without any arithmetic overflowing
# (the sanitizer build aborts on one), in the classic and the extended mode.
set -u
[ -x "${CALLHAVEN_BIN:-}" ] || { echo "FAIL: CALLHAVEN_BIN does not name the program"; exit 1; }
tmp=$(mktemp -d /tmp/callhaven-tsoffset.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

python3 - "$tmp/offsets.pcapng" <<'PY' || fail "cannot write the pcapng file"
import struct, sys

def block(kind, body):
    body += b'\0' * (-len(body) % 4)
    n = 12 + len(body)
    return struct.pack('<II', kind, n) + body + struct.pack('<I', n)

def option(code, value):
    return struct.pack('<HH', code, len(value)) + value + b'\0' * (-len(value) % 4)

def checksum(data):
    data += b'\0' * (len(data) % 2)
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff

def ipv4(payload, src, dst, ident=1, flags_offset=0, proto=17):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), ident, flags_offset, 64,
                    proto, 0, bytes(src), bytes(dst))
    h = h[:10] + struct.pack('!H', checksum(h)) + h[12:]
    return b'\x02' * 6 + b'\x04' * 6 + b'\x08\x00' + h + payload

def udp(sport, dport, data, src, dst):
    return ipv4(struct.pack('!HHHH', sport, dport, 8 + len(data), 0) + data, src, dst)

def invite(call_id, port):
    sdp = ('v=0\r\nc=IN IP4 192.0.2.10\r\nm=audio %d RTP/AVP 0\r\n' % port)
    return ('INVITE sip:2002@b SIP/2.0\r\nFrom: <sip:1001@a>\r\nTo: <sip:2002@b>\r\n'
            'Call-ID: %s\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n'
            'Content-Length: %d\r\n\r\n%s' % (call_id, len(sdp), sdp)).encode()

def rtp(seq):
    return struct.pack('!BBHII', 0x80, 0, seq, seq * 160, 0x1234) + b'\xd5' * 160

sip_a, sip_b, media = [192, 0, 2, 1], [192, 0, 2, 2], [192, 0, 2, 10]
out = [block(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1))]
start = 1404550800
# The last packet of the third interface lands 5 s before the largest time.
offsets = [0, -(2**63) + 1, 2**63 - 1 - (start + 802) - 5]
for offset in offsets:
    out.append(block(1, struct.pack('<HHI', 1, 0, 9000) + option(9, b'\x06') +
                     option(14, struct.pack('<q', offset)) + option(0, b'')))

def packet(interface, seconds, frame):
    t = seconds * 1000000
    out.append(block(6, struct.pack('<IIIII', interface, t >> 32, t & 0xffffffff, len(frame),
                                    len(frame)) + frame))

for step in range(3):
    for interface in range(3):
        t = start + step * 400 + interface
        name = 'call-%d-%d' % (interface, step)
        packet(interface, t, udp(5060, 5060, invite(name, 4000 + 2 * interface), sip_a, sip_b))
        packet(interface, t, udp(4000 + 2 * interface, 7000, rtp(step), media, sip_b))
        # the first part of a fragmented datagram that never completes
        packet(interface, t, ipv4(struct.pack('!HHHH', 5060, 5060, 1208, 0) + b'x' * 200,
                                  sip_a, sip_b, ident=100 + interface, flags_offset=0x2000))
open(sys.argv[1], 'wb').write(b''.join(out))
PY

for mode in classic extended; do
    args=(-f -r "$tmp/offsets.pcapng" -d "$tmp/spool-$mode")
    [ $mode = extended ] && args=(--extended "${args[@]}")
    TZ=UTC "$CALLHAVEN_BIN" "${args[@]}" >"$tmp/$mode.out" 2>"$tmp/$mode.err"
    status=$?
    [ $status = 0 ] || fail "$mode: status $status: $(head -c 2000 "$tmp/$mode.err")"
    # Under --extended the fragment figures close the run; nothing else.
    others=$(grep -v '^9 IP fragments: ' "$tmp/$mode.err")
    [ -z "$others" ] || fail "$mode: standard error: $(head -c 2000 "$tmp/$mode.err")"
    [ $mode = classic ] || grep -q '^9 IP fragments: ' "$tmp/$mode.err" ||
        fail "extended: the fragments were not seen: $(cat "$tmp/$mode.err")"
    count=$(find "$tmp/spool-$mode" -type f -name '*.pcap' | wc -l)
    [ "$count" = 9 ] || fail "$mode: $count call files, not 9"
    echo "$mode: 9 calls at time stamps across the 64-bit range, recorded"
done
echo "PASS: extreme pcapng time offsets"
