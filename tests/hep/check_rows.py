#!/usr/bin/python3
"""Compares what a HEP collector stored (Kamailio's sipcapture tables in
SQLite) with the capture it came from and the call files recorded from it.

  check_rows.py --db hep.db --source capture.pcap --spool DIR [--tcp] [--tolerance-us N]
                [--sip-over-tcp] [--rtcp-of-source]

Every SIP message of the source (UDP to or from port 5060; with
--sip-over-tcp, the messages of its TCP connections, Ethernet and IPv4, each
stamped with the time of the segment that completes it) must be in
sip_capture exactly once, with its Call-ID, addresses, ports, time stamp
(within N microseconds of the source's: a live reference capture and the
recorder may stamp a packet apart) and text; every RTCP packet of every call file under DIR must be in rtcp_capture
exactly once, with the call's Call-ID as correlation ID and its bytes (and,
over UDP, its addresses, ports and time stamp: over TCP the collector stores
the connection's). Nothing else may be there. With --rtcp-of-source (a
source that holds only the recorded calls' traffic, sent over UDP), every
RTCP packet of the source must be there too, with its addresses, ports and
bytes, and there must be some. Prints the counts; exit status
0 when all is there, 1 otherwise."""

import argparse
import collections
import os
import sqlite3
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'live'))
from check_calls import read_capture, decode, sip_message  # noqa: E402


def packets(path):
    linktype, _, records = read_capture(path)
    for index, (ts, data, wirelen) in enumerate(records):
        p = decode(linktype, index, ts, data, wirelen)
        if p is not None:
            yield p


def is_sip(payload):
    first = payload.split(b'\r\n', 1)[0]
    return first.startswith(b'SIP/2.0 ') or first.endswith(b' SIP/2.0')


def is_rtcp(payload):
    return len(payload) >= 8 and payload[0] >> 6 == 2 and 200 <= payload[1] <= 211


def tcp_sip_messages(path):
    """(src, sport, dst, dport, time, message) of every SIP message sent over
    the capture's TCP connections, split by Content-Length; segments are
    taken in order, the bytes of one already seen skipped."""
    linktype, _, records = read_capture(path)
    if linktype != 1:
        raise SystemExit(f'{path}: link type {linktype}, not Ethernet')
    streams = {}
    out = []
    for ts, data, _ in records:
        if len(data) < 54 or data[12:14] != b'\x08\x00' or data[23] != 6:
            continue
        ihl = (data[14] & 0x0f) * 4
        total = int.from_bytes(data[16:18], 'big')
        tcp = 14 + ihl
        src = '.'.join(str(b) for b in data[26:30])
        dst = '.'.join(str(b) for b in data[30:34])
        sport, dport, seq = struct.unpack('!HHI', data[tcp:tcp + 8])
        flags = data[tcp + 13]
        payload = data[tcp + (data[tcp + 12] >> 4) * 4:14 + total]
        key = (src, sport, dst, dport)
        if key not in streams:
            streams[key] = [seq + (1 if flags & 0x02 else 0), b'']
        stream = streams[key]
        if flags & 0x02:
            stream[0] = seq + 1
            continue
        skip = (stream[0] - seq) & 0xffffffff
        if skip >= len(payload) and payload:
            continue
        payload = payload[skip:]
        stream[0] = (stream[0] + len(payload)) & 0xffffffff
        stream[1] += payload
        while True:
            end = stream[1].find(b'\r\n\r\n')
            if end < 0:
                break
            length = 0
            for line in stream[1][:end].split(b'\r\n')[1:]:
                name, _, value = line.partition(b':')
                if name.strip().lower() in (b'content-length', b'l'):
                    length = int(value.strip())
            if len(stream[1]) < end + 4 + length:
                break
            message = stream[1][:end + 4 + length]
            stream[1] = stream[1][end + 4 + length:]
            out.append((src, sport, dst, dport, ts, message))
    return out


