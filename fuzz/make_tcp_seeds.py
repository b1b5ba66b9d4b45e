#!/usr/bin/env python3
"""Writes seed inputs for tcp_stream_fuzz from captures of SIP over TCP:
   make_tcp_seeds.py OUT_DIR CAPTURE...
Each TCP segment (Ethernet or Linux cooked, IPv4) becomes one record of the
fuzz target's input format; a few reordered and cut variants are added."""
import os
import struct
import sys


def segments(path):
    with open(path, 'rb') as f:
        data = f.read()
    magic = struct.unpack('<I', data[:4])[0]
    endian = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
    link = struct.unpack(endian + 'I', data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _sec, _usec, caplen, _length = struct.unpack(endian + 'IIII', data[at:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        off = {1: 14, 113: 16}.get(link)
        if off is None or len(frame) < off + 20:
            continue
        ip = frame[off:]
        if ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack('>H', ip[2:4])[0]
        tcp = ip[ihl:total]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack('>HHI', tcp[:8])
        flags = tcp[13]
        doff = (tcp[12] >> 4) * 4
        yield (ip[12:16], sport, ip[16:20], dport, seq, flags, tcp[doff:])


def records(segs):
    conns = {}
    expected = {}
    out = []
    for src, sport, dst, dport, seq, flags, payload in segs:
        key = tuple(sorted([(src, sport), (dst, dport)]))
        index = conns.setdefault(key, len(conns) % 8)
        which = (index << 1) | (0 if (src, sport) == key[0] else 1)
        step = (seq - expected.get(which, 0)) & 0xffffffff
        backwards = 0
        if step > 0x7fffffff:
            step = (-step) & 0xffffffff
            backwards = 1
        step &= 0xffff
        expected[which] = (seq + len(payload)) & 0xffffffff
        payload = payload[:0x0fff]
        out.append(bytes([which, flags, step >> 8, step & 255, 1, len(payload) >> 8,
                          len(payload) & 255, 0, backwards, 0]) + payload)
    return out


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for path in sys.argv[2:]:
        name = os.path.splitext(os.path.basename(path))[0]
        recs = records(segments(path))
        with open(os.path.join(out_dir, name), 'wb') as f:
            f.write(b''.join(recs))
        if len(recs) > 4:
            swapped = recs[:3] + [recs[4], recs[3]] + recs[5:]
            with open(os.path.join(out_dir, name + '-reordered'), 'wb') as f:
                f.write(b''.join(swapped))


if __name__ == '__main__':
    main()
