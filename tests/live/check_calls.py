#!/usr/bin/python3
"""Checks the call files that the recorder wrote against a reference capture
taken on the same interface at the same time (tcpdump).

The reference is split into calls on its own terms, without the recorder's
code: a SIP message (UDP port 5060 on either side) belongs to the call of its
Call-ID; a media packet belongs to the call whose SDP (in the INVITE or in an
answer seen before the packet) announced its destination or its source
address and port, where RTCP on the port above goes with its RTP.

Every call whose first message is an INVITE must have exactly one file, named
  YYYYMMDD/HH/YYYYMMDD-HHMMSS-FROM-TO-CALLID.pcap
after the UTC time of that INVITE, the user parts of its From and To URIs and
its Call-ID, holding exactly the call's packets: bytes and lengths equal, the
time within --tolerance-us of the reference's, in the reference's order (two
packets of opposite directions less than 2 ms apart may trade places, since two
capture sockets may see a send and a receive in either order). Nothing else may
lie under the spool directory.

With --prefix the files may stop early (calls still running): each must be a
well-formed capture file whose records are the first ones of its call, with
no record cut short.

With --readable only the file structure is checked (no reference needed).

Standard library only: the system's python3, no packages.
"""
import argparse
import collections
import os
import re
import struct
import sys
import time

SIP_PORT = 5060
VXLAN_PORT = 4789
SWAP_WINDOW_US = 2000


class bad_file(Exception):
    pass


def read_capture(path):
    """(link type, snapshot length, records) of a pcap or pcapng file; records
    are (time in microseconds, captured bytes, wire length). Raises bad_file on
    anything malformed, a record cut short included."""
    with open(path, 'rb') as f:
        data = f.read()
    if len(data) < 4:
        raise bad_file(f'{len(data)} bytes, no file header')
    magic_le = struct.unpack('<I', data[:4])[0]
    if magic_le == 0x0a0d0d0a:
        return read_pcapng(data)
    formats = {0xa1b2c3d4: ('<', 1), 0xd4c3b2a1: ('>', 1),
               0xa1b23c4d: ('<', 1000), 0x4d3cb2a1: ('>', 1000)}
    if magic_le not in formats:
        raise bad_file(f'magic 0x{magic_le:08x} is neither pcap nor pcapng')
    endian, ns_divisor = formats[magic_le]
    if len(data) < 24:
        raise bad_file(f'file header cut short ({len(data)} bytes)')
    _, _, _, _, snaplen, linktype = struct.unpack(endian + 'HHiIII', data[4:24])
    records = []
    pos = 24
    while pos < len(data):
        if pos + 16 > len(data):
            raise bad_file(f'record {len(records) + 1}: header cut short at byte {pos}')
        sec, frac, caplen, wirelen = struct.unpack(endian + 'IIII', data[pos:pos + 16])
        if pos + 16 + caplen > len(data):
            raise bad_file(f'record {len(records) + 1}: {caplen} bytes announced, '
                           f'{len(data) - pos - 16} present')
        records.append((sec * 1000000 + frac // ns_divisor, data[pos + 16:pos + 16 + caplen],
                        wirelen))
        pos += 16 + caplen
    return linktype & 0xffff, snaplen, records


