#!/usr/bin/env python3
# Seeds for decode_fuzz from capture files (classic pcap):
#   make_decode_seeds.py OUT_DIR CAPTURE...
# Each capture gives one input: its link type's index, then up to 32 of its
# frames as two bytes of length, one byte of time step and the bytes.
import os, struct, sys

links = [0, 1, 12, 14, 101, 108, 113, 228, 229, 276]
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for path in sys.argv[2:]:
    raw = open(path, 'rb').read()
    magic = raw[:4]
    endian = '<' if magic in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1') else '>'
    link = struct.unpack(endian + 'I', raw[20:24])[0]
    if link not in links:
        continue
    seed = bytearray([links.index(link)])
    at, last, count = 24, None, 0
    while at + 16 <= len(raw) and count < 32:
        sec, usec, caplen, length = struct.unpack(endian + 'IIII', raw[at:at + 16])
        frame = raw[at + 16:at + 16 + caplen][:4096]
        at += 16 + caplen
        step = 0 if last is None else max(0, min(39, sec - last))
        last = sec
        seed += struct.pack('>HB', len(frame), step) + frame
        count += 1
    name = os.path.splitext(os.path.basename(path))[0]
    open(os.path.join(out, name), 'wb').write(seed)