def compare(what, expected, stored, time_at, tolerance):
    """Multisets of rows; the field at time_at (if any) may differ by up to
    tolerance microseconds between rows paired in time order."""
    if time_at is not None and tolerance:
        def times(rows):
            grouped = collections.defaultdict(list)
            for row, n in rows.items():
                key = row[:time_at] + row[time_at + 1:]
                grouped[key].extend([row[time_at]] * n)
            return grouped
        want, have = times(expected), times(stored)
        ok = True
        for key in set(want) | set(have):
            a, b = sorted(want.get(key, [])), sorted(have.get(key, []))
            if len(a) != len(b) or any(abs(x - y) > tolerance for x, y in zip(a, b)):
                print(f'{what}: {len(a)} expected, {len(b)} stored, or times apart: {key[:5]}')
                ok = False
        return ok
    missing = expected - stored
    extra = stored - expected
    for row, n in list(missing.items())[:5]:
        print(f'{what}: missing {n}x {row[:6]}')
    for row, n in list(extra.items())[:5]:
        print(f'{what}: unexpected {n}x {row[:6]}')
    return not missing and not extra


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--db', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--spool', required=True)
    parser.add_argument('--tcp', action='store_true')
    parser.add_argument('--sip-over-tcp', action='store_true')
    parser.add_argument('--rtcp-of-source', action='store_true')
    # a live reference capture's time stamps may differ from the recorder's
    parser.add_argument('--tolerance-us', type=int, default=0)
    args = parser.parse_args()

    expected_sip = collections.Counter()
    if args.sip_over_tcp:
        for src, sport, dst, dport, ts, message in tcp_sip_messages(args.source):
            m = sip_message(message.decode('latin-1'))
            expected_sip[(m.call_id, src, sport, dst, dport, ts, message)] += 1
    for p in packets(args.source):
        if (p.sport == 5060 or p.dport == 5060) and is_sip(p.payload):
            m = sip_message(p.payload.decode('latin-1'))
            expected_sip[(m.call_id, p.src, p.sport, p.dst, p.dport, p.ts, p.payload)] += 1

    expected_rtcp = collections.Counter()
    files = 0
    for root, _, names in os.walk(args.spool):
        for name in names:
            files += 1
            call_id = None
            rtcp = []
            path = os.path.join(root, name)
            for p in packets(path):
                if (p.sport == 5060 or p.dport == 5060) and is_sip(p.payload):
                    call_id = call_id or sip_message(p.payload.decode('latin-1')).call_id
                elif is_rtcp(p.payload):
                    rtcp.append(p)
            if call_id is None and args.sip_over_tcp:
                for *_, message in tcp_sip_messages(path):
                    call_id = sip_message(message.decode('latin-1')).call_id
                    break
            for p in rtcp:
                if args.tcp:
                    expected_rtcp[(call_id, p.payload.hex().upper())] += 1
                else:
                    expected_rtcp[(call_id, p.src, p.sport, p.dst, p.dport, p.ts,
                                   p.payload.hex().upper())] += 1

    db = sqlite3.connect(args.db)
    # the collector stores the text as a blob or as text
    stored_sip = collections.Counter(
        (r[0], r[1], r[2], r[3], r[4], r[5],
         r[6] if isinstance(r[6], bytes) else r[6].encode('latin-1')) for r in db.execute(
            'SELECT callid, source_ip, source_port, destination_ip, destination_port, '
            'micro_ts, msg FROM sip_capture'))
    if args.tcp:
        query = 'SELECT correlation_id, hex(msg) FROM rtcp_capture'
    else:
        query = ('SELECT correlation_id, source_ip, source_port, destination_ip, '
                 'destination_port, micro_ts, hex(msg) FROM rtcp_capture')
    stored_rtcp = collections.Counter(tuple(r) for r in db.execute(query))

    ok = compare('SIP', expected_sip, stored_sip, 5, args.tolerance_us)
    ok = compare('RTCP', expected_rtcp, stored_rtcp, None, 0) and ok
    if args.rtcp_of_source:
        source_rtcp = collections.Counter(
            (p.src, p.sport, p.dst, p.dport, p.payload.hex().upper())
            for p in packets(args.source)
            if p.sport != 5060 and p.dport != 5060 and is_rtcp(p.payload))
        stored_rtcp_of_source = collections.Counter(tuple(r) for r in db.execute(
            'SELECT source_ip, source_port, destination_ip, destination_port, hex(msg) '
            'FROM rtcp_capture'))
        ok = compare('RTCP of the source', source_rtcp, stored_rtcp_of_source, None, 0) and ok
        print(f'{sum(source_rtcp.values())} RTCP packets in the source')
        if not source_rtcp:
            print('no RTCP packet in the source')
            ok = False
    print(f'{sum(stored_sip.values())} of {sum(expected_sip.values())} SIP messages, '
          f'{sum(stored_rtcp.values())} of {sum(expected_rtcp.values())} RTCP packets '
          f'of {files} call files')
    if sum(expected_sip.values()) == 0:
        print('no SIP message in the source')
        ok = False
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
