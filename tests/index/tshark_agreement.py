#!/usr/bin/env python3
# The call index's stream figures against Wireshark's RTP stream analysis on
# the call files of one spool directory:
#   tshark_agreement.py SPOOL [CHECK]
# For every row of SPOOL/calls.sqlite, "tshark -q -z rtp,streams" on its file
# must list the same streams (source, destination, SSRC) with the same
# packets and lost, and a maximum jitter within 0.5 ms. CHECK adds what the
# rows of a particular capture must also show (t38, impaired, oneway, live).
# Prints "compared N streams" and one "PROBLEM ..." line per fault.
import sqlite3, subprocess, sys
spool, check = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "")
db = sqlite3.connect(spool + "/calls.sqlite")
problems, compared = [], 0
for call_id, file in db.execute("SELECT id, file FROM calls ORDER BY id"):
    text = subprocess.run(["tshark", "-r", spool + "/" + file, "-q", "-z", "rtp,streams"],
                          capture_output=True, text=True).stdout
    theirs = {}
    for line in text.splitlines():
        p = line.split()
        if len(p) > 10 and p[6].startswith("0x"):
            k = next(j for j, x in enumerate(p) if x.startswith("("))
            theirs[(p[2], int(p[3]), p[4], int(p[5]), int(p[6], 16))] = (int(p[k - 2]), int(p[k - 1]), float(p[k + 6]))
    ours = {tuple(r[:5]): r[5:] for r in db.execute(
        "SELECT src, src_port, dst, dst_port, ssrc, packets, lost, max_jitter_ms FROM streams WHERE call = ?", (call_id,))}
    if set(ours) != set(theirs):
        problems.append(f"{file}: streams {sorted(ours)} against tshark's {sorted(theirs)}")
        continue
    for key, (packets, lost, jitter) in ours.items():
        t = theirs[key]
        compared += 1
        if packets != t[0] or lost != t[1] or abs(jitter - t[2]) > 0.5:
            problems.append(f"{file} {key}: packets {packets}, lost {lost}, max jitter {jitter:.3f}"
                            f" against tshark's {t[0]}, {t[1]}, {t[2]:.3f}")
rows = lambda sql: [tuple(r) for r in db.execute(sql)]
if compared == 0 and check != "t38":
    problems.append("no stream compared")
if check == "t38" and not rows("SELECT id FROM calls WHERE t38 = 1"):
    problems.append("no call with t38 = 1")
if check == "impaired":
    # The caller's streams lost, reordered and late; the callee's clean.
    bad = rows("SELECT lost, out_of_order, max_jitter_ms FROM streams WHERE src LIKE '10.1.%'")
    good = rows("SELECT lost, out_of_order, max_jitter_ms FROM streams WHERE src LIKE '10.2.%'")
    if len(bad) != 2 or any(l <= 0 or o <= 0 or j < 5 for l, o, j in bad):
        problems.append(f"caller streams {bad}")
    if len(good) != 2 or any(l != 0 or o != 0 or j > 1 for l, o, j in good):
        problems.append(f"callee streams {good}")
    if rows("SELECT count(*) FROM calls WHERE max_loss > 1 AND worst_mos < 4.4") != [(2,)]:
        problems.append(f"calls {rows('SELECT max_loss, worst_mos FROM calls')}")
if check == "oneway":
    if rows("SELECT one_way, media_packets > 0 FROM calls") != [(1, 1)]:
        problems.append(f"one-way call {rows('SELECT one_way, media_packets FROM calls')}")
    if rows("SELECT count(*) FROM streams") != [(1,)]:
        problems.append("a one-way call has one stream")
if check == "live":
    # sipp's calls, answered and hung up: two streams each way (the voice and
    # the RFC 2833 events), the call not poor.
    calls = rows("SELECT final_status, end_reason, count(s.id), c.worst_mos > 4"
                 " FROM calls c JOIN streams s ON s.call = c.id GROUP BY c.id")
    if not calls or any(c != (200, "bye", 4, 1) for c in calls):
        problems.append(f"calls {calls}")
print(f"compared {compared} streams")
for p in problems:
    print("PROBLEM " + p)
