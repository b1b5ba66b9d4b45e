#!/usr/bin/env bash
# End to end on a real capture made with sipp (tests/data/sipp-calls.pcap,
# see make_sipp_capture.sh): the program records it with -f -r, and every RTP
# and RTCP packet of each call must be in that call's file and in no other,
# and each file must hold its call's SIP messages and nothing of other calls.
#
# The packets are counted without the program's code, by tshark: RTP and RTCP
# by their UDP ports, addresses and SSRC, attributed to the call whose SDP
# announced one of their endpoints (RTCP on the port above); SIP by Call-ID.
set -u
input=${CALLHAVEN_TEST_DATA:?}/sipp-calls.pcap
command -v tshark >/dev/null || { echo "FAIL: tshark missing: run scripts/setup.sh"; exit 1; }
[ -x "${CALLHAVEN_BIN:-}" ] || { echo "FAIL: CALLHAVEN_BIN does not name the program"; exit 1; }
tmp=$(mktemp -d /tmp/callhaven-sipp.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT

TZ=UTC "$CALLHAVEN_BIN" -f -r "$input" -d "$tmp/spool" >"$tmp/out" 2>"$tmp/err"
status=$?
if [ $status != 0 ]; then
    echo "FAIL: status $status recording $input"
    cat "$tmp/out" "$tmp/err"
    exit 1
fi

/usr/bin/python3 - "$input" "$tmp/spool" <<'EOF'
import collections
import os
import subprocess
import sys

FIELDS = ['frame.time_epoch', 'ip.src', 'udp.srcport', 'ip.dst', 'udp.dstport', 'rtp.ssrc',
          'rtp.seq', 'rtcp.senderssrc', 'sip.Call-ID', 'sip.Method', 'sip.Status-Code',
          'sdp.connection_info.address', 'sdp.media.port']


def packets(path):
    cmd = ['tshark', '-r', path, '-o', 'rtp.heuristic_rtp:TRUE', '-o', 'rtcp.heuristic_rtcp:TRUE',
           '-T', 'fields', '-E', 'occurrence=f']
    for f in FIELDS:
        cmd += ['-e', f]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f'FAIL: tshark could not read {path}: {run.stderr.strip()}')
    for line in run.stdout.splitlines():
        yield dict(zip(FIELDS, line.split('\t')))


def identity(p):
    return (p['frame.time_epoch'], p['ip.src'], p['udp.srcport'], p['ip.dst'], p['udp.dstport'],
            p['rtp.ssrc'] or p['rtcp.senderssrc'], p['rtp.seq'], p['sip.Call-ID'])


def kind(p):
    if p['sip.Call-ID']:
        return 'SIP'
    if p['rtp.ssrc']:
        return 'RTP'
    if p['rtcp.senderssrc']:
        return 'RTCP'
    return None


input_path, spool = sys.argv[1], sys.argv[2]
endpoint_call = {}
calls = collections.OrderedDict()   # Call-ID -> first method
expected = collections.defaultdict(list)
unowned = 0
for p in packets(input_path):
    k = kind(p)
    if k == 'SIP':
        cid = p['sip.Call-ID']
        calls.setdefault(cid, p['sip.Method'] or 'response')
        if p['sdp.media.port']:
            port = int(p['sdp.media.port'])
            endpoint_call[(p['sdp.connection_info.address'], port)] = cid
            endpoint_call[(p['sdp.connection_info.address'], port + 1)] = cid
        expected[cid].append((k, identity(p)))
    elif k in ('RTP', 'RTCP'):
        cid = (endpoint_call.get((p['ip.dst'], int(p['udp.dstport'])))
               or endpoint_call.get((p['ip.src'], int(p['udp.srcport']))))
        if cid is None:
            unowned += 1
            continue
        expected[cid].append((k, identity(p)))

fails = []
invite_calls = [cid for cid, method in calls.items() if method == 'INVITE']
if len(invite_calls) < 3:
    fails.append(f'the input holds only {len(invite_calls)} INVITE calls')
if unowned:
    fails.append(f'{unowned} RTP/RTCP packets of the input belong to no call by SDP')

files = []
for root, _, names in os.walk(spool):
    files += [os.path.join(root, n) for n in names]
found = collections.defaultdict(set)   # identity -> files holding it
file_of_call = {}
for path in sorted(files):
    rel = os.path.relpath(path, spool)
    owner = [cid for cid in invite_calls if rel.endswith('-' + cid + '.pcap')]
    if len(owner) != 1:
        fails.append(f'{rel}: not named after exactly one call of the input')
        continue
    if owner[0] in file_of_call:
        fails.append(f'{rel}: a second file for call {owner[0]}')
    file_of_call[owner[0]] = rel
    for p in packets(path):
        found[identity(p)].add(rel)
        if kind(p) == 'SIP' and p['sip.Call-ID'] != owner[0]:
            fails.append(f'{rel}: holds a SIP message of call {p["sip.Call-ID"]}')

for cid in invite_calls:
    rel = file_of_call.get(cid)
    if rel is None:
        fails.append(f'call {cid}: no file')
        continue
    counts = collections.Counter()
    for k, ident in expected[cid]:
        where = found.get(ident, set())
        if rel not in where:
            fails.append(f'{rel}: lacks {k} {ident[1]}:{ident[2]} -> {ident[3]}:{ident[4]} '
                         f'ssrc {ident[5]} at {ident[0]}')
        for other in sorted(where - {rel}):
            fails.append(f'{other}: holds {k} {ident[1]}:{ident[2]} -> {ident[3]}:{ident[4]} '
                         f'of call {cid}')
        counts[k] += 1
    streams = {(i[1], i[2], i[3], i[4], i[5]) for k, i in expected[cid] if k != 'SIP'}
    if counts['RTP'] == 0 or counts['RTCP'] == 0:
        fails.append(f'call {cid}: the input has {counts["RTP"]} RTP and {counts["RTCP"]} RTCP '
                     f'packets for it')
    print(f'{rel}: SIP {counts["SIP"]}, RTP {counts["RTP"]}, RTCP {counts["RTCP"]} '
          f'in {len(streams)} streams (ports and SSRC)')
expected_total = sum(len(v) for v in expected.values())
held_total = sum(len(v) for v in found.values())
print(f'{len(files)} files; {expected_total} packets of calls in the input, '
      f'{held_total} placements in files')
for f in fails[:30]:
    print('error:', f)
if fails:
    print(f'FAIL: {len(fails)} error(s)')
    sys.exit(1)
print('PASS: every RTP, RTCP and SIP packet in its call\'s file and nowhere else')
EOF
