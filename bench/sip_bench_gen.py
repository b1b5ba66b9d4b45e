#!/usr/bin/env python3
"""Captures for the extended-SIP benchmark rows (standard library only).

  sip_bench_gen.py tcp CALLS OUT_UDP.pcap OUT_TCP.pcap
      CALLS calls of six messages each (INVITE with SDP, 180, 200 with SDP,
      ACK, BYE, 200), ten calls at a time, between two proxies: once over
      UDP 5060, once over one TCP connection (every message one segment,
      sequence numbers running on).
  sip_bench_gen.py flood CALLS INVITES RATE OUT.pcap
      CALLS answered calls with 50 RTP packets each way, spread over the
      flood, beside INVITES unanswered INVITEs (Call-IDs scan-N) at RATE a
      second from one scanner: what a scanner does to a recorder.
Every address is from the documentation ranges; nothing is sent anywhere.
"""
import struct
import sys

PROXY_A, PROXY_B = bytes([192, 0, 2, 10]), bytes([192, 0, 2, 20])
SCANNER = bytes([203, 0, 113, 66])
START = 1709283600


def ether_ip(src, dst, proto, l4):
    ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0, src, dst)
    return b'\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00' + ip + l4


def udp(src, sport, dst, dport, payload):
    return ether_ip(src, dst, 17, struct.pack('>HHHH', sport, dport, 8 + len(payload), 0) + payload)


def tcp(src, sport, dst, dport, seq, ack, payload, flags=0x18):
    header = struct.pack('>HHIIBBHHH', sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
    return ether_ip(src, dst, 6, header + payload)


def sip(start, call_id, cseq, body=b'', frm='1001', to='2002'):
    head = (f'{start}\r\nVia: SIP/2.0/TCP proxy.example;branch=z9hG4bK{call_id}{cseq}\r\n'
            f'From: "Caller @ home" <sip:{frm}@a.example>;tag=f{call_id}\r\n'
            f'To: <sip:{to}@b.example>\r\nCall-ID: {call_id}\r\nCSeq: {cseq}\r\n'
            'Contact: <sip:proxy.example;transport=tcp>\r\nMax-Forwards: 70\r\n'
            'User-Agent: callhaven-bench\r\n')
    if body:
        head += 'Content-Type: application/sdp\r\n'
    head += f'Content-Length: {len(body)}\r\n\r\n'
    return head.encode() + body


def sdp(ip, port):
    return (f'v=0\r\no=- 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\n'
            f'm=audio {port} RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n').encode()


def call_messages(n):
    cid = f'real-{n}'
    port_a, port_b = 20000 + 2 * (n % 10000), 40000 + 2 * (n % 10000)
    return [
        (0, sip('INVITE sip:2002@b.example SIP/2.0', cid, '1 INVITE', sdp('198.51.100.1', port_a))),
        (1, sip('SIP/2.0 180 Ringing', cid, '1 INVITE')),
        (1, sip('SIP/2.0 200 OK', cid, '1 INVITE', sdp('198.51.100.2', port_b))),
        (0, sip('ACK sip:2002@b.example SIP/2.0', cid, '1 ACK')),
        (0, sip('BYE sip:2002@b.example SIP/2.0', cid, '2 BYE')),
        (1, sip('SIP/2.0 200 OK', cid, '2 BYE')),
    ], port_a, port_b


def write(path, records):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for t, frame in records:
            sec, usec = int(t), int(round((t - int(t)) * 1e6)) % 1000000
            f.write(struct.pack('<IIII', sec, usec, len(frame), len(frame)) + frame)


def tcp_pair(calls, udp_path, tcp_path):
    udp_records, tcp_records = [], []
    seq = [1000, 500000]
    t = START
    tcp_records.append((t, tcp(PROXY_A, 40000, PROXY_B, 5060, seq[0] - 1, 0, b'', 0x02)))
    tcp_records.append((t, tcp(PROXY_B, 5060, PROXY_A, 40000, seq[1] - 1, seq[0], b'', 0x12)))
    for n in range(calls):
        messages, _, _ = call_messages(n)
        for i, (side, text) in enumerate(messages):
            t += 0.0005
            if side == 0:
                udp_records.append((t, udp(PROXY_A, 5060, PROXY_B, 5060, text)))
                tcp_records.append((t, tcp(PROXY_A, 40000, PROXY_B, 5060, seq[0], seq[1], text)))
            else:
                udp_records.append((t, udp(PROXY_B, 5060, PROXY_A, 5060, text)))
                tcp_records.append((t, tcp(PROXY_B, 5060, PROXY_A, 40000, seq[1], seq[0], text)))
            seq[side] += len(text)
    write(udp_path, udp_records)
    write(tcp_path, tcp_records)


def flood(calls, invites, rate, path):
    records = []
    duration = invites / rate
    for i in range(invites):
        t = START + i / rate
        text = sip('INVITE sip:100@b.example SIP/2.0', f'scan-{i}', '1 INVITE', frm='scan', to='100')
        records.append((t, udp(SCANNER, 5099, PROXY_B, 5060, text)))
    for n in range(calls):
        t0 = START + duration * n / calls
        messages, port_a, port_b = call_messages(n)
        times = [0, 0.1, 0.5, 0.55, 2.6, 2.65]
        for (side, text), dt in zip(messages, times):
            src, dst = (PROXY_A, PROXY_B) if side == 0 else (PROXY_B, PROXY_A)
            records.append((t0 + dt, udp(src, 5060, dst, 5060, text)))
        media_a, media_b = bytes([198, 51, 100, 1]), bytes([198, 51, 100, 2])
        for k in range(50):
            rtp = struct.pack('>BBHII', 0x80, 8, k, k * 160, 0x1000 + n) + bytes(160)
            records.append((t0 + 0.6 + k * 0.04, udp(media_a, port_a, media_b, port_b, rtp)))
            rtp = struct.pack('>BBHII', 0x80, 8, k, k * 160, 0x2000 + n) + bytes(160)
            records.append((t0 + 0.61 + k * 0.04, udp(media_b, port_b, media_a, port_a, rtp)))
    records.sort(key=lambda r: r[0])
    write(path, records)


if __name__ == '__main__':
    if sys.argv[1] == 'tcp':
        tcp_pair(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif sys.argv[1] == 'flood':
        flood(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(__doc__)
