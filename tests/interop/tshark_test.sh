#!/usr/bin/env bash
# The call files read in Wireshark's console version: each one a whole call,
# named after its own From, To and Call-ID, with its RTP both ways and nothing
# lost (tshark_check.sh says what is checked). The recordings are those of the
# bundled sample, of the recorded sipp calls, and of a capture made by
# make_interop_calls ("/" in the numbers and the Call-ID, a telephone event,
# RTCP, datagrams of no call).
# Spoiled copies of good call files show that the check fails where it must.
set -u
bin=${CALLHAVEN_BIN:?}
data=${CALLHAVEN_TEST_DATA:?}
build=${CALLHAVEN_BUILD_DIR:?}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tshark_check.sh"

for tool in tshark editcap mergecap; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs tshark)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Records capture $1 into spool $2; the run must end at the end of the input.
record() {
    TZ=UTC "$bin" -f -r "$1" -d "$2" >"$2.out" 2>"$2.err"
    local status=$?
    if [ $status != 0 ]; then
        fail "callhaven -r $1 ended with status $status: $(cat "$2.err")"
        return 1
    fi
}

# The number of calls in a capture: the distinct Call-IDs of its INVITEs.
calls_in() {
    tshark -r "$1" -Y 'sip.Method == "INVITE"' -T fields -e sip.Call-ID 2>/dev/null | sort -u | wc -l
}

if ! "$build/make_interop_calls" "$tmp/calls.pcap"; then
    echo "FAIL: make_interop_calls failed"
    exit 1
fi
# Each capture with the RTP streams of each of its calls: the generated calls
# and the sample have one each way; sipp plays its RFC 2833 events in a
# stream of their own, which makes two each way.
inputs=("$data/sample.pcap 2" "$data/sipp-calls.pcap 4" "$tmp/calls.pcap 2")
for entry in "${inputs[@]}"; do
    input=${entry% *} streams=${entry##* }
    spool=$tmp/spool-$(basename "$input" .pcap)
    echo "== $(basename "$input")"
    record "$input" "$spool" || continue
    tshark_check_spool "$spool" "$streams" "$(calls_in "$input")" || fail "call files of $(basename "$input")"
done

# The check itself: each spoiled copy of a good call file must fail it, for
# the reason given.
spool=$tmp/spool-calls
mapfile -t good < <(find "$spool" -type f -name '*.pcap' | sort)
if [ ${#good[@]} -lt 2 ]; then
    fail "fewer than two call files to spoil"
else
    file=${good[0]} other=${good[1]}
    name=$(basename "$file")
    nth_rtp() {  # frame number of the Nth RTP packet of file $1
        tshark -r "$1" -Y rtp -T fields -e frame.number 2>/dev/null | sed -n "$2p"
    }
    src_port=$(tshark -r "$file" -Y rtp -T fields -e udp.srcport 2>/dev/null | head -n 1)
    spoil() {  # spoil CASE REASON: builds $tmp/spoiled-CASE/NAME with the commands on stdin
        local dir=$tmp/spoiled-$1
        mkdir -p "$dir"
        if ! ( cd "$dir" && eval "$(cat)" ) >"$dir.log" 2>&1; then
            fail "spoiling '$1' failed: $(cat "$dir.log")"
            return
        fi
        local out
        if out=$(tshark_check_spool "$dir"); then
            fail "the check passes a call file with $1"
        elif ! grep -q -- "$2" <<<"$out"; then
            fail "the check fails a call file with $1, but not for '$2': $out"
        fi
    }
    spoil "another call's packets" "SIP message of another call" <<EOF
mergecap -w "$name" "$file" "$other"
EOF
    spoil "one RTP packet missing" "lost 1 packets" <<EOF
editcap "$file" "$name" "$(nth_rtp "$file" 20)"
EOF
    spoil "the RTP of one way missing" "has none the other way" <<EOF
tshark -r "$file" -Y '!(rtp && udp.srcport == $src_port)' -w "$name"
EOF
    spoil "a datagram of no call" "not part of the call" <<EOF
tshark -r "$tmp/calls.pcap" -Y dns -w dns.pcap
mergecap -w "$name" "$file" dns.pcap
rm dns.pcap
EOF
    spoil "another call's name" "not named after" <<EOF
cp "$file" "$(sed 's/^\([0-9]*-[0-9]*-\)[^-]*/\19999/' <<<"$name")"
EOF
fi

if [ $failures != 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all call files read as calls"
