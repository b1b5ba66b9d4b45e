#!/usr/bin/env bash
# The call index's stream figures against Wireshark's RTP stream analysis
# (tshark -q -z rtp,streams) on the same call files: packets and lost equal,
# maximum jitter within 0.5 ms, for the bundled sample, the sipp capture, a
# real fax call, and captures of the load generator with a lossy, reordered,
# late caller stream and with one-way audio (whose rows must also say so).
set -u
here=$(cd "$(dirname "$0")" && pwd)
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
    out=$(python3 "$here/tshark_agreement.py" "$spool" "$check")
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
