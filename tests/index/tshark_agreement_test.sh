#!/usr/bin/env bash
# The call index's stream figures against Wireshark's RTP stream analysis
# (tshark -q -z rtp,streams) on the same call files: packets and lost equal,
# maximum jitter within 0.5 ms, for the bundled sample, the sipp capture, a
# real fax call, and captures of the load generator with a lossy, reordered,
# late caller stream and with one-way audio (whose rows must also say so).
set -u
bin=${CALLHAVEN_BIN:?}
build=${CALLHAVEN_BUILD_DIR:?}
data=${CALLHAVEN_TEST_DATA:?}
command -v tshark >/dev/null || { echo "SKIP: tshark is not installed"; exit 77; }
loadgen=$build/callhaven_loadgen
[ -x "$loadgen" ] || { echo "SKIP: $loadgen is not built"; exit 77; }
tmp=$(mktemp -d /tmp/callhaven-agree.$$.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Impaired captures, made the same way on every run (fixed seeds).
"$loadgen" -o "$tmp/impaired.pcap" -s 7 -k 2 --calls 2 -d 12 -c 8 --loss 0.05 --reorder 0.05 \
    --delay 30 --events=1 >/dev/null 2>&1 || fail "loadgen (impaired)"
"$loadgen" -o "$tmp/oneway.pcap" -s 3 -k 1 --calls 1 -d 8 -c 5 --one-way >/dev/null 2>&1 ||
    fail "loadgen (one-way)"

# name|capture|what its rows must also show (a check on the calls and streams tables)
cases=(
    "sample|$data/sample.pcap|"
    "sipp|$data/sipp-calls.pcap|"
    "fax|$data/ndpi-fax-t38-sip-call.pcap|t38"
    "impaired|$tmp/impaired.pcap|impaired"
    "oneway|$tmp/oneway.pcap|oneway"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name capture check <<<"$entry"
    spool=$tmp/$name
    mkdir -p "$spool"
    if ! TZ=UTC "$bin" -f --index -r "$capture" -d "$spool" >"$tmp/$name.out" 2>"$tmp/$name.err"; then
        fail "$name: callhaven exited with $?: $(cat "$tmp/$name.err")"
        continue
    fi
    [ ! -s "$tmp/$name.err" ] || fail "$name: standard error: $(cat "$tmp/$name.err")"
    out=$(python3 - "$spool" "$check" <<'PY'
import sqlite3, subprocess, sys
spool, check = sys.argv[1], sys.argv[2]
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
print(f"compared {compared} streams")
for p in problems:
    print("PROBLEM " + p)
PY
    )
    echo "$name: $(grep -v PROBLEM <<<"$out")"
    while IFS= read -r line; do
        [ -n "$line" ] && fail "$name: ${line#PROBLEM }"
    done < <(grep PROBLEM <<<"$out")
done

# The finder reads what the run wrote: the one-way call is poor.
found=$(TZ=UTC "$build/callhaven-find" -d "$tmp/oneway" --poor) || fail "callhaven-find exited with $?"
[ "$(grep -c '(one-way)' <<<"$found")" -eq 1 ] || fail "callhaven-find --poor on the one-way run: $found"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
