#!/usr/bin/python3
"""Writes a short media capture for sipp's play_pcap_audio: the first packets
of an RTP capture (one of the files that sip-tester ships) with an RTCP sender
report on the port above every `every` RTP packets.

sipp keeps the port offsets of the packets it plays relative to the lowest
destination port of the file, so the RTCP packets leave from the media port + 1
towards the peer's announced port + 1.

usage: make_media_pcap.py SOURCE.pcap OUT.pcap RTP_PACKETS RTCP_EVERY
"""
import struct
import sys


def read_pcap(path):
    with open(path, 'rb') as f:
        data = f.read()
    magic = struct.unpack('<I', data[:4])[0]
    if magic == 0xa1b2c3d4:
        endian = '<'
    elif magic == 0xd4c3b2a1:
        endian = '>'
    else:
        sys.exit(f'{path}: not a microsecond pcap file')
    linktype = struct.unpack(endian + 'I', data[20:24])[0]
    records = []
    pos = 24
    while pos + 16 <= len(data):
        sec, usec, caplen, wirelen = struct.unpack(endian + 'IIII', data[pos:pos + 16])
        records.append((sec, usec, data[pos + 16:pos + 16 + caplen]))
        pos += 16 + caplen
    return linktype, records


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return (~total) & 0xffff


def udp_frame(template, src_port, dst_port, payload):
    """An Ethernet/IPv4/UDP frame with the addresses of template and the given
    ports and payload."""
    eth = template[:14]
    ip = bytearray(template[14:34])
    ip[2:4] = struct.pack('!H', 20 + 8 + len(payload))
    ip[10:12] = b'\0\0'
    ip[10:12] = struct.pack('!H', checksum(bytes(ip)))
    udp = struct.pack('!HHHH', src_port, dst_port, 8 + len(payload), 0)
    return eth + bytes(ip) + udp + payload


def sender_report(rtp_payload, packets, octets):
    ssrc = rtp_payload[8:12]
    rtp_ts = rtp_payload[4:8]
    ntp = struct.pack('!II', 0xe0000000 + packets, 0)
    # V=2, no reception report; PT 200; length 6 words after the first
    return b'\x80\xc8\x00\x06' + ssrc + ntp + rtp_ts + struct.pack('!II', packets, octets)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, out, count, every = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    linktype, records = read_pcap(source)
    if linktype != 1:
        sys.exit(f'{source}: link type {linktype}, expected Ethernet')
    written = []
    octets = 0
    for n, (sec, usec, frame) in enumerate(records[:count], 1):
        written.append((sec, usec, frame))
        src_port, dst_port = struct.unpack('!HH', frame[34:38])
        payload = frame[42:]
        octets += len(payload) - 12
        if n % every == 0:
            usec += 1
            if usec == 1000000:
                sec, usec = sec + 1, 0
            written.append((sec, usec, udp_frame(frame, src_port + 1, dst_port + 1,
                                                 sender_report(payload, n, octets))))
    with open(out, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for sec, usec, frame in written:
            f.write(struct.pack('<IIII', sec, usec, len(frame), len(frame)))
            f.write(frame)


if __name__ == '__main__':
    main()
