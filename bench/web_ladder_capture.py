#!/usr/bin/env python3
"""Writes a capture of one SIP call with N messages (an INVITE with SDP, then
INFO requests and their 200s in turn), Ethernet, 2026-12-24 10:00 UTC on, for
bench/web.sh:  web_ladder_capture.py N OUTPUT.pcap"""
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def frame(src, dst, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         bytes(src), bytes(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + header + udp


def sip(start, cseq, branch, body=b""):
    text = (start + "\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-%d\r\n"
            "From: <sip:1001@a.example>;tag=a\r\nTo: <sip:2002@b.example>;tag=b\r\n"
            "Call-ID: ladder-bench@10.0.0.2\r\nCSeq: %s\r\n" % (branch, cseq))
    if body:
        text += "Content-Type: application/sdp\r\n"
    text += "Content-Length: %d\r\n\r\n" % len(body)
    return text.encode() + body


def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    a, b = [10, 0, 0, 2], [10, 0, 0, 1]
    sdp = b"v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            if i == 0:
                payload = frame(a, b, 5060, 5060, sip("INVITE sip:2002@b.example SIP/2.0", "1 INVITE", 0, sdp))
            elif i % 2:
                payload = frame(b, a, 5060, 5060, sip("SIP/2.0 200 OK", "%d INFO" % (i // 2 + 1), i - 1))
            else:
                payload = frame(a, b, 5060, 5060, sip("INFO sip:2002@b.example SIP/2.0", "%d INFO" % (i // 2 + 1), i))
            usec = i * 10000
            out.write(struct.pack("<IIII", 1798106400 + usec // 1000000, usec % 1000000,
                                  len(payload), len(payload)))
            out.write(payload)


main()