def read_pcapng(data):
    endian = '<'
    records = []
    interfaces = []
    pos = 0
    while pos < len(data):
        if pos + 12 > len(data):
            raise bad_file(f'block header cut short at byte {pos}')
        block_type = struct.unpack(endian + 'I', data[pos:pos + 4])[0]
        if block_type == 0x0a0d0d0a:
            bom = data[pos + 8:pos + 12]
            endian = '<' if bom == b'\x4d\x3c\x2b\x1a' else '>'
            interfaces = []
        length = struct.unpack(endian + 'I', data[pos + 4:pos + 8])[0]
        if length < 12 or pos + length > len(data):
            raise bad_file(f'block at byte {pos} cut short')
        body = data[pos + 8:pos + length - 4]
        if block_type == 1:
            linktype, _, snaplen = struct.unpack(endian + 'HHI', body[:8])
            resolution = 1000000
            opt = 8
            while opt + 4 <= len(body):
                code, olen = struct.unpack(endian + 'HH', body[opt:opt + 4])
                if code == 0:
                    break
                if code == 9 and olen >= 1:
                    v = body[opt + 4]
                    resolution = 2 ** (v & 0x7f) if v & 0x80 else 10 ** v
                opt += 4 + ((olen + 3) & ~3)
            interfaces.append((linktype, snaplen, resolution))
        elif block_type == 6:
            iface, hi, lo, caplen, wirelen = struct.unpack(endian + 'IIIII', body[:20])
            if iface >= len(interfaces):
                raise bad_file(f'packet block at byte {pos} names no interface')
            ticks = (hi << 32) | lo
            resolution = interfaces[iface][2]
            records.append((ticks * 1000000 // resolution, body[20:20 + caplen], wirelen))
        pos += length
    if not interfaces:
        raise bad_file('no interface description block')
    return interfaces[0][0], interfaces[0][1], records


class packet:
    """One UDP datagram of a capture, decoded independently of the recorder."""
    __slots__ = ('index', 'ts', 'data', 'wirelen', 'src', 'dst', 'sport', 'dport', 'payload')


def decode(linktype, index, ts, data, wirelen):
    if linktype == 1:
        off = 14
        if len(data) < 14:
            return None
        ethertype = struct.unpack('!H', data[12:14])[0]
        if ethertype == 0x8100 and len(data) >= 18:
            ethertype = struct.unpack('!H', data[16:18])[0]
            off = 18
    elif linktype == 113:
        if len(data) < 16:
            return None
        ethertype, off = struct.unpack('!H', data[14:16])[0], 16
    elif linktype == 276:
        if len(data) < 20:
            return None
        ethertype, off = struct.unpack('!H', data[0:2])[0], 20
    else:
        raise bad_file(f'link type {linktype} not handled by the checker')
    if ethertype != 0x0800 or len(data) < off + 20:
        return None
    ihl = (data[off] & 0x0f) * 4
    if data[off] >> 4 != 4 or data[off + 9] != 17 or len(data) < off + ihl + 8:
        return None
    if struct.unpack('!H', data[off + 6:off + 8])[0] & 0x1fff:
        return None  # a later fragment
    p = packet()
    p.index, p.ts, p.data, p.wirelen = index, ts, data, wirelen
    p.src = '.'.join(str(b) for b in data[off + 12:off + 16])
    p.dst = '.'.join(str(b) for b in data[off + 16:off + 20])
    p.sport, p.dport = struct.unpack('!HH', data[off + ihl:off + ihl + 4])
    p.payload = data[off + ihl + 8:]
    if p.dport == VXLAN_PORT and len(p.payload) >= 8 + 14 and p.payload[0] & 0x08:
        # a VXLAN tunnel (--extended): the call's packet is the inner one,
        # the file holds the outer frame
        inner = decode(1, index, ts, p.payload[8:], wirelen)
        if inner is not None:
            inner.data = data
        return inner
    return p


def header_value(head_lines, names):
    for line in head_lines:
        name, sep, value = line.partition(':')
        if sep and name.strip().lower() in names:
            return value.strip()
    return None


def uri_user(value):
    m = re.search(r'sip:([^@;>\s]+)@', value or '')
    return m.group(1) if m else 'empty'


class sip_message:
    def __init__(self, text):
        head, _, body = text.partition('\r\n\r\n')
        lines = head.split('\r\n')
        self.start = lines[0]
        first = self.start.split(' ')
        if first[0] == 'SIP/2.0':
            self.method = None
            self.status = first[1] if len(first) > 1 else ''
        else:
            self.method = first[0]
            self.status = None
        self.call_id = header_value(lines[1:], ('call-id', 'i'))
        self.from_user = uri_user(header_value(lines[1:], ('from', 'f')))
        self.to_user = uri_user(header_value(lines[1:], ('to', 't')))
        self.endpoints = []
        address = None
        for line in body.split('\r\n'):
            if line.startswith('c=IN IP4 '):
                address = line[9:].strip().split('/')[0]
            elif line.startswith('m=audio ') or line.startswith('m=image '):
                port = int(line.split(' ')[1])
                if address and port:
                    self.endpoints.append((address, port))

    def describe(self):
        return self.method or ('SIP ' + self.status)


def kind_of(p, sip):
    if sip is None and SIP_PORT in (p.sport, p.dport):
        try:
            sip = sip_message(p.payload.decode('latin-1'))
        except (ValueError, IndexError):
            return 'UDP'
    if sip is not None:
        return 'SIP ' + sip.describe()
    pl = p.payload
    if len(pl) >= 8 and pl[0] >> 6 == 2 and 200 <= pl[1] <= 204:
        return 'RTCP'
    if len(pl) >= 12 and pl[0] >> 6 == 2:
        return 'event' if pl[1] & 0x7f == 101 else 'RTP'
    return 'UDP'


class call:
    def __init__(self, call_id, first):
        self.call_id = call_id
        self.first = first          # (packet, sip_message) that began the call
        self.endpoints = set()      # (address, even port)
        self.packets = []           # reference packets, in capture order


def split_reference(linktype, records):
    """The calls of the reference, by Call-ID, and a map of packet index to
    Call-ID for every packet that belongs to a call."""
    calls = collections.OrderedDict()
    owner = {}
    endpoint_owner = {}
    stray = 0
    packets = []
    for i, (ts, data, wirelen) in enumerate(records):
        p = decode(linktype, i, ts, data, wirelen)
        if p is None:
            continue
        packets.append(p)
        sip = None
        if SIP_PORT in (p.sport, p.dport):
            try:
                sip = sip_message(p.payload.decode('latin-1'))
            except (ValueError, IndexError):
                sip = None
        if sip is not None and sip.call_id is not None:
            c = calls.get(sip.call_id)
            if c is None:
                c = calls[sip.call_id] = call(sip.call_id, (p, sip))
            for address, port in sip.endpoints:
                key = (address, port & ~1)
                if endpoint_owner.get(key, c.call_id) != c.call_id:
                    raise bad_file(f'harness: media endpoint {address}:{port} announced by two '
                                   f'calls ({endpoint_owner[key]} and {c.call_id})')
                endpoint_owner[key] = c.call_id
                c.endpoints.add(key)
            c.packets.append((p, sip))
            owner[i] = c.call_id
            continue
        hit = endpoint_owner.get((p.dst, p.dport & ~1)) or endpoint_owner.get((p.src, p.sport & ~1))
        if hit is None:
            stray += 1
            continue
        calls[hit].packets.append((p, None))
        owner[i] = hit
    return calls, owner, packets, stray


def expected_name(c):
    p, sip = c.first
    stamp = time.gmtime(p.ts // 1000000)
    name = '%s-%s-%s-%s.pcap' % (time.strftime('%Y%m%d-%H%M%S', stamp), sip.from_user,
                                 sip.to_user, c.call_id)
    return time.strftime('%Y%m%d/%H/', stamp) + name.replace('/', '_')


def describe(p, sip=None):
    return '%s %s:%d -> %s:%d at %d.%06d (%d bytes)' % (
        kind_of(p, sip), p.src, p.sport, p.dst, p.dport, p.ts // 1000000, p.ts % 1000000,
        len(p.data))


def compare_call(c, path, records, linktype, prefix, tolerance_us, owner_of_bytes, errors):
    """Compares one call file's records with the call's reference packets."""
    expected = c.packets
    by_bytes = collections.defaultdict(list)
    for pos, (p, _) in enumerate(expected):
        by_bytes[(p.data, p.wirelen)].append(pos)
    used = set()
    mapped = []
    for n, (ts, data, wirelen) in enumerate(records, 1):
        choice = None
        for pos in by_bytes.get((data, wirelen), ()):
            if pos not in used and abs(expected[pos][0].ts - ts) <= tolerance_us:
                choice = pos
                break
        if choice is None:
            p = decode(linktype, -1, ts, data, wirelen)
            what = describe(p) if p else f'non-UDP record at {ts // 1000000}.{ts % 1000000:06d}'
            others = owner_of_bytes.get((data, wirelen))
            if others and c.call_id not in others:
                where = 'a packet of call ' + ', '.join(sorted(others))
            elif others:
                where = 'a packet of this call, but its time or count does not fit'
            else:
                where = 'no packet of any call in the reference'
            errors.append(f'{path}: record {n}, {what}: {where}')
            continue
        used.add(choice)
        mapped.append((n, choice))
    # order: any pair out of the reference's order must be a near-simultaneous
    # send and receive
    swaps = 0
    for a in range(len(mapped)):
        for b in range(a + 1, len(mapped)):
            pa, pb = expected[mapped[a][1]][0], expected[mapped[b][1]][0]
            if mapped[a][1] > mapped[b][1]:
                if abs(pa.ts - pb.ts) <= SWAP_WINDOW_US and pa.src != pb.src:
                    swaps += 1
                else:
                    errors.append(f'{path}: records {mapped[a][0]} and {mapped[b][0]} out of '
                                  f'capture order ({describe(pa)} / {describe(pb)})')
    missing = [pos for pos in range(len(expected)) if pos not in used]
    if prefix and mapped:
        last = max(pos for _, pos in mapped)
        last_ts = expected[last][0].ts
        missing = [pos for pos in missing
                   if pos < last and last_ts - expected[pos][0].ts > SWAP_WINDOW_US]
    elif prefix:
        missing = []
    if missing:
        shown = '; '.join(describe(*expected[pos]) for pos in missing[:5])
        errors.append(f'{path}: {len(missing)} packet(s) of the call missing, first: {shown}')
    return swaps


def summary(c):
    counts = collections.Counter()
    caller = c.first[0].src
    for p, sip in c.packets:
        kind = kind_of(p, sip)
        if kind.startswith('SIP'):
            kind = 'SIP'
        counts[(kind, 'out' if p.src == caller else 'back')] += 1
    return counts


def harness_gaps(c):
    """What a whole call of the live scenario must hold in the reference; a
    gap means the peers did not do what the test relies on."""
    counts = summary(c)
    gaps = []
    for kind in ('SIP', 'RTP', 'RTCP', 'event'):
        for way in ('out', 'back'):
            if counts[(kind, way)] == 0:
                gaps.append(f'no {kind} {"from the caller" if way == "out" else "from the callee"}')
    methods = {sip.describe() for _, sip in c.packets if sip is not None}
    for needed in ('INVITE', 'ACK', 'BYE', 'SIP 200'):
        if needed not in methods:
            gaps.append(f'no {needed}')
    return gaps


def list_spool(spool):
    found = []
    for root, _, files in os.walk(spool):
        for f in files:
            found.append(os.path.relpath(os.path.join(root, f), spool))
    return sorted(found)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--reference')
    ap.add_argument('--spool', required=True)
    ap.add_argument('--calls', type=int, help='number of calls the reference must hold')
    ap.add_argument('--linktype', type=int, help='link type every call file must carry')
    ap.add_argument('--snaplen', type=int, default=9000)
    ap.add_argument('--prefix', action='store_true')
    ap.add_argument('--readable', action='store_true')
    ap.add_argument('--whole-calls', action='store_true',
                    help='every call must hold SIP, RTP, RTCP and events both ways')
    ap.add_argument('--tolerance-us', type=int, default=50000)
    args = ap.parse_args()

    files = list_spool(args.spool)
    if args.readable:
        bad = 0
        for f in files:
            try:
                read_capture(os.path.join(args.spool, f))
            except bad_file as e:
                print(f'{f}: {e}')
                bad += 1
        return 1 if bad else 0

    try:
        ref_linktype, _, ref_records = read_capture(args.reference)
        calls, owner, packets, stray = split_reference(ref_linktype, ref_records)
    except bad_file as e:
        print(f'reference: {e}')
        return 1
    errors = []
    invite_calls = [c for c in calls.values() if c.first[1].method == 'INVITE']
    if args.calls is not None and len(invite_calls) != args.calls:
        errors.append(f'harness: the reference holds {len(invite_calls)} calls, '
                      f'{args.calls} were made')
    if stray:
        print(f'note: {stray} UDP packet(s) of the reference belong to no call')
    owner_of_bytes = collections.defaultdict(set)
    for p in packets:
        if p.index in owner:
            owner_of_bytes[(p.data, p.wirelen)].add(owner[p.index])

    by_name = {expected_name(c): c for c in invite_calls}
    seen = set()
    swaps = 0
    for f in files:
        c = by_name.get(f)
        if c is None:
            errors.append(f'{f}: not the file of any call of the reference')
            continue
        seen.add(f)
        try:
            linktype, snaplen, records = read_capture(os.path.join(args.spool, f))
        except bad_file as e:
            errors.append(f'{f}: {e}')
            continue
        want_linktype = args.linktype if args.linktype is not None else ref_linktype
        if linktype != want_linktype:
            errors.append(f'{f}: link type {linktype}, expected {want_linktype}')
        if snaplen != args.snaplen:
            errors.append(f'{f}: snapshot length {snaplen}, expected {args.snaplen}')
        if args.whole_calls and not args.prefix:
            for gap in harness_gaps(c):
                errors.append(f'harness: call {c.call_id}: {gap} in the reference')
        swaps += compare_call(c, f, records, linktype, args.prefix, args.tolerance_us,
                              owner_of_bytes, errors)
    if not args.prefix:
        for name in sorted(set(by_name) - seen):
            errors.append(f'{name}: missing ({len(by_name[name].packets)} packets expected)')

    totals = collections.Counter()
    for c in invite_calls:
        totals.update(summary(c))
    figures = ', '.join(f'{kind} {way} {totals[(kind, way)]}'
                        for kind in ('SIP', 'RTP', 'RTCP', 'event') for way in ('out', 'back'))
    if args.prefix:
        print(f'{len(files)} call file(s) read back cleanly, each holding the first '
              f'packets of its call; {swaps} send/receive pair(s) seen in the other order')
    else:
        print(f'{len(files)} call file(s) for {len(invite_calls)} call(s) of the reference '
              f'({figures}); {swaps} send/receive pair(s) seen in the other order')
    for e in errors[:40]:
        print('error:', e)
    if len(errors) > 40:
        print(f'error: ... {len(errors) - 40} more')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
