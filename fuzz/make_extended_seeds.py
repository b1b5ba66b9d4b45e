#!/usr/bin/env python3
# Seeds under the extended rules, cut from capture files (classic pcap):
#   make_extended_seeds.py OUT_DIR CAPTURE...
# writes, for each capture of a link type the extended rules read:
#   OUT_DIR/decode/NAME          decode_fuzz: the link type's index, then up to
#                                32 frames as two bytes of length, one byte of
#                                time step and the frame
#   OUT_DIR/packet/ext-NAME-N    packet_fuzz: a configuration byte of the
#                                extended rules, then one frame (the first two)
#   OUT_DIR/sequence/ext-NAME    sequence_fuzz: a configuration byte of the
#                                extended rules, then up to 48 frames with
#                                their 4-byte heads and three steps of 127 s
import os, struct, sys

links = [0, 1, 12, 14, 101, 108, 113, 228, 229, 276]
extended_from = 192   # fuzz_extended_from: configuration bytes of the extended rules


def config_for(index):
    # The first byte from 192 on whose remainder by 10 names the link type.
    return next(c for c in range(extended_from, 256) if c % 10 == index)


def records(path):
    raw = open(path, 'rb').read()
    endian = '<' if raw[:4] in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1') else '>'
    link = struct.unpack(endian + 'I', raw[20:24])[0]
    out, at = [], 24
    while at + 16 <= len(raw):
        sec, usec, caplen, length = struct.unpack(endian + 'IIII', raw[at:at + 16])
        out.append((sec, raw[at + 16:at + 16 + caplen], length))
        at += 16 + caplen
    return link, out


out = sys.argv[1]
for sub in ('decode', 'packet', 'sequence'):
    os.makedirs(os.path.join(out, sub), exist_ok=True)
for path in sys.argv[2:]:
    link, frames = records(path)
    if link not in links:
        continue
    name = os.path.splitext(os.path.basename(path))[0]
    index = links.index(link)

    seed, last = bytearray([index]), None
    for sec, frame, _ in frames[:32]:
        frame = frame[:4096]
        step = 0 if last is None else max(0, min(39, sec - last))
        last = sec
        seed += struct.pack('>HB', len(frame), step) + frame
    open(os.path.join(out, 'decode', name), 'wb').write(seed)

    for n, (_, frame, _) in enumerate(frames[:2], 1):
        open(os.path.join(out, 'packet', 'ext-%s-%d' % (name, n)), 'wb').write(
            bytes([config_for(index)]) + frame)

    seed, last = bytearray([config_for(index)]), None
    chunks = frames[:48] + [frames[min(47, len(frames) - 1)]] * 3
    for i, (sec, frame, length) in enumerate(chunks):
        frame = frame[:65535]
        if i >= len(chunks) - 3:
            step = 127
        else:
            step = 0 if last is None else max(-128, min(127, sec - last))
            last = sec
        extra = max(-128, min(127, length - len(frame)))
        seed += struct.pack('>Hbb', len(frame), step, extra) + frame
    open(os.path.join(out, 'sequence', 'ext-' + name), 'wb').write(seed)
